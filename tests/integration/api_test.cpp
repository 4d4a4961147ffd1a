// The JSON endpoints through the real program: download requests with the
// names and directories they make on disk, the status list, the control
// endpoints and the notification log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "standin.h"

namespace {

using nlohmann::json;

// One request and everything it should leave behind. The body is posted first. Then the id finds
// the row in the status list and in the history file, and dir plus filename find the finished file
// on disk. The fields are filled by position, so a new one in the middle shifts the cases below.
struct Placed {
    std::string body;      // request body
    std::string id;        // job id of the row
    std::string name;      // shown name; "*": not checked (how the list writes control bytes is the writer's)
    std::string dir;       // directory below the app's directory
    std::string filename;  // file name in it
};

class Api : public ::testing::Test {
protected:
    StandinProvider sp;
    // Declared after sp because its settings are built from sp's addresses, and members are
    // constructed in the order they are declared. Destruction runs the other way round, so the
    // provider outlives the program that talks to it.
    App app{{{"iptv_api", sp.api_url()}, {"stream_base", sp.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}}};

    // State files written into the data directory before the program reads them.
    void start(const std::string& history = "", const std::string& notifications = "") {
        // An empty string means that no file is written, so a plain start() begins without history
        // or notifications. Writing has to come before app.start(), since the rows under test are
        // the ones loaded at startup.
        if (!history.empty()) write_file(history_path(), history);
        if (!notifications.empty()) write_file(app.data_dir + "/notifications.json", notifications);
        ASSERT_TRUE(app.start()) << app.stderr_text();
    }
    std::string history_path() const { return app.data_dir + "/history.json"; }

    // For routes that should answer 200. A refusal with another status has to go through http_post
    // directly, as the stream id test does, or this check fails. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    std::string post(const std::string& path, const std::string& body = "") {
        HttpResult r = http_post(app.port, path, body);
        EXPECT_EQ(r.status, 200) << path;
        return r.body;
    }
    // Parsing with exceptions turned off gives a discarded value for bad JSON, so the failure is
    // reported together with the body instead of ending the test with a throw.
    json get_json(const std::string& path) {
        const std::string body = http_get(app.port, path).body;
        json j = json::parse(body, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << body;
        return j;
    }
    // Keeps the order of the status list. Comparisons with this result therefore check where the
    // rows stand as well as which ones exist.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const json& r : get_json("/api/downloads")) out.push_back(r["id"]);
        return out;
    }
    // Fetches a new list on each call, so two calls can see different states of a running
    // download. An id that is not listed gives a JSON null, which is why callers test is_object()
    // before they read fields.
    json row(const std::string& id) {
        for (const json& r : get_json("/api/downloads"))
            if (r["id"] == id) return r;
        return nullptr;
    }
    // Reads what was saved to disk, not what the program answers. A missing row and a file that
    // does not parse both give null.
    json history_row(const std::string& id) {
        const json h = json::parse(read_file(history_path()), nullptr, false);
        if (h.is_array())
            for (const json& r : h)
                if (r["id"] == id) return r;
        return nullptr;
    }
    // Looks for one body in which the row has the status and at least min_downloaded bytes at the
    // same time. A body that does not parse counts as "not yet" and does not fail the test by
    // itself. The result must be checked by the caller.
    bool wait_for(const std::string& id, const std::string& status, int timeout_ms = 10000,
                  int64_t min_downloaded = 0) {
        return app.wait_downloads(
            [&](const std::string& body) {
                const json j = json::parse(body, nullptr, false);
                if (j.is_array())
                    for (const json& r : j)
                        if (r["id"] == id && r["status"] == status && r["downloaded"] >= min_downloaded) return true;
                return false;
            },
            timeout_ms);
    }
    // Settled means that no row is queued or downloading. Failed, cancelled and interrupted rows
    // count as settled, and so does an empty list, so post the jobs first and check for "done"
    // afterwards.
    bool wait_settled() {
        return app.wait_downloads([](const std::string& body) {
            const json j = json::parse(body, nullptr, false);
            if (!j.is_array()) return false;
            for (const json& r : j)
                if (r["status"] == "queued" || r["status"] == "downloading") return false;
            return true;
        });
    }
    // For bodies that name one job apiece: the expected answer is a count of exactly 1.
    void post_all(const std::vector<Placed>& cases, const char* path) {
        for (const Placed& c : cases) EXPECT_EQ(post(path, c.body), R"({"queued":1})") << c.body;
    }
    // Keeps the worker on one long transfer so that later jobs stay queued.
    void occupy_worker(const std::string& id = "900.mp4") {
        StreamSpec slow;
        // 50,000,000 bytes at 100,000 a second last about 500 seconds, far longer than a test
        // needs. The tests end this transfer with a cancel. The stream has to be registered before
        // the request is posted, or the job could fetch the short default one.
        slow.size = 50'000'000;
        slow.rate_bps = 100'000;
        sp.set_stream(id, slow);
        // The request carries the bare number and no extension, and the program adds "mp4" by
        // default. "900.mp4" is sent as "900" and comes back as row "900.mp4", so an id passed in
        // here must end in ".mp4".
        const std::string num = id.substr(0, id.find('.'));
        EXPECT_EQ(post("/api/download", R"({"series_title":"Busy","episodes":[{"id":")" + num + R"("}]})"),
                  R"({"queued":1})");
        // Busy once its first bytes came: the row says "downloading" before
        // the request leaves (the first one also loads libcurl), and a cancel
        // before any byte leaves no partial file.
        ASSERT_TRUE(wait_for(id, "downloading", 10000, 1));
    }
};

TEST_F(Api, EpisodeAndMovieRequestsNameTheirFiles) {
    start();
    // 246 letters fit as a directory name but not as a file name with its additions. 255 bytes
    // less ".part" (5), ".mp4" (4) and " S01E01" (7) leave 239 letters for the title.
    const std::string long_title(246, 'A');
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += e_acute;
    const std::vector<Placed> episodes = {
        {R"({"series_title":"Show","season":"1","episodes":[{"id":"11","episode_num":"1","ext":"mkv"}]})",
         "11.mkv", "Show S01E1", "TV/Show/Season 01", "Show S01E1.mkv"},
        {R"({"series_title":"Show","season":"01","episodes":[{"id":"12","episode_num":"02","ext":"mkv"}]})",
         "12.mkv", "Show S01E02", "TV/Show/Season 01", "Show S01E02.mkv"},
        {R"({"series_title":"Show","season":1,"episodes":[{"id":"13","episode_num":3,"ext":""}]})", "13.mp4",
         "Show S01E3", "TV/Show/Season 01", "Show S01E3.mp4"},
        {R"({"series_title":"Dr. Who?","season":"2","cover_url":"http://x/c.jpg","episodes":[{"id":"21","episode_num":"03"}]})",
         "21.mp4", "Dr. Who? S02E03", "TV/Dr Who/Season 02", "Dr Who S02E03.mp4"},
        // A title that keeps no letter names its folder by the show's id (or
        // only its kind), never an empty one beside the other shows.
        {R"({"series_title":"...","series_id":"77","episodes":[{"id":"22","episode_num":"5"}]})", "22.mp4",
         "... S01E5", "TV/Series 77/Season 01", "Series 77 S01E5.mp4"},
        {R"({"series_title":"Мир","episodes":[{"id":"25","episode_num":"1"}]})", "25.mp4",
         "Мир S01E1", "TV/Series/Season 01", "Series S01E1.mp4"},
        // The series page of a show its provider gave no name sends an empty title.
        {R"({"series_title":"","series_id":"88","episodes":[{"id":"26","episode_num":"1"}]})", "26.mp4",
         "Series 88 S01E1", "TV/Series 88/Season 01", "Series 88 S01E1.mp4"},
        {R"({"series_title":"Show","season":"x","episodes":[{"id":"23"}]})", "23.mp4", "Show S00E??",
         "TV/Show/Season 00", "Show S00E??.mp4"},
        {R"({"episodes":[{"id":"24","episode_num":"1"}]})", "24.mp4", "Unknown S01E1", "TV/Unknown/Season 01",
         "Unknown S01E1.mp4"},
        // A "/" or a control byte in the episode number never reaches the file name
        // (the request scanner takes the bytes of a text as they are sent).
        {R"({"series_title":"Show","season":"1","episodes":[{"id":"31","episode_num":"1/../2","ext":"mkv"}]})",
         "31.mkv", "Show S01E1/../2", "TV/Show/Season 01", "Show S01E1..2.mkv"},
        {R"({"series_title":"Show","season":"1","episodes":[{"id":"32","episode_num":"3)" "\x1b[2J\a\n\x7f" R"(","ext":"mkv"}]})",
         "32.mkv", "*", "TV/Show/Season 01", "Show S01E3[2J.mkv"},
        // A long title is cut so that the name with ".part" fits 255 bytes; the
        // episode part and the extension stay.
        {R"({"series_title":")" + long_title + R"(","season":"1","episodes":[{"id":"41","episode_num":"01"}]})",
         "41.mp4", long_title + " S01E01", "TV/" + long_title + "/Season 01",
         std::string(239, 'A') + " S01E01.mp4"},
        // A long episode part is cut too, never inside a character: 5 + 29 * 2 = 63 bytes.
        {R"({"series_title":"Show","season":"1","episodes":[{"id":"42","episode_num":")" + accents + R"(","ext":"mkv"}]})",
         "42.mkv", "Show S01E" + accents, "TV/Show/Season 01", "Show S01E" + accents.substr(0, 58) + ".mkv"},
    };
    // Unlike episodes, a movie shows its cleaned title, so "é" is gone from the row's name as
    // well. "Мир 2" keeps just a digit, which is not enough for a name, and falls back to the id.
    // An empty body still queues a job, with id 0. The 300 letters are cut to 255 for the
    // directory and to 246 for the file, because 246 + 4 + 5 = 255.
    const std::vector<Placed> movies = {
        {R"~({"id":"3001","title":"Amélie (2001)","ext":"mkv","cover_url":"http://x/m.jpg"})~", "3001.mkv",
         "Amlie (2001)", "Movies/Amlie (2001)", "Amlie (2001).mkv"},
        {"", "0.mp4", "Movie", "Movies/Movie", "Movie.mp4"},
        // Two films whose titles keep no letter are not one hidden ".mp4" in
        // the library's root (where the second was "already downloaded").
        {R"({"id":"3003","title":"???","ext":""})", "3003.mp4", "Movie 3003", "Movies/Movie 3003", "Movie 3003.mp4"},
        {R"({"id":"3005","title":"Мир 2"})", "3005.mp4", "Movie 3005", "Movies/Movie 3005", "Movie 3005.mp4"},
        {R"({"id":"3006","title":"Война 2"})", "3006.mp4", "Movie 3006", "Movies/Movie 3006", "Movie 3006.mp4"},
        {R"({"id":"3007"})", "3007.mp4", "Movie 3007", "Movies/Movie 3007", "Movie 3007.mp4"},
        {R"({"id":"3004","title":")" + std::string(300, 'X') + R"(","ext":"mkv"})", "3004.mkv",
         std::string(255, 'X'), "Movies/" + std::string(255, 'X'), std::string(246, 'X') + ".mkv"},
    };
    post_all(episodes, "/api/download");
    post_all(movies, "/api/download_movie");
    // The files and final statuses below exist only once the worker has gone through all the jobs.
    ASSERT_TRUE(wait_settled());

    std::vector<Placed> all = episodes;
    all.insert(all.end(), movies.begin(), movies.end());
    for (const Placed& c : all) {
        const json r = row(c.id);
        ASSERT_TRUE(r.is_object()) << c.id;
        if (c.name != "*") {
            EXPECT_EQ(r["name"], c.name) << c.id;
        }
        // The directory and file name are compared in the saved history, and the shown name in the
        // status list, so both outputs are covered for the same job.
        const json h = history_row(c.id);
        ASSERT_TRUE(h.is_object()) << c.id;
        EXPECT_EQ(h["dest_dir"], app.dir.sub(c.dir)) << c.id;
        EXPECT_EQ(h["filename"], c.filename) << c.id;
        EXPECT_EQ(r["status"], "done") << c.id;
        // A stream that was given no StreamSpec arrives as 4096 bytes. The size shows that the
        // whole body landed under the final name, not under ".part".
        EXPECT_EQ(read_file(app.dir.sub(c.dir) + "/" + c.filename).size(), 4096u) << c.id;
    }
    EXPECT_EQ(row("21.mp4")["cover_url"], "http://x/c.jpg");
    EXPECT_EQ(row("3001.mkv")["cover_url"], "http://x/m.jpg");
    // A request without a cover still gives the row an empty string, not null or a missing key.
    EXPECT_EQ(row("11.mkv")["cover_url"], "");
}

// The answer counts what was queued and says why the rest was not.
TEST_F(Api, EpisodeRequestCountsWhatItHandsOver) {
    start();
    // With the worker busy, the episodes sent below stay queued. That is what makes the repeated
    // request meet them as "already queued" instead of finished.
    occupy_worker();
    struct Case {
        std::string body, answer;
    };
    // The order matters, because the last case repeats the one before it. An episode with no id
    // key is skipped without being counted as refused, while an empty id is taken and becomes row
    // ".mp4". Three episodes therefore give 2 queued, and the repeat gives 2 refused.
    const Case cases[] = {
        {"", R"({"queued":0})"},
        {"not json", R"({"queued":0})"},
        {R"({"series_title":"S","season":"1"})", R"({"queued":0})"},
        {R"({"series_title":"S","episodes":[]})", R"({"queued":0})"},
        {R"({"series_title":"S","episodes":[{"episode_num":"1"},{"id":"","episode_num":"2"},{"id":"5"}]})",
         R"({"queued":2})"},
        // The same episodes again while they are queued: refused as such, no new rows.
        {R"({"series_title":"S","episodes":[{"episode_num":"1"},{"id":"","episode_num":"2"},{"id":"5"}]})",
         R"({"queued":0,"refused":2,"reason":"already queued"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(post("/api/download", c.body), c.answer) << c.body;
    EXPECT_EQ(ids(), (std::vector<std::string>{"900.mp4", ".mp4", "5.mp4"}));
    EXPECT_EQ(row(".mp4")["name"], "S S01E2");
    EXPECT_EQ(row("5.mp4")["name"], "S S01E??");
    // Movies share the table and the duplicate rule with episodes, and their row is appended
    // behind the episode rows.
    EXPECT_EQ(post("/api/download_movie", R"({"id":"7","title":"M"})"), R"({"queued":1})");
    EXPECT_EQ(post("/api/download_movie", R"({"id":"7","title":"M"})"),
              R"({"queued":0,"refused":1,"reason":"already queued"})");
    EXPECT_EQ(ids(), (std::vector<std::string>{"900.mp4", ".mp4", "5.mp4", "7.mp4"}));
    post("/api/cancel", R"({"id":"900.mp4"})");
}

TEST_F(Api, StreamIdsThatWouldChangeTheStreamUrlAreRefused) {
    start();
    // Each is refused whole, in an episode id, an extension or a movie id.
    for (const char* bad : {"1/2", "..%2f", "1?x=1", "1#x", "1%00", "1\n", "1\x01", "1\x1b", "1\x7f"}) {
        // Names the id at fault when a check inside the loop fails.
        SCOPED_TRACE(bad);
        // The bytes are pasted in unescaped, so the control characters reach the program raw
        // inside the JSON text.
        const std::string episode = std::string(R"({"id":")") + bad + R"(","episode_num":"1"})";
        for (const std::string& body : {
                 R"({"series_title":"S","episodes":[{"id":"1","episode_num":"1"},)" + episode + "]}",
                 std::string(R"({"series_title":"S","episodes":[{"id":"1","ext":")") + bad + R"("}]})"}) {
            // Calls http_post directly because post() expects a 200. In the first body a valid
            // episode stands before the bad one, so an answer of 400 also has to mean that the
            // valid one was not queued.
            const HttpResult r = http_post(app.port, "/api/download", body);
            EXPECT_EQ(r.status, 400) << body;
            EXPECT_EQ(r.body, R"({"error":"invalid stream id"})");
        }
        for (const std::string& body : {std::string(R"({"id":")") + bad + R"(","title":"M"})",
                                        std::string(R"({"id":"7","title":"M","ext":")") + bad + R"("})"}) {
            const HttpResult r = http_post(app.port, "/api/download_movie", body);
            EXPECT_EQ(r.status, 400) << body;
            EXPECT_EQ(r.body, R"({"error":"invalid stream id"})");
        }
    }
    // Nine ids in four bodies make 36 refusals. An empty table shows that no valid part of a mixed
    // request slipped through, and the request record shows that the provider was not asked for a
    // series stream.
    EXPECT_EQ(ids(), std::vector<std::string>{});
    EXPECT_TRUE(sp.requests_to("/series").empty());
}

TEST_F(Api, FullTableAnswersWhatWasQueuedAndWhatWasRefused) {
    start();
    occupy_worker();
    // About 1880 episodes fit in one request of 64 KB.
    std::string body = R"({"series_title":"S","season":"1","episodes":[)";
    // Counts the entries and also makes them distinct: ids run from 1000 upwards, so none is
    // refused as a duplicate in place of the full table.
    int sent = 0;
    for (; body.size() < 65000; ++sent)
        body += (sent ? "," : "") + std::string(R"({"id":")") + std::to_string(1000 + sent) + R"(","episode_num":")" +
                std::to_string(sent) + R"("})";
    body += "]}";
    // The loop stops at the first size of 65000 or more, so the body overshoots by less than one
    // entry. It ends at 1888 entries and 65016 bytes, under the 65536 limit.
    ASSERT_LT(body.size(), 65536u);
    ASSERT_GT(sent, 1000);
    // The table holds 256 rows and the transfer started by occupy_worker() already has one. Of
    // 1888 episodes, 255 are queued and 1633 refused.
    const int room = 256 - 1;  // the running one holds a row
    EXPECT_EQ(post("/api/download", body), R"({"queued":)" + std::to_string(room) + R"(,"refused":)" +
                                               std::to_string(sent - room) +
                                               R"(,"reason":"the download list is full"})");
    EXPECT_EQ(ids().size(), 256u);
    EXPECT_EQ(post("/api/download_movie", R"({"id":"7","title":"M"})"),
              R"({"queued":0,"refused":1,"reason":"the download list is full"})");
    // Mixed causes are each named: one queued row of the request and one full table.
    EXPECT_EQ(post("/api/download", R"({"series_title":"S","season":"1","episodes":[{"id":"1000","episode_num":"0"},{"id":"9"}]})"),
              R"({"queued":0,"refused":2,"reason":"the download list is full; already queued"})");
    post("/api/cancel", R"({"id":"900.mp4"})");
}

// Compares the answer as text, so key order, spacing and escaping are part of what is checked. A
// client that reads this list sees a change in any of them here first.
TEST_F(Api, StatusListOfLoadedRowsIsExact) {
    // The "downloading" row comes back as "interrupted", since no transfer survives a restart.
    // Finished rows keep their saved figures: 1500 of 1000 is listed as 150 percent, not capped at
    // 100. A total of 0 gives 0 percent instead of a division by zero.
    start(R"([{"id":"1.mp4","name":"Say \"Hi\" \\ there","status":"done","cover_url":"c","url":"u",)"
          R"("dest_dir":"d","filename":"f","downloaded":1000,"total":1000},)"
          R"({"id":"2.mkv","name":"B","status":"downloading","downloaded":250,"total":1000},)"
          R"({"id":"3.mp4","name":"C","status":"error: x","downloaded":5,"total":0},)"
          R"({"id":"4.mp4","name":"D","status":"done","downloaded":1500,"total":1000}])");
    // Rows a retry can take up count what their partial file holds: these name none.
    EXPECT_EQ(
        http_get(app.port, "/api/downloads").body,
        R"([{"id":"1.mp4","name":"Say \"Hi\" \\ there","status":"done","downloaded":1000,"total":1000,"pct":100,)"
        R"("speed_bps":0,"eta_s":-1,"cover_url":"c","idle_s":-1,"file":"f"},)"
        R"({"id":"2.mkv","name":"B","status":"interrupted","downloaded":0,"total":1000,"pct":0,)"
        R"("speed_bps":0,"eta_s":-1,"cover_url":"","idle_s":-1,"file":""},)"
        R"({"id":"3.mp4","name":"C","status":"error: x","downloaded":0,"total":0,"pct":0,)"
        R"("speed_bps":0,"eta_s":-1,"cover_url":"","idle_s":-1,"file":""},)"
        R"({"id":"4.mp4","name":"D","status":"done","downloaded":1500,"total":1000,"pct":150,)"
        R"("speed_bps":0,"eta_s":-1,"cover_url":"","idle_s":-1,"file":""}])");
}

TEST_F(Api, PercentOfFiguresBeyondSixtyFourBitProducts) {
    // 100000000000000000 times 100 no longer fits in 64 signed bits, whose limit is about 9.22e18,
    // yet the first row must still come out as 99, cut down from just under 100. The other two
    // results are far outside 32 bits and are held at its largest and smallest values.
    start(R"([{"id":"1.mp4","name":"A","status":"done","downloaded":100000000000000000,"total":100000000000000001},)"
          R"({"id":"2.mp4","name":"B","status":"done","downloaded":9000000000000000000,"total":1},)"
          R"({"id":"3.mp4","name":"C","status":"done","downloaded":-9000000000000000000,"total":1}])");
    struct Case {
        std::string id;
        int64_t pct;
    };
    for (const Case& c : {Case{"1.mp4", 99}, Case{"2.mp4", 2147483647}, Case{"3.mp4", -2147483648LL}})
        EXPECT_EQ(row(c.id)["pct"], c.pct) << c.id;
    // "runtime error" is the wording UndefinedBehaviorSanitizer prints, so a build with it turned
    // on fails here if the arithmetic overflows on the way to a right-looking answer.
    EXPECT_EQ(app.stderr_text().find("runtime error"), std::string::npos) << app.stderr_text();
}

TEST_F(Api, StatusListOfARunningDownload) {
    start();
    EXPECT_EQ(http_get(app.port, "/api/downloads").body, "[]");
    occupy_worker();
    // Keeps the row that satisfied the wait. The checks below compare its figures with one
    // another, and a second fetch would bring later numbers.
    json r;
    ASSERT_TRUE(app.wait_downloads([&](const std::string& body) {
        const json j = json::parse(body, nullptr, false);
        if (!j.is_array() || j.empty()) return false;
        r = j[0];
        // Waits for a measured speed too, because the speed is a divisor below and stands at 0
        // until bytes have been timed.
        return r["downloaded"] > 0 && r["speed_bps"] > 0;
    }));
    const int64_t done = r["downloaded"], total = r["total"], speed = r["speed_bps"];
    EXPECT_EQ(total, 50'000'000);
    EXPECT_EQ(r["pct"], done * 100 / total);
    // With 1,000,000 bytes done at a listed speed of 100,000, 49,000,000 are left. The lower bound
    // is 49,000,000 / 100,001 - 1 = 488 and the upper is 490 + 1 = 491, so any value between them
    // passes.
    const int64_t eta = r["eta_s"];
    // The speed listed is cut from the float the quotient uses.
    EXPECT_GE(eta, (total - done) / (speed + 1) - 1);
    EXPECT_LE(eta, (total - done) / speed + 1);
    post("/api/cancel", R"({"id":"900.mp4"})");
}

// A transfer that receives nothing counts the seconds since its start, one
// that receives counts from its last byte; the row names its file, never
// the stream's address with the account in it.
TEST_F(Api, StatusListTellsAStalledTransferAndNamesTheFile) {
    StreamSpec silent;
    // The provider holds its answer back for a minute, much longer than the 8 seconds the wait
    // below allows, so no byte arrives while the idle time is read.
    silent.delay_ms = 60'000;
    sp.set_stream("960.mp4", silent);
    start();
    post("/api/download_movie", R"({"id":"960","title":"Quiet"})");
    json r;
    ASSERT_TRUE(app.wait_downloads([&](const std::string& body) {
        const json j = json::parse(body, nullptr, false);
        if (!j.is_array() || j.empty()) return false;
        r = j[0];
        return r["status"] == "downloading" && r["idle_s"] >= 2;
    }, 8000));
    EXPECT_EQ(r["file"], "Quiet.mp4");
    // Stream addresses have the form /movie/user/password/id, so finding this piece anywhere in
    // the list would mean the account leaked into it.
    EXPECT_EQ(http_get(app.port, "/api/downloads").body.find("/movie/u/p"), std::string::npos);
    post("/api/cancel", R"({"id":"960.mp4"})");
    // The idle time is -1 for a row that is not being transferred. Waiting for "cancelled" first
    // avoids reading the row while the transfer is still winding down.
    ASSERT_TRUE(wait_for("960.mp4", "cancelled"));
    EXPECT_EQ(row("960.mp4")["idle_s"], -1);

    occupy_worker();
    ASSERT_TRUE(app.wait_downloads([&](const std::string& body) {
        const json j = json::parse(body, nullptr, false);
        // The cancelled row stays in the list at index 0, so the new transfer is the second row.
        return j.is_array() && j.size() == 2 && j[1]["downloaded"] > 0;
    }));
    EXPECT_LE(row("900.mp4")["idle_s"], 1) << "bytes keep arriving";
    post("/api/cancel", R"({"id":"900.mp4"})");
}

TEST_F(Api, EtaThatDoesNotFitIsHeldAtTheLimit) {
    StreamSpec huge;
    // 10,000,000,000,000 bytes at 1000 a second take 10,000,000,000 seconds, while the largest
    // 32-bit value is 2,147,483,647.
    huge.size = 10'000'000'000'000;  // at about a kilobyte a second, far beyond 2^31 seconds
    huge.rate_bps = 1000;
    sp.set_stream("950.mp4", huge);
    start();
    post("/api/download_movie", R"({"id":"950","title":"Huge"})");
    json r;
    ASSERT_TRUE(app.wait_downloads([&](const std::string& body) {
        const json j = json::parse(body, nullptr, false);
        if (!j.is_array() || j.empty()) return false;
        r = j[0];
        return r["speed_bps"] > 0;
    }));
    // The time left is held at the largest 32-bit value and must not wrap round to a small or
    // negative one.
    EXPECT_EQ(r["eta_s"], 2147483647);
    post("/api/cancel", R"({"id":"950.mp4"})");
}

TEST_F(Api, CancelQueuedAndRunningDownloads) {
    start(R"([{"id":"1.mp4","name":"Done","status":"done"},{"id":"2.mp4","name":"Cut","status":"interrupted"}])");
    occupy_worker();
    post("/api/download", R"({"series_title":"Show","episodes":[{"id":"8"}]})");
    struct Case {
        std::string body, id, status;
    };
    // The answer is ok for each of these, even with an unknown id or none at all, so the effect
    // has to be read from the row. A queued job turns "cancelled" at once, and finished or
    // interrupted rows keep their status. Cases with an empty id here have no row to check at that
    // point.
    const Case cases[] = {
        {R"({"id":"8.mp4"})", "8.mp4", "cancelled"},
        {R"({"id":"1.mp4"})", "1.mp4", "done"},
        {R"({"id":"2.mp4"})", "2.mp4", "interrupted"},
        {R"({"id":"900.mp4"})", "", ""},  // the transfer stops at its next progress report
        {R"({"id":"nope"})", "", ""},
        {"{}", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(post("/api/cancel", c.body), R"({"ok":1})") << c.body;
        if (!c.id.empty()) {
            EXPECT_EQ(row(c.id)["status"], c.status) << c.body;
        }
    }
    ASSERT_TRUE(wait_for("900.mp4", "cancelled"));
    // What the cancelled transfer received stays for a retry.
    EXPECT_FALSE(read_file(app.tv_dir + "/Busy/Season 01/Busy S01E??.mp4.part").empty());
    // A job cancelled while it was queued must never be asked for at the provider, not even after
    // the worker becomes free.
    EXPECT_TRUE(sp.requests_to("/series/u/p/8.mp4").empty());
    // A cancelled interrupted row is still retried, with its flag cleared.
    EXPECT_EQ(post("/api/retry-interrupted"), R"({"retried":1})");
    EXPECT_TRUE(wait_for("2.mp4", "done"));
}

TEST_F(Api, CancelWithAnIdSavesTheHistoryEvenWhenNothingMatched) {
    // The spaces are deliberate test data: the program writes its own layout, so any save changes
    // the bytes even when the rows stay the same. Comparing the text therefore shows whether a
    // save took place.
    const std::string original = R"([ {"id":"1.mp4", "name":"A", "status":"done"} ])";
    start(original);
    post("/api/cancel", "{}");
    // Without an id nothing is saved. This also shows that starting the program leaves the file as
    // it was.
    EXPECT_EQ(read_file(history_path()), original);
    post("/api/cancel", R"({"id":"nope"})");
    EXPECT_NE(read_file(history_path()), original);
    EXPECT_EQ(history_row("1.mp4")["status"], "done");
}

TEST_F(Api, ClearRemovesEndedRowsInPlace) {
    // The last status, "errorless", is removed along with the real errors, so this row pins down
    // how loosely the error status is matched.
    start(R"([{"id":"1.mp4","name":"A","status":"done"},{"id":"2.mp4","name":"B","status":"error: x"},)"
          R"({"id":"3.mp4","name":"C","status":"cancelled"},{"id":"4.mp4","name":"D","status":"interrupted"},)"
          R"({"id":"5.mp4","name":"E","status":"errorless"}])");
    occupy_worker();
    post("/api/download", R"({"series_title":"Show","episodes":[{"id":"8"}]})");
    EXPECT_EQ(post("/api/clear"), R"({"ok":1})");
    EXPECT_EQ(ids(), (std::vector<std::string>{"900.mp4", "8.mp4"}));
    // The removal has to reach the saved file too, or the cleared rows would return at the next
    // start.
    EXPECT_TRUE(history_row("900.mp4").is_object());
    EXPECT_TRUE(history_row("1.mp4").is_null());
    post("/api/cancel", R"({"id":"900.mp4"})");
}

// Each "which" removes exactly its rows; none (or one not known) keeps the
// route's first meaning, every ended row. Live rows always stay.
TEST_F(Api, ClearWhichRemovesExactlyTheRowsNamed) {
    const std::string history =
        R"([{"id":"1.mp4","name":"A","status":"done"},{"id":"2.mp4","name":"B","status":"error: x"},)"
        R"({"id":"3.mp4","name":"C","status":"cancelled"},{"id":"4.mp4","name":"D","status":"interrupted"}])";
    struct Case {
        std::string body;
        std::vector<std::string> left;
    };
    // "failed" stands for the error rows, and "cancelled" takes the interrupted row as well as the
    // cancelled one. The running 900.mp4 is last in each result because it is added after the
    // history has been loaded.
    const Case cases[] = {
        {R"({"which":"done"})", {"2.mp4", "3.mp4", "4.mp4", "900.mp4"}},
        {R"({"which":"failed"})", {"1.mp4", "3.mp4", "4.mp4", "900.mp4"}},
        {R"({"which":"cancelled"})", {"1.mp4", "2.mp4", "900.mp4"}},
        {"", {"900.mp4"}},
        {R"({"which":"everything"})", {"900.mp4"}},
    };
    start(history);
    occupy_worker();
    for (const Case& c : cases) {
        // The program is stopped before its history is replaced, so that it cannot save its own
        // rows over the new file. Each case then begins with the same four rows and a fresh long
        // transfer.
        app.kill();
        write_file(history_path(), history);
        ASSERT_TRUE(app.start()) << app.stderr_text();
        occupy_worker();
        EXPECT_EQ(post("/api/clear", c.body), R"({"ok":1})");
        EXPECT_EQ(ids(), c.left) << c.body;
        post("/api/cancel", R"({"id":"900.mp4"})");
    }
}

// The account answer passes on the account's state only: never the name or
// the password the provider sends back in it.
TEST_F(Api, AccountAnswerCarriesTheStateOnly) {
    start();
    struct Case {
        std::string provider, want;
    };
    // A field the provider leaves out is left out of the answer, while an explicit null is passed
    // on as null. JSON without a user_info object and text that is no JSON both count as
    // unreachable.
    const Case cases[] = {
        {StandinProvider::default_account(sp.port()),
         R"({"active_cons":"0","auth":1,"exp_date":"1767225600","is_trial":"0","max_connections":"1",)"
         R"("reachable":true,"status":"Active"})"},
        {R"({"user_info":{"username":"u","password":"p","auth":0}})", R"({"auth":0,"reachable":true})"},
        {R"({"user_info":{"status":"Expired","exp_date":null}})",
         R"({"exp_date":null,"reachable":true,"status":"Expired"})"},
        {"[]", R"({"reachable":false})"},
        {"<html>502</html>", R"({"reachable":false})"},
        // Nested deeper than a copy could recurse: only a scalar is passed on.
        {R"({"user_info":{"status":"Active","auth":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         R"({"reachable":true,"status":"Active"})"},
        // Read no further than 1 MiB, whatever max_api_bytes allows.
        {R"({"user_info":{"auth":1},"x":")" + std::string(1 << 20, 'x') + R"("})", R"({"reachable":false})"},
    };
    for (const Case& c : cases) {
        sp.set_answer("", c.provider);
        // Forgets the requests of the previous case, so that the count of exactly one below
        // belongs to this case.
        sp.clear_requests();
        // The failure text is cut to 80 characters because two of the provider answers are
        // hundreds of kilobytes or more.
        EXPECT_EQ(http_get(app.port, "/api/account").body, c.want) << c.provider.substr(0, 80);
        const auto reqs = sp.requests_to("/player_api.php");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].query, "username=u&password=p") << "no action asks for the account";
    }
}

TEST_F(Api, ClearCancelledKeepsDoneAndErrors) {
    // The interrupted row goes together with the cancelled one, the same pair that /api/clear
    // removes for "cancelled".
    start(R"([{"id":"1.mp4","name":"A","status":"done"},{"id":"2.mp4","name":"B","status":"cancelled"},)"
          R"({"id":"3.mp4","name":"C","status":"interrupted"},{"id":"4.mp4","name":"D","status":"error: x"}])");
    EXPECT_EQ(post("/api/clear-cancelled"), R"({"ok":1})");
    EXPECT_EQ(ids(), (std::vector<std::string>{"1.mp4", "4.mp4"}));
    EXPECT_TRUE(history_row("2.mp4").is_null());
}

TEST_F(Api, CleanPartialsRemovesOnlyPartialFiles) {
    start();
    // No row names these files, so they have to be found by walking both libraries down through
    // their subdirectories.
    write_file(app.tv_dir + "/Show/Season 01/Show S01E01.mp4.part", "x");
    write_file(app.tv_dir + "/Show/Season 01/Show S01E02.mp4", "x");
    write_file(app.mov_dir + "/M/M.mkv.part", "x");
    EXPECT_EQ(post("/api/clean-partials"), R"({"ok":1})");
    EXPECT_FALSE(file_exists(app.tv_dir + "/Show/Season 01/Show S01E01.mp4.part"));
    EXPECT_FALSE(file_exists(app.mov_dir + "/M/M.mkv.part"));
    EXPECT_TRUE(file_exists(app.tv_dir + "/Show/Season 01/Show S01E02.mp4"));
}

TEST_F(Api, RetryRebuildsWhatOlderHistoryRowsLack) {
    // Rows without url, dest_dir and filename are rebuilt from id and name. "Show S02E05" gives
    // show and season. "Plain S1 Name" has no episode mark, so the whole name is the show and the
    // season is 00. In "Slash S1x S03E1 S12" the folder becomes "Slash S1x" and the season 12. The
    // last row has its own values, which are used as they stand.
    start(R"([{"id":"1.mp4","name":"Finished","status":"done"},)"
          R"({"id":"123.mkv","name":"Show S02E05","status":"interrupted"},)"
          R"({"id":"77","name":"Plain S1 Name","status":"queued"},)"
          R"({"id":"9.a/b","name":"Slash S1x S03E1 S12","status":"downloading","cover_url":"c"},)"
          R"({"id":"5.mp4","name":"Stored","status":"interrupted","url":")" +
          sp.base_url() + R"(/movie/u/p/5.mp4","dest_dir":")" + app.mov_dir +
          R"(/Kept","filename":"Kept.mp4"}])");
    // The saved "queued" and "downloading" rows count as interrupted after the load, so four of
    // the five are retried and the finished one is left alone.
    EXPECT_EQ(post("/api/retry-interrupted"), R"({"retried":4})");
    ASSERT_TRUE(wait_settled());
    struct Case {
        std::string id, stream_path, file;
    };
    // The id goes into the stream path unchanged, but the file's extension is cleaned: "9.a/b" is
    // fetched as such and stored as ".ab". An id without a dot, such as "77", gets ".mp4" on disk.
    const Case cases[] = {
        {"123.mkv", "/series/u/p/123.mkv", app.tv_dir + "/Show/Season 02/Show S02E05.mkv"},
        {"77", "/series/u/p/77", app.tv_dir + "/Plain S1 Name/Season 00/Plain S1 Name.mp4"},
        {"9.a/b", "/series/u/p/9.a/b", app.tv_dir + "/Slash S1x/Season 12/Slash S1x S03E1 S12.ab"},
        {"5.mp4", "/movie/u/p/5.mp4", app.mov_dir + "/Kept/Kept.mp4"},
    };
    std::vector<std::string> order;
    for (const RecordedRequest& r : sp.requests()) order.push_back(r.path);
    std::vector<std::string> want_order;
    for (const Case& c : cases) {
        EXPECT_EQ(row(c.id)["status"], "done") << c.id;
        EXPECT_EQ(read_file(c.file).size(), 4096u) << c.file;
        want_order.push_back(c.stream_path);
    }
    EXPECT_EQ(order, want_order) << "retried jobs run in table order";
    EXPECT_EQ(row("9.a/b")["cover_url"], "c");
    EXPECT_EQ(row("1.mp4")["status"], "done");
}

TEST_F(Api, RetryWithNothingInterruptedStillSaves) {
    const std::string original = R"([ {"id":"1.mp4", "name":"A", "status":"done"} ])";
    start(original);
    EXPECT_EQ(post("/api/retry-interrupted"), R"({"retried":0})");
    // The odd spacing of the original makes the rewrite visible, as in the cancel test above.
    EXPECT_NE(read_file(history_path()), original);
    EXPECT_EQ(history_row("1.mp4")["status"], "done");
}

TEST_F(Api, RetriedJobsWaitBehindQueuedOnes) {
    start(R"([{"id":"61.mp4","name":"R1 S01E01","status":"interrupted"},)"
          R"({"id":"62.mp4","name":"R2 S01E01","status":"interrupted"}])");
    // Keeps job 60 waiting while the retry comes in. With a free worker it could finish first and
    // the order would prove nothing.
    occupy_worker();
    post("/api/download", R"({"series_title":"Q","episodes":[{"id":"60"}]})");
    EXPECT_EQ(post("/api/retry-interrupted"), R"({"retried":2})");
    EXPECT_EQ(row("61.mp4")["status"], "queued");
    post("/api/cancel", R"({"id":"900.mp4"})");
    ASSERT_TRUE(wait_settled());
    std::vector<std::string> order;
    // Matches by the start of the path, which picks up 60, 61 and 62 and leaves out the stream of
    // 900.mp4.
    for (const RecordedRequest& r : sp.requests_to("/series/u/p/6")) order.push_back(r.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/series/u/p/60.mp4", "/series/u/p/61.mp4", "/series/u/p/62.mp4"}));
}

TEST_F(Api, RetryOneRowAndQueueOrderAnswerWhatTheyDid) {
    start(R"([{"id":"1.mp4","name":"Done","status":"done"},)"
          R"({"id":"2.mp4","name":"Failed","status":"error: Timeout was reached","url":")" + sp.base_url() +
          R"(/movie/u/p/2.mp4","dest_dir":")" + app.mov_dir + R"(/Failed","filename":"Failed.mp4"},)"
          R"({"id":"3.mp4","name":"Stopped","status":"cancelled"}])");
    occupy_worker();
    for (const char* id : {"10", "11"})
        post("/api/download", std::string(R"({"series_title":"Q","episodes":[{"id":")") + id + R"("}]})");
    struct Case {
        const char* path;
        std::string body, want;
    };
    // These run as one sequence, each on the state the previous one left. Row 2.mp4 can be retried
    // once and is then refused as already listed; 11.mp4 passes 10.mp4, which is removed and is
    // unknown the second time.
    const Case cases[] = {
        {"/api/retry", R"({"id":"2.mp4"})", R"({"retried":1})"},
        {"/api/retry", R"({"id":"2.mp4"})", R"({"retried":0,"reason":"already in the download list"})"},
        {"/api/retry", R"({"id":"1.mp4"})", R"({"retried":0,"reason":"already downloaded"})"},
        {"/api/retry", R"({"id":"nope"})", R"({"retried":0,"reason":"no such download"})"},
        {"/api/retry", "", R"({"retried":0,"reason":"no such download"})"},
        {"/api/queue/top", R"({"id":"11.mp4"})", R"({"moved":1})"},
        {"/api/queue/top", R"({"id":"900.mp4"})", R"({"moved":0,"reason":"not waiting in the queue"})"},
        {"/api/queue/top", "{}", R"({"moved":0,"reason":"no such download"})"},
        {"/api/queue/remove", R"({"id":"10.mp4"})", R"({"removed":1})"},
        {"/api/queue/remove", R"({"id":"10.mp4"})", R"({"removed":0,"reason":"no such download"})"},
        {"/api/queue/remove", R"({"id":"3.mp4"})", R"({"removed":0,"reason":"not waiting in the queue"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(post(c.path, c.body), c.want) << c.path << " " << c.body;
    // The retried row runs after the ones queued before it, and shows so.
    EXPECT_EQ(ids(), (std::vector<std::string>{"1.mp4", "3.mp4", "900.mp4", "11.mp4", "2.mp4"}));
    EXPECT_EQ(history_row("2.mp4")["status"], "queued");
    EXPECT_TRUE(history_row("10.mp4").is_null());
    post("/api/cancel", R"({"id":"900.mp4"})");
    ASSERT_TRUE(wait_settled());
    std::vector<std::string> order;
    for (const RecordedRequest& r : sp.requests()) {
        // Leaves out the long transfer and any request that is not for a stream, so only the order
        // of the waiting jobs is compared.
        if (r.path.find("/900.") == std::string::npos && r.path.find("/u/p/") != std::string::npos) order.push_back(r.path);
    }
    // 11.mp4 was moved to the top and 2.mp4 joined at the end. The retried row has a stored
    // address, so it is fetched from /movie and not from a rebuilt /series path.
    EXPECT_EQ(order, (std::vector<std::string>{"/series/u/p/11.mp4", "/movie/u/p/2.mp4"}));
    EXPECT_EQ(read_file(app.mov_dir + "/Failed/Failed.mp4").size(), 4096u);
}

// The notification log.

std::string entry(int64_t ts, const std::string& type, const std::string& msg_json) {
    return "{\"ts\":" + std::to_string(ts) + ",\"type\":\"" + type + "\",\"msg\":" + msg_json + "}";
}

const std::string kDoneMsg = ":white_check_mark: Downloaded: **Test Episode S01E99**";
// The dash is in the string as the character itself, so the list has to send it unescaped to
// match.
const std::string kErrorMsg = ":x: Download failed: **Test Episode S01E00** \u2014 connection timeout";

TEST_F(Api, NotificationTestEntriesListNewestFirstAndDismissOldestFirst) {
    start();
    EXPECT_EQ(http_get(app.port, "/api/notifications").body, "[]");
    // The two entries share a second unless the clock ticks between them;
    // then both are dismissed and the pair is made again.
    json list;
    // Two entries of the same second are needed to show which of them a dismiss takes. Three tries
    // make it very unlikely that the clock ticks within each pair.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(post("/api/notifications/test"), R"({"ok":1,"added":2})");
        list = get_json("/api/notifications");
        ASSERT_EQ(list.size(), 2u);
        if (list[0]["ts"] == list[1]["ts"]) break;
        for (const json& e : list) post("/api/notifications/dismiss", "{\"ts\":" + e["ts"].dump() + "}");
    }
    const int64_t ts = list[0]["ts"];
    EXPECT_EQ(http_get(app.port, "/api/notifications").body,
              "[" + entry(ts, "error", "\"" + kErrorMsg + "\"") + "," + entry(ts, "done", "\"" + kDoneMsg + "\"") +
                  "]");
    // The time may come as a quoted string as well as a number. Just one entry goes per call, the
    // older "done", so the second call removes "error" and the third finds nothing and answers 0.
    EXPECT_EQ(post("/api/notifications/dismiss", "{\"ts\":\"" + std::to_string(ts) + "\"}"), R"({"ok":1})");
    EXPECT_EQ(get_json("/api/notifications")[0]["type"], "error");
    EXPECT_EQ(post("/api/notifications/dismiss", "{\"ts\":" + std::to_string(ts) + "}"), R"({"ok":1})");
    EXPECT_EQ(post("/api/notifications/dismiss", "{\"ts\":" + std::to_string(ts) + "}"), R"({"ok":0})");
    EXPECT_EQ(http_get(app.port, "/api/notifications").body, "[]");
}

TEST_F(Api, NotificationDismissAnswersZeroWhenNothingGoes) {
    start("", R"([{"ts":100,"type":"done","msg":"a"}])");
    for (const char* body : {"", "{}", R"({"ts":"x"})", R"({"ts":101})", R"({"id":100})"})
        EXPECT_EQ(post("/api/notifications/dismiss", body), R"({"ok":0})") << body;
    // Spaces round the number are accepted, and the answer of 1 also shows that the refused
    // attempts above left the entry in place.
    EXPECT_EQ(post("/api/notifications/dismiss", R"({"ts": 100 })"), R"({"ok":1})");
}

TEST_F(Api, NotificationListOfAFullLogStaysValidJson) {
    std::string file = "[";
    for (int i = 0; i < 50; ++i) {
        if (i) file += ",";
        file += entry(1000 + i, i % 2 ? "error" : "done", R"("say \"hi\" \\ )" + std::to_string(i) + "\"");
    }
    start("", file + "]\n");
    json list = get_json("/api/notifications");
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list[0]["msg"], "say \"hi\" \\ 49");
    EXPECT_EQ(post("/api/notifications/dismiss", R"({"ts":1020})"), R"({"ok":1})");
    list = get_json("/api/notifications");
    ASSERT_EQ(list.size(), 49u);
    // Counts down from the newest entry, 1000 + 49, to 1000. The dismissed 1020 is stepped over,
    // so 1021 is followed by 1019 and the 49 entries match without a gap elsewhere.
    int64_t want = 1049;
    for (const json& e : list) {
        if (want == 1020) --want;
        EXPECT_EQ(e["ts"], want--);
    }
}

}  // namespace
