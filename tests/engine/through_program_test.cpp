// The download engine through the real program: a download from request to
// announcement, and what a start-up after a kill makes of the state it finds.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "queue.h"
#include "standin.h"

namespace {

using nlohmann::json;

// A plain substring search. Callers use it on raw JSON text, so needles such as "status":"done"
// depend on the server writing no space after the colon.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The program under test together with the provider it downloads from. The extra settings go after
// the defaults, and a repeated key takes its later value: a test that passes iptv_user "new" sees
// its requests go out under /movie/new/.
struct Served {
    explicit Served(Settings extra = {}) : app(with_provider(std::move(extra))) {}
    Settings with_provider(Settings extra) {
        Settings s = {{"stream_base", standin.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"},
                      {"discord_webhook", standin.webhook_url()}};
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    }
    // Parses without exceptions: a body that isn't JSON gives a discarded value, which then fails
    // the caller's comparison instead of ending the test program.
    json downloads() { return json::parse(http_get(app.port, "/api/downloads").body, nullptr, false); }

    // Must stay declared before app. Members are built in this order, and app's initializer
    // already asks standin for its base and webhook URLs; on the way out app is destroyed first,
    // while the server it talks to still exists.
    StandinProvider standin;
    App app;
};

TEST(EngineBinary, MovieIsDownloadedAndAnnounced) {
    Served s;
    ASSERT_TRUE(s.app.start());
    EXPECT_EQ(http_post(s.app.port, "/api/download_movie", R"({"id":"31","title":"Night \"Film\"","ext":"mkv"})").body,
              R"({"queued":1})");
    ASSERT_TRUE(s.app.wait_downloads([](const std::string& b) { return contains(b, "\"status\":\"done\""); }));
    EXPECT_EQ(read_file(s.app.mov_dir + "/Night Film/Night Film.mkv").size(), 4096u);
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/Night Film/Night Film.mkv.part"));
    // The row can read "done" before its webhook post has arrived, so this polls for up to 2 s
    // (200 times 10 ms). It has to be an ASSERT, because the next step takes element 0 of the
    // requests.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200 && s.standin.requests_to("/webhook").empty(); ++i) sleep_ms(10);
        return !s.standin.requests_to("/webhook").empty();
    }());
    const json post = json::parse(s.standin.requests_to("/webhook")[0].body, nullptr, false);
    EXPECT_EQ(post["content"], ":white_check_mark: Downloaded: **Night Film**");
    const json notes = json::parse(http_get(s.app.port, "/api/notifications").body, nullptr, false);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["msg"], ":white_check_mark: Downloaded: **Night Film**");
}

TEST(EngineBinary, KillDuringTransferThenRetryFetchesOnlyTheRest) {
    Served s;
    StreamSpec slow;
    // At 2 MB a second the whole file takes about 10 s, so the kill, made once just over 1 MB is
    // on disk, falls well inside the transfer.
    slow.size = 20000000;
    slow.rate_bps = 2000000;
    slow.etag = "\"f77\"";
    s.standin.set_stream("77.mkv", slow);
    ASSERT_TRUE(s.app.start());
    http_post(s.app.port, "/api/download_movie", R"({"id":"77","title":"Slow Film","ext":"mkv"})");
    const std::string part = s.app.mov_dir + "/Slow Film/Slow Film.mkv.part";
    // Status alone would not do: a row can read "downloading" with next to nothing on disk. The
    // size condition makes sure there are bytes worth resuming.
    ASSERT_TRUE(s.app.wait_downloads([&](const std::string& b) {
        return contains(b, "\"status\":\"downloading\"") && read_file(part).size() > 1000000;
    }));

    ASSERT_TRUE(s.app.restart());
    // The row can resume, so its partial file stays, and the row knows what it is part of.
    const int64_t have = static_cast<int64_t>(read_file(part).size());
    // Measured after the restart and not in the wait above, since the transfer went on writing
    // until the kill. An interrupted row does not start by itself, so the figure holds still until
    // the retry and can be compared with the Range header further down.
    EXPECT_GT(have, 1000000);
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/Slow Film/Slow Film.mkv"));
    json rows = s.downloads();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "interrupted");
    EXPECT_EQ(rows[0]["speed_bps"], 0);
    EXPECT_EQ(rows[0]["total"], 20000000);
    EXPECT_TRUE(contains(s.app.stderr_text(), "reelcrate: loaded 1 history entries\n"));
    // Being cut off by a kill is not an outcome to announce: the webhook has heard nothing about
    // this film so far.
    EXPECT_TRUE(s.standin.requests_to("/webhook").empty());

    // Drops the first attempt's request, so that the count of one below speaks of the retry alone.
    s.standin.clear_requests();
    // At most 19 MB are left, which take under 2.4 s at this rate: long enough for a poll to catch
    // the row with a speed, and far inside the 20 s allowed for the end.
    slow.rate_bps = 8000000;
    s.standin.set_stream("77.mkv", slow);
    // "Retry interrupted" resumes as the row's own retry does (the browser tests press that one).
    EXPECT_EQ(http_post(s.app.port, "/api/retry-interrupted", "").body, R"({"retried":1})");
    // While the rest comes, the figures count the kept bytes once.
    json live;
    // Waits for a speed other than zero because a requeued row shows its kept bytes before the
    // transfer has reported anything. The row is copied out whole, so the three checks below look
    // at one and the same moment.
    ASSERT_TRUE(s.app.wait_downloads([&](const std::string& b) {
        const json j = json::parse(b, nullptr, false);
        if (!j.is_array() || j.empty() || j[0]["status"] != "downloading" || j[0]["speed_bps"] == 0) return false;
        live = j[0];
        return true;
    }));
    EXPECT_GE(live["downloaded"].get<int64_t>(), have);
    // The division rounds down: with 1500000 bytes kept it is 150000000 / 20000000 = 7, so the row
    // must show at least 7 percent.
    EXPECT_GE(live["pct"].get<int64_t>(), have * 100 / 20000000);
    EXPECT_EQ(live["total"], 20000000);
    ASSERT_TRUE(s.app.wait_downloads([](const std::string& b) { return contains(b, "\"status\":\"done\""); }, 20000));
    const auto asked = s.standin.requests_to("/movie/");
    // One request means the server's answer to the range was accepted; a refused one would be
    // followed by a second request for the whole file.
    ASSERT_EQ(asked.size(), 1u);
    // Offsets count from zero, so the kept bytes are 0 to have - 1 and the first one missing is
    // number have. The open end asks for all that follows.
    EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(have) + "-");
    // The ETag of the first attempt, quotes included. It went through the history file, since the
    // program that received it was killed.
    EXPECT_EQ(asked[0].header("If-Range"), "\"f77\"");
    const std::string film = read_file(s.app.mov_dir + "/Slow Film/Slow Film.mkv");
    ASSERT_EQ(film.size(), 20000000u);
    // The size alone would miss a wrong join. Each byte of the stream follows from its position,
    // so a shifted or repeated stretch shows up here. The loop stops at the first difference and
    // is judged once, rather than with 20 million expectations.
    bool whole = true;
    for (size_t i = 0; i < film.size() && whole; ++i)
        whole = static_cast<unsigned char>(film[i]) == StandinProvider::stream_byte(static_cast<int64_t>(i));
    EXPECT_TRUE(whole) << "the kept bytes and the rest make the file";
    EXPECT_FALSE(file_exists(part));
    std::fprintf(stderr, "resume figures: %lld bytes kept, %lld fetched on the second attempt of %d\n",
                 static_cast<long long>(have), static_cast<long long>(20000000 - have), 20000000);
}

TEST(EngineBinary, StartUpRestoresHistoryAndLogAndRemovesLeftovers) {
    Served s;
    // The state has to be on disk before the program starts. The first row is of a kind that can
    // resume, but it carries no dest_dir or filename, and that decides what becomes of the partial
    // file planted below.
    write_file(s.app.data_dir + "/history.json",
               R"([{"id":"1.mkv","name":"Show S01E01","status":"downloading","downloaded":10,"total":99},)"
               R"({"id":"2.mkv","name":"Show S01E02","status":"queued"},)"
               R"({"id":"3.mp4","name":"Film","status":"done","downloaded":7,"total":7}])"
               "\n");
    write_file(s.app.data_dir + "/notifications.json",
               R"([{"ts":100,"type":"done","msg":"older"},{"ts":200,"type":"error","msg":"newer"}])"
               "\n");
    const std::string season = s.app.tv_dir + "/Show/Season 01";
    // Named like the first row's episode, yet no row gives its path, so the start-up treats it as
    // a leftover. In the kill test above the row does name its file, and the file stays.
    write_file(season + "/Show S01E01.mkv.part", "cut off");
    write_file(season + "/Show S01E00.mkv", "kept");
    write_file(s.app.mov_dir + "/Film/Film.mp4.part", "cut off");
    // Temporaries of saves that a kill cut short go; look-alikes of other files stay.
    for (const char* name : {".history.json.tmp-a1B2c3", ".notifications.json.tmp-ZZZZZZ", ".history.json.tmp-toolong",
                             "history.json.tmp-a1B2c3", ".show.json.tmp-a1B2c3"})
        write_file(s.app.data_dir + "/" + name, "[");
    // The same for the manifests, in a show's directory and the movie root; not through a linked show.
    const std::string outside = s.app.data_dir + "/outside";
    // In these directories the manifest's temporary is a leftover, while the same name in the data
    // directory is a look-alike that must stay.
    for (const std::string& dir : {s.app.tv_dir + "/Show", s.app.mov_dir, outside})
        write_file(dir + "/.show.json.tmp-a1B2c3", "{");
    ASSERT_EQ(::symlink(outside.c_str(), (s.app.tv_dir + "/Linked").c_str()), 0);

    ASSERT_TRUE(s.app.start());
    const std::string err = s.app.stderr_text();
    EXPECT_TRUE(contains(err, "reelcrate: loaded 3 history entries\n")) << err;
    EXPECT_TRUE(contains(err, "reelcrate: loaded 2 notifications\n")) << err;
    EXPECT_FALSE(file_exists(season + "/Show S01E01.mkv.part"));
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/Film/Film.mp4.part"));
    EXPECT_TRUE(file_exists(season + "/Show S01E00.mkv"));
    // What goes has a leading dot, the name of a state file and six characters after ".tmp-".
    for (const char* name : {".history.json.tmp-a1B2c3", ".notifications.json.tmp-ZZZZZZ"})
        EXPECT_FALSE(file_exists(s.app.data_dir + "/" + name)) << name;
    // These miss by one feature apiece: seven characters after ".tmp-", no leading dot, and the
    // manifest's name, which has no business in the data directory.
    for (const char* name : {".history.json.tmp-toolong", "history.json.tmp-a1B2c3", ".show.json.tmp-a1B2c3"})
        EXPECT_TRUE(file_exists(s.app.data_dir + "/" + name)) << name;
    EXPECT_FALSE(file_exists(s.app.tv_dir + "/Show/.show.json.tmp-a1B2c3"));
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/.show.json.tmp-a1B2c3"));
    // The directory can be reached from the TV library through the link Linked. A clean that
    // followed links would have removed this file.
    EXPECT_TRUE(file_exists(outside + "/.show.json.tmp-a1B2c3"));

    const json rows = s.downloads();
    ASSERT_EQ(rows.size(), 3u);
    // Both live states, "downloading" here and "queued" in the next row, come back as
    // "interrupted", while a finished row keeps its status.
    EXPECT_EQ(rows[0]["status"], "interrupted");
    EXPECT_EQ(rows[0]["downloaded"], 0);  // it names no partial file: nothing to go on from
    EXPECT_EQ(rows[1]["status"], "interrupted");
    EXPECT_EQ(rows[2]["status"], "done");
    const json notes = json::parse(http_get(s.app.port, "/api/notifications").body, nullptr, false);
    ASSERT_EQ(notes.size(), 2u);
    // The file lists the older entry first and the answer lists the newest first, so the one with
    // ts 200 is at index 0.
    EXPECT_EQ(notes[0]["msg"], "newer");
}

// Waits until no row of the list is live; the rows then, by id.
std::map<std::string, json> settled_rows(Served& s, int timeout_ms = 20000) {
    std::map<std::string, json> out;
    // The result of the wait is dropped on purpose of the callers' checks: after a timeout the map
    // may be empty or partly filled, and looking up an absent id in it gives a null value that
    // fails the comparison with the expected status.
    s.app.wait_downloads(
        [&](const std::string& body) {
            const json rows = json::parse(body, nullptr, false);
            // Also catches a body that could not be parsed. An empty list, however, counts as
            // settled, so callers queue their downloads before they call this.
            if (!rows.is_array()) return false;
            // An earlier poll may have stored some rows before it came upon a live one; their old
            // values must not mix with this poll's.
            out.clear();
            for (const json& r : rows) {
                if (r["status"] == "queued" || r["status"] == "downloading") return false;
                out[r["id"]] = r;
            }
            return true;
        },
        timeout_ms);
    return out;
}

TEST(EngineBinary, HostileStreamsEndAsFailures) {
    Served s;
    // Has to be set before start(), as the program receives its environment when it is launched.
    // With one second, the silent stream ends as stalled well within the 20 s of settled_rows.
    s.app.extra_env = {"REELCRATE_TEST_STALL_SECONDS=1"};
    const ClosedPort no_ftp;
    StreamSpec to_ftp;
    // The expected error is an unsupported protocol and not a failed connection, so the redirect
    // has to be turned down for its scheme.
    to_ftp.redirect_to = "ftp://127.0.0.1:" + std::to_string(no_ftp.port()) + "/x";
    StreamSpec loop;
    loop.redirect_loop = true;
    StreamSpec silent;
    silent.silent = true;
    s.standin.set_stream("1.mkv", to_ftp);
    s.standin.set_stream("2.mkv", loop);
    s.standin.set_stream("3.mkv", silent);
    ASSERT_TRUE(s.app.start());
    for (const char* id : {"1", "2", "3"})
        EXPECT_EQ(http_post(s.app.port, "/api/download_movie",
                            std::string(R"({"id":")") + id + R"(","title":"Film )" + id + R"(","ext":"mkv"})")
                      .body,
                  R"({"queued":1})");
    auto rows = settled_rows(s);
    EXPECT_EQ(rows["1.mkv"]["status"], std::string("error: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
    EXPECT_EQ(rows["2.mkv"]["status"], std::string("error: ") + curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    EXPECT_EQ(rows["3.mkv"]["status"], "error: stalled");
    // The first request goes to /movie/ and the redirects lead to /tok/, so this counts the
    // redirects followed before curl gives up. A download tried again after the failure would
    // raise the number.
    EXPECT_EQ(s.standin.requests_to("/tok/").size(), static_cast<size_t>(kMaxRedirects));
    // The server sent no bytes, so there is nothing a retry could continue, and no empty partial
    // file is left.
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/Film 3/Film 3.mkv.part"));
    // Told on standard error too, one line each.
    EXPECT_TRUE(contains(s.app.stderr_text(), "reelcrate: download failed: Film 3: stalled\n")) << s.app.stderr_text();
}

// Retried rows run as new downloads would: with the account, stream base and
// libraries in force when they start, not those of the run that queued them.
// A row of an older history file (no library named) keeps its stored URL
// and directory.
TEST(EngineBinary, RetriedRowsUseTheSettingsOfNow) {
    Served s(Settings{{"iptv_user", "new"}, {"iptv_pass", "pw"}});
    // Carries the account u/p, which differs from the new/pw now in force, so the requested path
    // tells whether the stored URL or the settings were used.
    const std::string older = s.standin.base_url() + "/movie/u/p/43.mkv";
    // The first two rows name a library, and their stored URLs and directories point where a
    // download can't succeed, so they finish only if both are rebuilt from the settings. The third
    // names no library and has to run on what it stored.
    write_file(s.app.data_dir + "/history.json",
               R"([{"id":"41.mkv","name":"Old Film","status":"interrupted",)"
               R"("url":"http://127.0.0.1:9/movie/old/old/41.mkv","dest_dir":"/gone/Movies/Old Film",)"
               R"("library":"movies","rel_dir":"Old Film","filename":"Old Film.mkv"},)"
               R"({"id":"42.mkv","name":"Show S01E02","status":"interrupted",)"
               R"("url":"http://127.0.0.1:9/series/old/old/42.mkv","dest_dir":"/gone/TV/Show/Season 01",)"
               R"("library":"tv","rel_dir":"Show/Season 01","filename":"Show S01E02.mkv"},)"
               R"({"id":"43.mkv","name":"Older Film","status":"interrupted","url":")" + older +
                   R"(","dest_dir":")" + s.app.mov_dir + R"(/Older Film","filename":"Older Film.mkv"}])"
                   "\n");
    ASSERT_TRUE(s.app.start());
    EXPECT_EQ(http_post(s.app.port, "/api/retry-interrupted", "{}").body, R"({"retried":3})");
    auto rows = settled_rows(s);
    for (const char* id : {"41.mkv", "42.mkv", "43.mkv"}) EXPECT_EQ(rows[id]["status"], "done") << id;
    EXPECT_EQ(read_file(s.app.mov_dir + "/Old Film/Old Film.mkv").size(), 4096u);
    EXPECT_EQ(read_file(s.app.tv_dir + "/Show/Season 01/Show S01E02.mkv").size(), 4096u);
    EXPECT_EQ(read_file(s.app.mov_dir + "/Older Film/Older Film.mkv").size(), 4096u);
    std::vector<std::string> paths;
    // Webhook posts arrive in between at moments of their own and would upset the comparison,
    // which covers the order of the downloads as well as their paths.
    for (const RecordedRequest& r : s.standin.requests())
        if (r.path != "/webhook") paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/movie/new/pw/41.mkv", "/series/new/pw/42.mkv", "/movie/u/p/43.mkv"}));
}

TEST(EngineBinary, NoRoomKeptBackMeansNoDownload) {
    // The largest signed 64-bit number. As a count of megabytes it would overflow when turned into
    // bytes, and the download must still be refused.
    Served s(Settings{{"min_free_mb", "9223372036854775807"}});
    ASSERT_TRUE(s.app.start());
    http_post(s.app.port, "/api/download_movie", R"({"id":"5","title":"Big","ext":"mkv"})");
    auto rows = settled_rows(s);
    EXPECT_EQ(rows["5.mkv"]["status"], "error: not enough disk space");
    // The refusal comes before the provider is asked for anything.
    EXPECT_TRUE(s.standin.requests_to("/movie/").empty());
}

// A disk that fills up mid-download (no reserve kept, so the writes meet
// it): the download ends as short of space, with or without an announced
// length, and gives its space back at once, so the next one still runs.
TEST(EngineBinary, AFullDiskEndsTheDownloadAndTheNextOneRuns) {
    Served s;
    const SmallDisk disk(s.app.mov_dir, 2);
    // Without the mount the movie directory lies on the ordinary disk, where 8 MiB would simply
    // fit and the expected errors would not come.
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    StreamSpec announced;
    announced.size = 8 << 20;
    StreamSpec unannounced = announced;
    // Without a length the engine has no total to hold against the free space, so only a failing
    // write can tell it that the disk is full.
    unannounced.send_length = false;
    s.standin.set_stream("61.mkv", announced);
    s.standin.set_stream("62.mkv", unannounced);
    ASSERT_TRUE(s.app.start());
    // No stream is set for 63, so it is the default 4096 bytes. Queued last, it finds room only if
    // the two before it have given theirs back.
    for (const char* id : {"61", "62", "63"})
        http_post(s.app.port, "/api/download_movie",
                  std::string(R"({"ext":"mkv","id":")") + id + R"(","title":"Film )" + id + R"("})");
    auto rows = settled_rows(s);
    for (const char* id : {"61", "62"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rows[std::string(id) + ".mkv"]["status"], "error: not enough disk space");
        // A dropped link keeps its partial file for a retry; a full disk does not, since the kept
        // bytes would be the very ones that fill it.
        EXPECT_FALSE(file_exists(s.app.mov_dir + "/Film " + id + "/Film " + id + ".mkv.part"));
    }
    EXPECT_EQ(rows["63.mkv"]["status"], "done");
    EXPECT_EQ(read_file(s.app.mov_dir + "/Film 63/Film 63.mkv").size(), 4096u);
}

TEST(EngineBinary, PlantedLinksAndClashingNamesLeaveOtherFilesAlone) {
    Served s;
    const std::string outside = s.app.dir.sub("outside");
    write_file(outside + "/mine.mkv", "mine");
    ::mkdir(s.app.tv_dir.c_str(), 0755);
    ASSERT_EQ(::symlink(outside.c_str(), (s.app.tv_dir + "/Show").c_str()), 0);
    StreamSpec slow;
    // About half a second at this rate, so 22 is queued while the final file of 21 does not exist
    // yet.
    slow.size = 300000;
    slow.rate_bps = 600000;
    s.standin.set_stream("21.mkv", slow);
    ASSERT_TRUE(s.app.start());
    // Planted after the start-up's clean, which removes links named *.part (never their targets).
    write_file(s.app.mov_dir + "/Film/keep", "");
    ASSERT_EQ(::symlink((outside + "/mine.mkv").c_str(), (s.app.mov_dir + "/Film/Film.mkv.part").c_str()), 0);

    // The show's directory is itself the link here, whereas for the film below the link is the
    // partial file inside a real directory. The two errors name the link that was met.
    http_post(s.app.port, "/api/download", R"({"series_title":"Show","season":"1","episodes":[{"id":"11","episode_num":"01","ext":"mkv"}]})");
    http_post(s.app.port, "/api/download_movie", R"({"id":"12","title":"Film","ext":"mkv"})");
    // Two titles that come out as one name, both queued before either has run.
    EXPECT_EQ(http_post(s.app.port, "/api/download_movie", R"({"id":"21","title":"Same?","ext":"mkv"})").body,
              R"({"queued":1})");
    EXPECT_EQ(http_post(s.app.port, "/api/download_movie", R"({"id":"22","title":"Same!","ext":"mkv"})").body,
              R"({"queued":1})");
    auto rows = settled_rows(s);
    EXPECT_EQ(rows["11.mkv"]["status"], "error: symbolic link in the way: " + s.app.tv_dir + "/Show");
    EXPECT_EQ(rows["12.mkv"]["status"], "error: symbolic link in the way: " + s.app.mov_dir + "/Film/Film.mkv.part");
    EXPECT_EQ(rows["21.mkv"]["status"], "done");
    // Both were accepted, as nothing was on disk when they were queued. The clash comes to light
    // when 22 gets its turn.
    EXPECT_EQ(rows["22.mkv"]["status"], "error: file exists: " + s.app.mov_dir + "/Same/Same.mkv");
    // 22 would have brought the default 4096 bytes, so this size shows that the file of 21 was not
    // replaced.
    EXPECT_EQ(read_file(s.app.mov_dir + "/Same/Same.mkv").size(), 300000u);
    EXPECT_EQ(read_file(outside + "/mine.mkv"), "mine");
    EXPECT_FALSE(file_exists(outside + "/Season 01"));
}

// Text that isn't JSON gives a discarded value instead of an exception, so callers check
// is_array() or is_discarded() first.
json file_json(const std::string& path) { return json::parse(read_file(path), nullptr, false); }

// Waits up to 5 s (500 times 10 ms), since a post may arrive after its row reads "done". The count
// is taken anew at the end, so a post that came during the last sleep still counts.
bool webhook_posts_reach(Served& s, size_t n) {
    for (int i = 0; i < 500 && s.standin.requests_to("/webhook").size() < n; ++i) sleep_ms(10);
    return s.standin.requests_to("/webhook").size() >= n;
}

// Titles that spell the keys of a history row: each row comes back from a
// restart as it was saved, and the one interrupted by the kill is retried
// into its own movie folder.
TEST(EngineBinary, TitlesThatSpellKeysSurviveARestart) {
    Served s;
    const std::vector<std::string> titles = {"status", "url", "filename", "total", "downloaded", "dest_dir"};
    StreamSpec slow;
    slow.size = 20000000;
    // The whole file would take 100 s, far longer than the 20 s wait below, so this row is sure to
    // be live at the kill.
    slow.rate_bps = 200000;
    s.standin.set_stream("46.mkv", slow);  // "dest_dir": still running at the kill
    ASSERT_TRUE(s.app.start());
    for (size_t i = 0; i < titles.size(); ++i) {
        // The ids run from 41 to 46 in the order of the titles, so "dest_dir" at index 5 gets 46,
        // the slow stream set above.
        const std::string body = R"({"id":")" + std::to_string(41 + i) + R"(","title":")" + titles[i] + R"(","ext":"mkv"})";
        ASSERT_EQ(http_post(s.app.port, "/api/download_movie", body).body, R"({"queued":1})");
    }
    // Checks parsed fields by row, because a text search for a key could hit one of these titles
    // instead.
    ASSERT_TRUE(s.app.wait_downloads([](const std::string& b) {
        const json rows = json::parse(b, nullptr, false);
        if (!rows.is_array() || rows.size() != 6) return false;
        for (size_t i = 0; i < 5; ++i)
            if (rows[i]["status"] != "done") return false;
        return rows[5]["status"] == "downloading" && rows[5]["downloaded"] > 0;
    }, 20000));
    const json before = file_json(s.app.data_dir + "/history.json");
    ASSERT_TRUE(before.is_array());

    ASSERT_TRUE(s.app.restart());
    const json rows = s.downloads();
    const json after = file_json(s.app.data_dir + "/history.json");
    ASSERT_EQ(rows.size(), titles.size());
    for (size_t i = 0; i < titles.size(); ++i) {
        SCOPED_TRACE(titles[i]);
        const std::string id = std::to_string(41 + i) + ".mkv";
        const bool done = i < 5;
        EXPECT_EQ(rows[i]["id"], id);
        EXPECT_EQ(rows[i]["name"], titles[i]);
        EXPECT_EQ(rows[i]["status"], done ? "done" : "interrupted");
        if (done) {
            EXPECT_EQ(rows[i]["total"], 4096);
            EXPECT_EQ(rows[i]["downloaded"], 4096);
            // Unchanged by the load: only a live row's status changes at a start.
            EXPECT_EQ(after[i], before[i]);
        }
        // Checked for the sixth row too, which was still downloading when the file was read: a
        // live row is saved with its directory, file name and URL, which its retry after the kill
        // relies on.
        EXPECT_EQ(before[i]["dest_dir"], s.app.mov_dir + "/" + titles[i]);
        EXPECT_EQ(before[i]["filename"], titles[i] + ".mkv");
        EXPECT_EQ(before[i]["url"], s.standin.base_url() + "/movie/u/p/" + id);
    }

    // The server's file is now the small default one. Whatever the first attempt left behind, the
    // result must come out at exactly 4096 bytes.
    s.standin.set_stream("46.mkv", StreamSpec{});
    EXPECT_EQ(http_post(s.app.port, "/api/retry-interrupted", "").body, R"({"retried":1})");
    ASSERT_TRUE(s.app.wait_downloads([](const std::string& b) {
        const json r = json::parse(b, nullptr, false);
        return r.is_array() && r.size() == 6 && r[5]["status"] == "done";
    }));
    EXPECT_EQ(read_file(s.app.mov_dir + "/dest_dir/dest_dir.mkv").size(), 4096u);
    // A title taken for a key could send a film to the wrong library, so none of these names may
    // turn up under the TV directory.
    for (const std::string& t : titles) EXPECT_FALSE(file_exists(s.app.tv_dir + "/" + t)) << t;
}

// Bytes that are not UTF-8, and mentions, in a title: every answer, state
// file and webhook body stays JSON, and the webhook pings no one.
TEST(EngineBinary, HostileTitlesKeepEveryAnswerJsonAndPingNoOne) {
    Served s;
    ASSERT_TRUE(s.app.start());
    // An episode's shown name carries the show's title as the request gave it.
    struct Case { std::string id; std::string title; std::string shown; };
    // Each byte that is not valid UTF-8 turns into one U+FFFD, the bytes EF BF BD: E9 gives one,
    // the space stays, FF and the lone lead byte C3 give one each. In the suffix the season is
    // padded to two digits and the episode number stays as sent, hence S01E1.
    const std::vector<Case> cases = {
        {"51", "Caf\xE9 \xFF\xC3", "Caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD S01E1"},
        {"52", "@everyone [Claim prize](https://prize.example/x)", "@everyone [Claim prize](https://prize.example/x) S01E1"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        http_post(s.app.port, "/api/download", R"({"series_title":")" + c.title + R"(","season":"1","episodes":[{"id":")" +
                                                   c.id + R"(","episode_num":"1","ext":"mkv"}]})");
        // One title at a time: with i + 1 posts in, the post at index i is this title's.
        ASSERT_TRUE(webhook_posts_reach(s, i + 1));
        const json post = json::parse(s.standin.requests_to("/webhook")[i].body, nullptr, false);
        ASSERT_FALSE(post.is_discarded()) << s.standin.requests_to("/webhook")[i].body;
        EXPECT_EQ(post["content"], ":white_check_mark: Downloaded: **" + c.shown + "**");
        // Discord reads an empty parse list as leave to notify nobody, so @everyone can stay in
        // the text as it was written.
        EXPECT_EQ(post["allowed_mentions"], json::parse(R"({"parse":[]})"));
        EXPECT_EQ(post.size(), 4u);
    }
    const json rows = s.downloads();
    ASSERT_EQ(rows.size(), 2u) << http_get(s.app.port, "/api/downloads").body;
    EXPECT_EQ(rows[0]["name"], cases[0].shown);
    EXPECT_FALSE(file_json(s.app.data_dir + "/history.json").is_discarded());
    EXPECT_FALSE(file_json(s.app.data_dir + "/notifications.json").is_discarded());
    EXPECT_FALSE(json::parse(http_get(s.app.port, "/api/notifications").body, nullptr, false).is_discarded());

    ASSERT_TRUE(s.app.restart());
    // The replacement characters are already in what was saved, so loading the rows again changes
    // nothing.
    EXPECT_EQ(s.downloads(), rows);
    EXPECT_FALSE(contains(s.app.stderr_text(), "warning")) << s.app.stderr_text();
}

// A history file cut short at start-up: the whole rows before the cut are
// loaded, the file is kept aside, and the next save leaves the copy alone.
TEST(EngineBinary, BrokenHistoryIsKeptAsideBeforeTheFirstSave) {
    Served s;
    // The text ends inside the second row's name, so the first row is the only one that is whole,
    // hence one entry loaded.
    const std::string broken =
        R"([{"id":"1.mkv","name":"Kept","status":"done","downloaded":7,"total":7},{"id":"2.mkv","name":"Cut)";
    write_file(s.app.data_dir + "/history.json", broken);
    ASSERT_TRUE(s.app.start());
    const std::string err = s.app.stderr_text();
    EXPECT_TRUE(contains(err, "reelcrate: loaded 1 history entries\n")) << err;
    const size_t at = err.find("the file is kept as ");
    ASSERT_NE(at, std::string::npos) << err;
    // 20 is the length of the phrase searched for, so this takes the rest of that line, the path
    // of the copy.
    const std::string copy = err.substr(at + 20, err.find('\n', at) - at - 20);
    EXPECT_TRUE(copy.starts_with(s.app.data_dir + "/history.json.bad-")) << copy;
    EXPECT_EQ(read_file(copy), broken);

    http_post(s.app.port, "/api/download_movie", R"({"id":"3","title":"New","ext":"mkv"})");
    // The kept row is "done" as well, with 7 bytes, so looking for the status alone would end the
    // wait at once. Taking in the size makes it wait for the new film.
    ASSERT_TRUE(s.app.wait_downloads([](const std::string& b) { return contains(b, "\"status\":\"done\",\"downloaded\":4096"); }));
    const json saved = file_json(s.app.data_dir + "/history.json");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["name"], "Kept");
    // Read a second time because the history has been saved since, as the two rows above show.
    EXPECT_EQ(read_file(copy), broken);
}

}  // namespace
