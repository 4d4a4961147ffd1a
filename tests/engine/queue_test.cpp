// The download table, its history file and the job list.
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine_fixture.h"

namespace engine_test {
namespace {

// Checks the download table, its history file and the list of waiting jobs while the worker thread
// runs beside the test. Tests of the file either load a text written by hand or fill the table,
// save it, empty it and load it again. Tests of the list first give the worker a stream that
// stalls, so that later jobs stay in the list and their order can be read. The list finds a job by
// its row's serial, while the table's operations take an id that several rows may share. After
// each test the fixture cancels the rows and waits for the worker.
std::string history_path() { return std::string(config_get().data_dir) + "/history.json"; }

// Names come in the order readdir gives them, which is not sorted. A directory that cannot be
// opened gives an empty list.
std::vector<std::string> dir_names(const std::string& path) {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Does not empty the table, so call reset_engine first if it holds rows: the expected count is
// that of the whole table. Files that cause a warning cannot go through here, since stderr must
// hold this one line and nothing else.
void load_history(const std::string& text) {
    write_file(history_path(), text);
    testing::internal::CaptureStderr();
    history_load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reelcrate: loaded " + std::to_string(rows().size()) + " history entries\n");
}

TEST_F(EngineTest, HistorySavesEveryRowByteForByte) {
    // An empty table still writes a file, holding an empty array.
    history_save();
    EXPECT_EQ(read_file(history_path()), "[]\n");

    put_row("1.mkv", "done");
    {
        DownloadRecord r = make_row("2.mp4", "error: Timeout was reached");
        copy_field(r.name, "Say \"Hi\"\\ \n\tnow");
        copy_field(r.cover_url, "http://c/x.jpg");
        copy_field(r.url, "http://s/movie/u/p/2.mp4");
        copy_field(r.dest_dir, "/m/Say Hi");
        copy_field(r.library, "movies");
        copy_field(r.rel_dir, "Say Hi");
        copy_field(r.filename, "Say Hi.mp4");
        copy_field(r.etag, "W/\"a1\"");
        copy_field(r.last_modified, "Tue, 01 Dec 2026 10:00:00 GMT");
        r.downloaded = 123;
        r.total = -1;
        // The speed, the movie flag and the cancel flag have no key in the file, so they must not
        // appear in the text below and must read 0 after a load.
        r.speed_bps = 9;
        r.is_movie = 1;
        r.cancel_requested = 1;
        ASSERT_TRUE(dl_put(r));
    }
    history_save();
    // Fields never set are written as empty texts and zeros, not left out, and a total of -1 keeps
    // its sign.
    EXPECT_EQ(read_file(history_path()),
              "[{\"id\":\"1.mkv\",\"name\":\"1.mkv\",\"status\":\"done\",\"cover_url\":\"\",\"url\":\"\","
              "\"dest_dir\":\"\",\"library\":\"\",\"rel_dir\":\"\",\"filename\":\"\",\"downloaded\":0,\"total\":0,"
              "\"etag\":\"\",\"last_modified\":\"\"},"
              "{\"id\":\"2.mp4\",\"name\":\"Say \\\"Hi\\\"\\\\ now\",\"status\":\"error: Timeout was reached\","
              "\"cover_url\":\"http://c/x.jpg\",\"url\":\"http://s/movie/u/p/2.mp4\",\"dest_dir\":\"/m/Say Hi\","
              "\"library\":\"movies\",\"rel_dir\":\"Say Hi\",\"filename\":\"Say Hi.mp4\",\"downloaded\":123,"
              "\"total\":-1,\"etag\":\"W/\\\"a1\\\"\",\"last_modified\":\"Tue, 01 Dec 2026 10:00:00 GMT\"}]\n");
    struct stat st;
    ASSERT_EQ(stat(history_path().c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir_names(config_get().data_dir), std::vector<std::string>{"history.json"});  // no temporary left

    // Read back and saved again: the same bytes, however often; working state is not kept.
    const std::string saved = read_file(history_path());
    for (int round = 0; round < 2; ++round) {
        reset_engine();
        load_history(saved);
        history_save();
        EXPECT_EQ(read_file(history_path()), saved);
    }
    const auto r = row("2.mp4");
    EXPECT_STREQ(r->name, "Say \"Hi\"\\ now");
    EXPECT_STREQ(r->etag, "W/\"a1\"");
    // These three were 9, 1 and 1 in the row that was saved.
    EXPECT_EQ(r->speed_bps, 0);
    EXPECT_EQ(r->is_movie, 0);
    EXPECT_EQ(r->cancel_requested, 0);
}

TEST_F(EngineTest, HistoryLoadRestoresRowsAndEndsLiveOnes) {
    // Longer than the fields: the checks at the end expect 63 bytes of the id and 255 of the name.
    const std::string long_id(70, 'i');
    const std::string long_name(300, 'n');
    // Covers both live states, which must come back as "interrupted" since no job exists for them
    // after a load, and ended states, which must stay as they are. One element lacks a status, and
    // one gives its downloaded count as a quoted text with a space before the number and a letter
    // after it.
    load_history("[{\"id\":\"a\",\"name\":\"A\",\"status\":\"queued\",\"downloaded\":5,\"total\":9},"
                 "{\"id\":\"b\",\"name\":\"B\",\"status\":\"downloading\"},"
                 "{\"id\":\"c\",\"name\":\"C\",\"status\":\"done\",\"url\":\"http://u\",\"dest_dir\":\"/d\","
                 "\"filename\":\"f.mkv\",\"cover_url\":\"http://c\",\"downloaded\":\" -7x\"},"
                 "{\"id\":\"skipped\",\"name\":\"no status\"},"
                 "{\"id\":\"d\",\"name\":\"D\",\"status\":\"error: can't open file\"},"
                 "{\"id\":\"e\",\"name\":\"E\",\"status\":\"cancelled\"},"
                 "{\"id\":\"f\",\"name\":\"F\",\"status\":\"interrupted\"},"
                 "{\"id\":\"" + long_id + "\",\"name\":\"" + long_name + "\",\"status\":\"done\"}]\n");
    struct Want {
        const char* id;
        const char* status;
    };
    const auto got = rows();
    const Want want[] = {{"a", "interrupted"}, {"b", "interrupted"}, {"c", "done"},
                         {"d", "error: can't open file"}, {"e", "cancelled"}, {"f", "interrupted"}};
    // Eight elements were written and the one without a status was skipped. The seventh row, with
    // the long texts, is checked on its own below.
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_STREQ(got[i].id, want[i].id);
        EXPECT_STREQ(got[i].status, want[i].status) << want[i].id;
        EXPECT_EQ(got[i].in_use, 1);
    }
    EXPECT_EQ(got[0].downloaded, 5);
    EXPECT_EQ(got[0].total, 9);
    // Files written before downloads could be resumed have no validators.
    EXPECT_STREQ(got[0].etag, "");
    EXPECT_STREQ(got[0].last_modified, "");
    // Row "b" had neither key: a missing text reads as empty, and the missing number on the next
    // line as 0.
    EXPECT_STREQ(got[1].url, "");
    EXPECT_EQ(got[1].downloaded, 0);
    EXPECT_STREQ(got[2].url, "http://u");
    EXPECT_STREQ(got[2].dest_dir, "/d");
    EXPECT_STREQ(got[2].filename, "f.mkv");
    EXPECT_STREQ(got[2].cover_url, "http://c");
    // From " -7x" the leading space is passed over and reading stops at the x.
    EXPECT_EQ(got[2].downloaded, -7);
    EXPECT_EQ(got[6].id, long_id.substr(0, 63));
    EXPECT_EQ(got[6].name, long_name.substr(0, 255));
}

TEST_F(EngineTest, HistoryLoadLimitsAndMissingFiles) {
    std::string many = "[";
    for (int i = 0; i < 300; ++i)
        many += (i ? "," : "") + std::string("{\"id\":\"") + std::to_string(i) + "\",\"name\":\"n\",\"status\":\"done\"}";
    load_history(many + "]");
    // The first 256 elements are kept, ids 0 to 255, and the other 44 are left out without a
    // warning.
    ASSERT_EQ(rows().size(), 256u);
    EXPECT_STREQ(rows().back().id, "255");

    // No file: empty table and nothing said.
    reset_engine();
    ::unlink(history_path().c_str());
    testing::internal::CaptureStderr();
    history_load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(rows().empty());
    // An empty array, unlike a missing file, does report that 0 entries were loaded.
    load_history("[]\n");
    EXPECT_TRUE(rows().empty());
}

// Each text a row can hold comes back in its own field, whatever the other
// fields hold: a title that spells a key, a key and its value, or JSON.
TEST_F(EngineTest, HistoryFieldsReadBackWhateverTheyHold) {
    // The long texts sit around the 255 bytes a name can hold: 300 letters must be cut, while 253
    // letters and a two-byte character fit exactly.
    const std::vector<std::string> texts = {
        "status", "dest_dir", "url", "filename", "total", "downloaded", "id", "name", "cover_url", "etag",
        "last_modified",
        "\"status\":\"done\"", "x\",\"dest_dir\":\"/tmp/evil", "{\"a\":[1]}", "back\\\\slash\\", "",
        "caf\xC3\xA9 \xE6\x97\xA5", std::string(300, 'n'), std::string(253, 'n') + "\xC3\xA9",
    };
    std::vector<DownloadRecord> want;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The ids are r0, r1 and so on, so rows stay distinct even where their texts are alike.
        DownloadRecord r = make_row(("r" + std::to_string(i)).c_str(), "done");
        const std::string& t = texts[i];
        copy_text(r.name, t);
        copy_text(r.cover_url, t + "c");
        copy_text(r.url, t + "u");
        copy_text(r.dest_dir, "/lib/" + t);
        copy_text(r.filename, t + ".mkv");
        copy_text(r.etag, "\"" + t + "\"");
        copy_text(r.last_modified, t + " GMT");
        // Every third row carries the text in its status too. The "error: " before it marks the
        // row as ended, so the load keeps the status and does not turn it into "interrupted".
        if (i % 3 == 0) copy_text(r.status, "error: " + t);
        r.downloaded = static_cast<int64_t>(i) * 1000;
        // Row 3, for example, has 3000 downloaded and a total of -3, so swapped numbers or a lost
        // sign would show.
        r.total = -static_cast<int64_t>(i);
        ASSERT_TRUE(dl_put(r));
        // Keeps the row as copy_text filled it, already cut to the fields, so the loaded rows are
        // compared with what was held and not with the longer source texts.
        want.push_back(r);
    }
    history_save();
    const std::string saved = read_file(history_path());
    reset_engine();
    load_history(saved);
    const auto got = rows();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_STREQ(got[i].id, want[i].id);
        EXPECT_STREQ(got[i].name, want[i].name);
        EXPECT_STREQ(got[i].status, want[i].status);
        EXPECT_STREQ(got[i].cover_url, want[i].cover_url);
        EXPECT_STREQ(got[i].url, want[i].url);
        EXPECT_STREQ(got[i].dest_dir, want[i].dest_dir);
        EXPECT_STREQ(got[i].filename, want[i].filename);
        EXPECT_EQ(got[i].downloaded, want[i].downloaded);
        EXPECT_EQ(got[i].total, want[i].total);
        EXPECT_STREQ(got[i].etag, want[i].etag);
        EXPECT_STREQ(got[i].last_modified, want[i].last_modified);
    }
    // Saving what was just loaded must give the same bytes, so nothing is escaped twice.
    history_save();
    EXPECT_EQ(read_file(history_path()), saved);
}

// Only the copies set aside, not the history file itself. They are sorted because the directory
// gives no fixed order.
std::vector<std::string> kept_copies(const std::string& dir, const std::string& base) {
    std::vector<std::string> out;
    for (const std::string& n : dir_names(dir))
        if (n.rfind(base + ".bad-", 0) == 0) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

// A file that is not valid JSON: the rows before the fault load, a warning
// names the copy, and the copy holds the file as it was after saves replace it.
TEST_F(EngineTest, BrokenStateFilesAreKeptAsideAndReadUpToTheFault) {
    struct Case { std::string name; std::string text; size_t rows; };
    // Left without its closing bracket, so that each case can continue it in its own way.
    const std::string good = R"([{"id":"1.mkv","name":"One","status":"done"},{"id":"2.mkv","name":"Two","status":"done"})";
    // The two whole rows survive in the first three cases, including the one where the array
    // itself is complete and the fault follows it. A raw tab inside a string is not valid JSON, so
    // the third row is lost there. An object in place of an array gives no rows even though its
    // keys are those of a row, and an empty file counts as broken too.
    const std::vector<Case> cases = {
        {"cut off", good + R"(,{"id":"3.mkv","name":"Thr)", 2},
        {"garbage after the array", good + "]\n]junk", 2},
        {"a raw control byte in a row", good + ",{\"id\":\"3.mkv\",\"name\":\"a\tb\",\"status\":\"done\"}]", 2},
        {"not an array", R"({"id":"1.mkv","name":"One","status":"done"})", 0},
        {"not JSON", "not json", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine();
        // Copies from the case before must go, or the count of one below would fail.
        for (const std::string& n : kept_copies(data, "history.json")) ::unlink((data + "/" + n).c_str());
        write_file(history_path(), c.text);
        // load_history would not do here, because the warning comes before the line with the
        // count.
        testing::internal::CaptureStderr();
        history_load();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rows().size(), c.rows);
        const auto copies = kept_copies(data, "history.json");
        ASSERT_EQ(copies.size(), 1u);
        const std::string copy = data + "/" + copies[0];
        EXPECT_EQ(read_file(copy), c.text);
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Only the start and the end of the message are fixed; the reason in the parentheses may
        // vary.
        EXPECT_EQ(err.rfind("reelcrate: warning: " + history_path() + " is not valid JSON (", 0), 0u) << err;
        EXPECT_TRUE(err.ends_with("; only the entries before the fault are loaded; the file is kept as " + copy +
                                  "\nreelcrate: loaded " + std::to_string(c.rows) + " history entries\n"))
            << err;
        // This replaces history.json with the rows that were loaded, after which the copy is the
        // only place that still holds the broken text.
        history_save();
        EXPECT_EQ(read_file(copy), c.text);
    }

    // A name already taken (an earlier copy in the same second) is not replaced.
    reset_engine();
    for (const std::string& n : kept_copies(data, "history.json")) ::unlink((data + "/" + n).c_str());
    const long now = static_cast<long>(std::time(nullptr));
    // The name carries the second of the load, which may be later than the one read here. Taking
    // five seconds in a row makes sure that the name is in use whichever of them it is.
    for (long t = now; t < now + 5; ++t) write_file(history_path() + ".bad-" + std::to_string(t), "earlier");
    write_file(history_path(), "[{");
    testing::internal::CaptureStderr();
    history_load();
    testing::internal::GetCapturedStderr();
    const auto copies = kept_copies(data, "history.json");
    // The five made above and one new.
    ASSERT_EQ(copies.size(), 6u);
    int fresh = 0;
    for (const std::string& n : copies) {
        if (read_file(data + "/" + n) == "earlier") continue;
        ++fresh;
        // The new copy got "-2" after its second instead of replacing the earlier file.
        EXPECT_TRUE(n.ends_with("-2")) << n;
        EXPECT_EQ(read_file(data + "/" + n), "[{");
    }
    EXPECT_EQ(fresh, 1);
}

TEST_F(EngineTest, QueueingSkipsFilesOnDiskAndLiveIds) {
    standin.set_stream("1.mkv", stalled(5000));  // live while the duplicates arrive
    const std::string rel = "S/Season 01", dest = tv + "/" + rel;
    write_file(dest + "/have.mkv", "x");
    // An empty file does not count as already downloaded, so the jobs for it below are accepted.
    write_file(dest + "/empty.mkv", "");

    // A file on disk that has content ends the request at once: no row, no save and no job.
    queue_download(config_get(), "0.mkv", "have.mkv", rel.c_str(), "Have", 0, nullptr);
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(file_exists(history_path()));
    EXPECT_TRUE(list_empty());

    const std::string long_title(300, 't');
    queue_download(config_get(), "1.mkv", "empty.mkv", rel.c_str(), long_title.c_str(), 0, nullptr);
    // Sent while the first is still waiting or just taken, and again further down once it is
    // downloading. Both must be dropped, as an id may have only one live row.
    queue_download(config_get(), "1.mkv", "empty.mkv", rel.c_str(), "again", 0, nullptr);
    ASSERT_TRUE(wait_until([] { return status_of("1.mkv") == "downloading"; }));
    queue_download(config_get(), "1.mkv", "empty.mkv", rel.c_str(), "and again", 0, nullptr);
    const auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    // The title is the first one, cut to 255 bytes, so the later calls did not overwrite it
    // either.
    EXPECT_EQ(got[0].name, long_title.substr(0, 255));
    EXPECT_EQ(queue_remove(row("1.mkv")->serial), 0);  // nothing of it waits in the list
    // A second request would mean that a duplicate reached the worker.
    EXPECT_TRUE(wait_until([&] { return stream_requests("1.mkv").size() == 1; }));

    // The file asked for, not the job's cut copy of its name: a name cut to 255 bytes is another file.
    const std::string long_name(260, 'f');
    // This file bears the name as the job would hold it. If the check on disk used that cut name,
    // it would find the file and refuse the download, and no row would appear.
    write_file(dest + "/" + long_name.substr(0, 255), "x");
    queue_download(config_get(), "2.mkv", long_name.c_str(), rel.c_str(), "Long", 0, nullptr);
    EXPECT_TRUE(row("2.mkv"));
}

TEST_F(EngineTest, FullTableMakesRoomFromTheOldestEndedRow) {
    // put_row makes no job, so the worker never touches these rows and their states hold for the
    // whole test.
    put_row("live-0", "queued");
    put_row("odd-1", "paused");  // a text from an edited file: no clear removes it, so neither does this
    put_row("done-2", "done");
    put_row("err-3", "error: x");
    while (rows().size() < kMaxDownloads) put_row(("r" + std::to_string(rows().size())).c_str(), "cancelled");

    queue_download(config_get(), "new.mp4", "n.mp4", "N", "N", 1, nullptr);
    auto got = rows();
    // The table stays at its limit of 256. The third row, "done-2", was the oldest ended one and
    // is gone, so those after it moved up by one: "err-3" from 3 to 2, "r255" from 255 to 254, and
    // the new row took the last place.
    ASSERT_EQ(got.size(), static_cast<size_t>(kMaxDownloads));
    EXPECT_STREQ(got[0].id, "live-0");
    EXPECT_STREQ(got[1].id, "odd-1");
    EXPECT_STREQ(got[2].id, "err-3");
    EXPECT_STREQ(got[3].id, "r4");
    EXPECT_STREQ(got[254].id, "r255");
    EXPECT_STREQ(got[255].id, "new.mp4");
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("new.mp4"), "done");
}

TEST_F(EngineTest, FullTableOfLiveRowsRefusesTheJob) {
    // Keeps the worker on this job, so its row stays live and later jobs would stay in the list.
    standin.set_stream("busy.mp4", stalled(5000));
    queue_download(config_get(), "busy.mp4", "b.mp4", "B", "B", 1, nullptr);
    while (rows().size() < kMaxDownloads) put_row(("q" + std::to_string(rows().size())).c_str(), "queued");

    // One row is downloading and 255 are queued. None has ended, so there is none to drop for the
    // new one.
    EXPECT_EQ(queue_download(config_get(), "late.mp4", "l.mp4", "L", "L", 1, nullptr), Queued::kFull);
    EXPECT_EQ(rows().size(), static_cast<size_t>(kMaxDownloads));
    EXPECT_FALSE(row("late.mp4"));
    // The worker is busy, so a queued job would still wait.
    const auto waiting = queue_waiting_ids();
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), "late.mp4"), 0);
}

TEST_F(EngineTest, JobListKeepsHeadAndTail) {
    standin.set_stream("busy.mp4", stalled(5000));
    queue_download(config_get(), "busy.mp4", "b.mp4", "B", "B", 1, nullptr);
    // Once the worker has taken the first job the list is empty, and from here on it holds only
    // what this test puts in.
    ASSERT_TRUE(wait_until(list_empty));

    // An append after each removal shows that the tail was kept right. The
    // jobs carry serials no row has, so that they end without a trace.
    auto serial = [](const char* id) { return ~uint64_t{0} - static_cast<unsigned char>(id[0]); };
    auto append = [&](const char* id) {
        auto job = std::make_unique<DownloadJob>();
        copy_field(job->id, id);
        job->row = serial(id);
        queue_append(std::move(job));
    };
    // The list looks a job up by serial; the id only serves to read the order back.
    auto remove = [&](const char* id) { return queue_remove(serial(id)); };
    for (const char* id : {"x", "y", "z"}) append(id);
    using V = std::vector<std::string>;
    EXPECT_EQ(queue_waiting_ids(), (V{"x", "y", "z"}));
    // From the middle: both neighbours must be joined.
    EXPECT_EQ(remove("y"), 1);
    EXPECT_EQ(queue_waiting_ids(), (V{"x", "z"}));
    // The tail itself goes, so the append that follows must land behind "x".
    EXPECT_EQ(remove("z"), 1);
    append("t");
    EXPECT_EQ(queue_waiting_ids(), (V{"x", "t"}));
    EXPECT_EQ(remove("t"), 1);
    EXPECT_EQ(queue_waiting_ids(), (V{"x"}));
    // Already taken out above; the answer is 0 and the list keeps "x".
    EXPECT_EQ(remove("z"), 0);
    // Removing the only job must clear head and tail alike, or the next append would be lost.
    EXPECT_EQ(remove("x"), 1);
    EXPECT_EQ(queue_waiting_ids(), V{});
    append("w");
    EXPECT_EQ(queue_waiting_ids(), (V{"w"}));

    // Moving the tail to the head leaves the one before it as the tail.
    for (const char* id : {"a", "b"}) append(id);
    // The list was w, a, b and becomes b, w, a. The append of "c" then shows that "a" is the new
    // tail.
    EXPECT_EQ(queue_to_head(serial("b")), 1);
    EXPECT_EQ(queue_to_head(serial("b")), 1);  // at the head already
    // No job has this serial, so nothing moves.
    EXPECT_EQ(queue_to_head(serial("q")), 0);
    append("c");
    EXPECT_EQ(queue_waiting_ids(), (V{"b", "w", "a", "c"}));
    // Each must be found once, which also empties the list for the next part.
    for (const char* id : {"b", "w", "a", "c"}) EXPECT_EQ(remove(id), 1);
    // The only job moved to the head stays the tail too.
    append("s");
    EXPECT_EQ(queue_to_head(serial("s")), 1);
    // If moving the only job had broken the tail, "u" would not follow "s".
    append("u");
    EXPECT_EQ(queue_waiting_ids(), (V{"s", "u"}));
    for (const char* id : {"s", "u"}) EXPECT_EQ(remove(id), 1);
}

// Ids in table order, to compare with the order of the list.
std::vector<std::string> table_ids() {
    std::vector<std::string> out;
    for (const DownloadRecord& r : rows()) out.emplace_back(r.id);
    return out;
}

TEST_F(EngineTest, MoveToTopAndUnqueueChangeWhatRunsNext) {
    using V = std::vector<std::string>;
    put_row("old.mp4", "done");
    // Far longer than the test needs: the job ends when it is cancelled near the end, not when its
    // first byte arrives.
    standin.set_stream("busy.mp4", stalled(60000));
    queue_download(config_get(), "busy.mp4", "b.mp4", "B", "B", 1, nullptr);
    // The row says "downloading" as the worker takes the job, before its
    // request leaves: wait for the request, or the cancel below may come first.
    ASSERT_TRUE(wait_until([this] { return !standin.requests_to("/movie/").empty(); }));
    for (const char* id : {"a.mp4", "b.mp4", "c.mp4"})
        queue_download(config_get(), id, id, id, id, 1, nullptr);

    // The last of three waiting jobs goes to the front and the other two keep their order.
    EXPECT_EQ(dl_move_to_top("c.mp4"), QueueOp::kYes);
    EXPECT_EQ(queue_waiting_ids(), (V{"c.mp4", "a.mp4", "b.mp4"}));
    // The table shows the waiting rows in the order they run, after the rest.
    EXPECT_EQ(table_ids(), (V{"old.mp4", "busy.mp4", "c.mp4", "a.mp4", "b.mp4"}));
    // Moving the job that is already first succeeds and changes nothing.
    EXPECT_EQ(dl_move_to_top("c.mp4"), QueueOp::kYes);
    EXPECT_EQ(table_ids(), (V{"old.mp4", "busy.mp4", "c.mp4", "a.mp4", "b.mp4"}));
    EXPECT_EQ(dl_move_to_top("b.mp4"), QueueOp::kYes);
    EXPECT_EQ(queue_waiting_ids(), (V{"b.mp4", "c.mp4", "a.mp4"}));

    // Leaves the list and the table together, and no "cancelled" row stays behind.
    EXPECT_EQ(dl_unqueue("c.mp4"), QueueOp::kYes);
    EXPECT_EQ(queue_waiting_ids(), (V{"b.mp4", "a.mp4"}));
    EXPECT_EQ(table_ids(), (V{"old.mp4", "busy.mp4", "b.mp4", "a.mp4"}));
    // There is no explicit save here, so the operations must have written the file. It lists the
    // rows in the new order, "b.mp4" before "a.mp4".
    const std::string history = read_file(history_path());
    EXPECT_EQ(history.find("c.mp4"), std::string::npos);
    EXPECT_NE(history.find("\"id\":\"b.mp4\""), std::string::npos);
    EXPECT_LT(history.find("\"id\":\"b.mp4\""), history.find("\"id\":\"a.mp4\""));

    struct Case {
        const char* id;
        QueueOp want;
    };
    // A job the worker has taken and a row that has ended both exist but do not wait, so they
    // answer kNotQueued. The unqueued id and the empty one have no row at all.
    for (const Case& c : {Case{"busy.mp4", QueueOp::kNotQueued}, Case{"old.mp4", QueueOp::kNotQueued},
                          Case{"c.mp4", QueueOp::kNoRow}, Case{"", QueueOp::kNoRow}}) {
        EXPECT_EQ(dl_move_to_top(c.id), c.want) << c.id;
        EXPECT_EQ(dl_unqueue(c.id), c.want) << c.id;
    }
    // None of the refused calls changed the table.
    EXPECT_EQ(table_ids(), (V{"old.mp4", "busy.mp4", "b.mp4", "a.mp4"}));

    // Ends the stalled download so that the worker goes on to the waiting jobs.
    cancel("busy.mp4");
    ASSERT_TRUE(drain());
    std::vector<std::string> order;
    for (const RecordedRequest& r : standin.requests_to("/movie/")) order.push_back(r.path.substr(r.path.rfind('/') + 1));
    // What the provider was asked for proves the order of the runs: "b.mp4" came before "a.mp4"
    // although it was queued later, and "c.mp4" was never requested.
    EXPECT_EQ(order, (V{"busy.mp4", "b.mp4", "a.mp4"}));
}

TEST_F(EngineTest, RetryOfOneRowAnswersForEachKindOfRow) {
    // The worker stays on this job, so the retried ones remain in the list to be counted.
    standin.set_stream("busy.mp4", stalled(60000));
    queue_download(config_get(), "busy.mp4", "b.mp4", "B", "B", 1, nullptr);
    ASSERT_TRUE(wait_until([] { return status_of("busy.mp4") == "downloading"; }));
    put_row("q.mp4", "queued");
    put_row("d.mp4", "done");
    put_row("x.mp4", "paused");  // a text from an edited file
    // These stand before the rows to be retried and have the same ids. If dl_retry took the older
    // row, it would answer kDone.
    for (const char* id : {"e.mp4", "c.mp4", "i.mp4"}) put_row(id, "done");  // older twins
    put_row("e.mp4", "error: Timeout was reached");
    put_row("c.mp4", "cancelled", 1);
    put_row("i.mp4", "interrupted");
    put_row("last.mp4", "done");
    // Builds the new job from what the row still holds: its URL, directory and file name.
    auto make = [](const DownloadRecord& r) { return job_for(0, r.id, r.url, r.dest_dir, r.filename); };
    struct Case {
        const char* id;
        Retry want;
    };
    // Queued and downloading rows are both live. The unknown state "paused" gets the same answer
    // as "done". The second retry of "i.mp4" finds the row the first one queued, so the order of
    // the cases matters.
    const Case cases[] = {
        {"busy.mp4", Retry::kLive}, {"q.mp4", Retry::kLive}, {"d.mp4", Retry::kDone}, {"x.mp4", Retry::kDone},
        {"nope", Retry::kNoRow},   {"e.mp4", Retry::kYes},  {"c.mp4", Retry::kYes}, {"i.mp4", Retry::kYes},
        {"i.mp4", Retry::kLive},
    };
    for (const Case& c : cases) EXPECT_EQ(dl_retry(c.id, make), c.want) << c.id;
    // Each retried row is queued again at the end of the table, in the order retried, its cancel flag cleared.
    const auto got = rows();
    // Four rows, three twins, three retried ones and the last: a retry moves the row and adds
    // none.
    ASSERT_EQ(got.size(), 11u);
    const char* tail[] = {"e.mp4", "c.mp4", "i.mp4"};
    // The seven rows before them stay, "last.mp4" moves up to index 7, and the retried ones take 8
    // to 10.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(got[8 + i].id, tail[i]);
        EXPECT_STREQ(got[8 + i].status, "queued");
        EXPECT_EQ(got[8 + i].cancel_requested, 0);
    }
    EXPECT_STREQ(got[7].id, "last.mp4");
    EXPECT_EQ(queue_waiting_ids(), (std::vector<std::string>{"e.mp4", "c.mp4", "i.mp4"}));
}

// For "a" the queued row in the middle wins over the newer cancelled one, because a live row comes
// first. For "b" none is live, so the newer of the two is taken.
TEST_F(EngineTest, RowFoundForAnIdPrefersTheNewestLiveOne) {
    put_row("a", "done");
    put_row("a", "queued");
    put_row("a", "cancelled");
    put_row("b", "done");
    put_row("b", "error: x");
    EXPECT_EQ(status_of("a"), "queued");
    EXPECT_EQ(status_of("b"), "error: x");
    // An id without a row gives an empty optional.
    EXPECT_FALSE(row("c"));
}

}  // namespace
}  // namespace engine_test
