// Resuming: a retried row asks for the rest of its partial file and takes
// only the rest of the same file; what is kept of partial files, and what
// the clears and the start-up's clean remove.
#include <sys/stat.h>

#include <cstring>

#include "engine_fixture.h"

namespace engine_test {
namespace {

constexpr int64_t kSize = 200000;
constexpr int64_t kCut = 120000;  // where the first attempt's link drops
const char kEtag[] = "\"v1\"";
const char kDate[] = "Tue, 01 Dec 2026 10:00:00 GMT";

// The bytes of a generated file.
std::string generated(int64_t size, unsigned char salt = 0) {
    std::string out(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<char>(StandinProvider::stream_byte(i, salt));
    return out;
}

StreamSpec file_of(int64_t size, const std::string& etag, const std::string& date, unsigned char salt = 0) {
    StreamSpec s;
    s.size = size;
    s.etag = etag;
    s.last_modified = date;
    s.salt = salt;
    return s;
}

std::unique_ptr<DownloadJob> same_job(const DownloadRecord& r) { return job_for(0, r.id, r.url, r.dest_dir, r.filename); }

class Resume : public EngineTest {
protected:
    std::string dest = mov + "/Film";
    std::string final_path = dest + "/Film.mp4";
    std::string partial = final_path + ".part";

    // A first attempt of the film whose link drops after cut bytes: a failed
    // row that keeps what it received.
    void cut_off(const char* id, StreamSpec first, int64_t cut = kCut) {
        first.drop_after = cut;
        standin.set_stream(id, first);
        ASSERT_EQ(queue_download(config_get(), id, "Film.mp4", "Film", "Film", 1, nullptr), Queued::kYes);
        ASSERT_TRUE(drain());
        ASSERT_EQ(status_of(id), std::string("error: ") + curl_easy_strerror(CURLE_PARTIAL_FILE));
        ASSERT_EQ(file_size(partial), cut);
    }
    // The Range and If-Range headers of the film's requests since the last clear.
    std::vector<std::pair<std::string, std::string>> asked(const char* id) const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const RecordedRequest& r : stream_requests(id)) out.emplace_back(r.header("Range"), r.header("If-Range"));
        return out;
    }
    // An ended row of the film, as the history would bring it back.
    DownloadRecord film_row(const char* id, const char* status) const {
        DownloadRecord r = make_row(id, status);
        copy_field(r.url, standin.base_url() + "/movie/u/p/" + id);
        copy_field(r.dest_dir, dest);
        copy_field(r.filename, "Film.mp4");
        r.total = kSize;
        copy_field(r.etag, kEtag);
        return r;
    }
};

// Two titles that reduce to one file name share its partial file: the row
// that ran last owns it. A retry of the other, whose file has the same size
// and no validators (nothing in the answer tells the two apart), starts from
// zero instead of continuing the other title's bytes: retried after the
// other title was cut off, and retried first but waiting in the queue while
// the other title runs and is cut off.
TEST_F(Resume, APartialFileTakenOverByAnotherTitleIsNotContinued) {
    const StreamSpec a = file_of(kSize, "", "", 1);
    StreamSpec b = file_of(kSize, "", "", 2);
    auto a_whole_from_zero = [&] {
        ASSERT_TRUE(drain());
        EXPECT_EQ(status_of("a.mp4"), "done");
        using Asked = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(asked("a.mp4"), (Asked{{"", ""}}));
        EXPECT_TRUE(read_file(final_path) == generated(kSize, 1)) << "file of " << file_size(final_path) << " bytes";
    };
    {
        SCOPED_TRACE("retried after the other title");
        cut_off("a.mp4", a);
        cut_off("b.mp4", b, kCut + 1000);
        standin.clear_requests();
        standin.set_stream("a.mp4", a);
        ASSERT_EQ(dl_retry("a.mp4", same_job), Retry::kYes);
        a_whole_from_zero();
    }
    {
        SCOPED_TRACE("waiting while the other title runs");
        reset_engine();
        ::unlink(final_path.c_str());
        cut_off("a.mp4", a);
        StreamSpec slow = file_of(4096, "", "", 3);
        slow.delay_ms = 1500;
        standin.set_stream("c.mp4", slow);
        ASSERT_EQ(queue_download(config_get(), "c.mp4", "Other.mp4", "Other", "Other", 1, nullptr), Queued::kYes);
        ASSERT_TRUE(wait_until([] { return status_of("c.mp4") == "downloading"; }));
        standin.set_stream("a.mp4", a);
        ASSERT_EQ(dl_retry("a.mp4", same_job), Retry::kYes);
        b.drop_after = kCut + 1000;
        standin.set_stream("b.mp4", b);
        ASSERT_EQ(queue_download(config_get(), "b.mp4", "Film.mp4", "Film", "Film", 1, nullptr), Queued::kYes);
        ASSERT_EQ(dl_move_to_top("b.mp4"), QueueOp::kYes);
        standin.clear_requests();
        a_whole_from_zero();
    }
}

TEST_F(Resume, RetryTakesOnlyTheRestOfTheSameFile) {
    using Asked = std::vector<std::pair<std::string, std::string>>;
    const std::string rest = "bytes=" + std::to_string(kCut) + "-";
    struct Case {
        const char* name;
        StreamSpec first;   // the file at the first attempt
        StreamSpec second;  // the file as the server has it at the retry
        Asked want;         // (Range, If-Range) of the retry's requests
        bool asked_again = false;  // queued again from a page instead of retried
        bool slash_root = false;   // the movie library set as "ROOT/"
    };
    const StreamSpec file = file_of(kSize, kEtag, kDate);
    StreamSpec refuses = file;
    refuses.ranges = false;
    StreamSpec changed = file_of(150000, "\"v2\"", kDate, 9);
    StreamSpec deaf_longer = file_of(250000, "\"v2\"", kDate, 9);
    deaf_longer.if_range = false;
    StreamSpec deaf_same_size = file_of(kSize, "\"v2\"", kDate, 9);
    deaf_same_size.if_range = false;
    StreamSpec deaf_shorter = file_of(100000, "\"v2\"", kDate, 9);
    deaf_shorter.if_range = false;
    StreamSpec deaf_redated = file_of(kSize, "", "Wed, 02 Dec 2026 10:00:00 GMT", 9);
    deaf_redated.if_range = false;
    StreamSpec unlimited = file;
    unlimited.send_length = false;
    const Case cases[] = {
        {"ranges served", file, file, {{rest, kEtag}}},
        {"asked for again", file, file, {{rest, kEtag}}, true},
        {"asked for again, the library root ending in a slash", file, file, {{rest, kEtag}}, true, true},
        {"ranges refused: a whole file", file, refuses, {{rest, kEtag}}},
        {"changed: If-Range sends the new file", file, changed, {{rest, kEtag}}},
        {"changed, If-Range ignored: another total", file, deaf_longer, {{rest, kEtag}, {"", ""}}},
        {"changed, If-Range ignored: another ETag", file, deaf_same_size, {{rest, kEtag}, {"", ""}}},
        {"changed, If-Range ignored: shorter than the part (416)", file, deaf_shorter, {{rest, kEtag}, {"", ""}}},
        {"Last-Modified only, changed", file_of(kSize, "", kDate), deaf_redated, {{rest, kDate}, {"", ""}}},
        {"weak ETag: Last-Modified for If-Range", file_of(kSize, "W/\"w1\"", kDate),
         file_of(kSize, "W/\"w1\"", kDate), {{rest, kDate}}},
        {"no validators: the total alone", file_of(kSize, "", ""), file_of(kSize, "", ""), {{rest, ""}}},
        {"no length at first: nothing to check against", unlimited, file, {{"", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine();
        ::unlink(final_path.c_str());
        const Config before = config_get();
        if (c.slash_root) {
            Config slashed = before;
            copy_field(slashed.dl_dir_mov, mov + "/");
            config_put(slashed);
        }
        const std::string id = std::to_string(&c - cases) + ".mp4";
        cut_off(id.c_str(), c.first);
        standin.clear_requests();
        standin.set_stream(id, c.second);
        if (c.asked_again) {
            EXPECT_EQ(queue_download(config_get(), id.c_str(), "Film.mp4", "Film", "Film", 1, nullptr), Queued::kYes);
        } else {
            EXPECT_EQ(dl_retry(id.c_str(), same_job), Retry::kYes);
        }
        ASSERT_TRUE(drain());
        EXPECT_EQ(status_of(id.c_str()), "done");
        EXPECT_EQ(asked(id.c_str()), c.want);
        // Never a mix of two files, nor the resumed bytes twice.
        EXPECT_TRUE(read_file(final_path) == generated(c.second.size, c.second.salt))
            << "file of " << file_size(final_path) << " bytes";
        EXPECT_FALSE(file_exists(partial));
        const auto r = row(id.c_str());
        EXPECT_EQ(r->downloaded, c.second.size);
        EXPECT_EQ(r->total, c.second.send_length ? c.second.size : 0);
        config_put(before);
    }
}

TEST_F(Resume, OnlyExactlyTheRestMakesAResumedFileWhole) {
    using Asked = std::vector<std::pair<std::string, std::string>>;
    const std::string rest = "bytes=" + std::to_string(kCut) + "-";
    const Asked refused = {{rest, kEtag}, {"", ""}};  // and then the whole file
    const StreamSpec file = file_of(kSize, kEtag, kDate);
    auto answering = [&](void (*change)(StreamSpec&)) {
        StreamSpec s = file;
        change(s);
        return s;
    };
    auto short_by = [](int64_t have) {
        return "error: resumed file is " + std::to_string(have) + " bytes, expected " + std::to_string(kSize);
    };
    struct Case {
        const char* name;
        StreamSpec second;
        Asked want;
        std::string want_status;
        int64_t want_part;  // bytes kept for a retry; -1: none
    };
    const Case cases[] = {
        // Refused at its headers, before the partial file is touched.
        {"206 whose length is more than the rest", answering([](StreamSpec& s) { s.range_extra = 100; }), refused,
         "done", -1},
        {"206 announcing the largest length there is",
         answering([](StreamSpec& s) { s.range_length = INT64_MAX; }), refused, "done", -1},
        {"304 to the range", answering([](StreamSpec& s) { s.range_status = 304; }), refused, "done", -1},
        {"204 to the range", answering([](StreamSpec& s) { s.range_status = 204; }), refused, "done", -1},
        // Taken, but the body was not the rest: kept, never done.
        {"206 chunked, half the rest", answering([](StreamSpec& s) {
             s.send_length = false;
             s.range_extra = -(kSize - kCut) / 2;
         }),
         {{rest, kEtag}}, short_by(160000), 160000},
        {"206 chunked, longer than the rest", answering([](StreamSpec& s) {
             s.send_length = false;
             s.range_extra = 100;
         }),
         {{rest, kEtag}}, short_by(kSize + 100), kSize + 100},
        {"206 without a length, closed early", answering([](StreamSpec& s) {
             s.range_close = true;
             s.range_extra = -(kSize - kCut) / 2;
         }),
         {{rest, kEtag}}, short_by(160000), 160000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine();
        ::unlink(final_path.c_str());
        ::unlink(partial.c_str());
        const std::string id = "x" + std::to_string(&c - cases) + ".mp4";
        cut_off(id.c_str(), file);
        standin.clear_requests();
        standin.set_stream(id, c.second);
        EXPECT_EQ(dl_retry(id.c_str(), same_job), Retry::kYes);
        ASSERT_TRUE(drain());
        EXPECT_EQ(status_of(id.c_str()), c.want_status);
        EXPECT_EQ(asked(id.c_str()), c.want);
        if (c.want_part < 0) {
            EXPECT_TRUE(read_file(final_path) == generated(kSize)) << "file of " << file_size(final_path) << " bytes";
            EXPECT_FALSE(file_exists(partial));
        } else {
            EXPECT_FALSE(file_exists(final_path));
            EXPECT_EQ(file_size(partial), c.want_part);
            EXPECT_TRUE(read_file(partial).substr(0, kCut) == generated(kCut));
        }
    }
}

TEST_F(Resume, FiguresOfAResumedTransferCountTheKeptBytesOnce) {
    constexpr int64_t kWhole = 1000000, kHave = 900000;
    // The rest in about 2 s, held back by the server or by the speed cap.
    // The cap's pacer counts what arrives only: counting the kept bytes too
    // it would hold the rest back for 18 s, past the wait below.
    struct Case {
        const char* name;
        int64_t server_bps;
        int64_t cap_bps;
    };
    const Case cases[] = {{"slow server", 50000, 0}, {"speed cap", 0, 50000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine();
        ::unlink(final_path.c_str());
        edit_config([](Config& cfg) { cfg.max_recv_speed = 0; });
        cut_off("f.mp4", file_of(kWhole, kEtag, kDate), kHave);
        StreamSpec rest = file_of(kWhole, kEtag, kDate);
        rest.rate_bps = c.server_bps;
        standin.set_stream("f.mp4", rest);
        edit_config([&](Config& cfg) { cfg.max_recv_speed = c.cap_bps; });
        ASSERT_EQ(dl_retry("f.mp4", same_job), Retry::kYes);
        int64_t least = kWhole;
        float fastest = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto r = row("f.mp4");
                if (std::strcmp(r->status, "downloading") == 0 && r->total > 0) {
                    least = std::min(least, r->downloaded);
                    fastest = std::max(fastest, r->speed_bps);
                    EXPECT_EQ(r->total, kWhole);
                }
                return std::strcmp(r->status, "done") == 0;
            },
            10000));
        EXPECT_GE(least, kHave);
        // The kept bytes counted as arrived would show a speed of about a megabyte a second.
        EXPECT_GT(fastest, 0);
        EXPECT_LT(fastest, 150000);
        EXPECT_EQ(row("f.mp4")->downloaded, kWhole);
        EXPECT_TRUE(read_file(final_path) == generated(kWhole));
    }
}

TEST_F(Resume, AResumeNeverWritesThroughALink) {
    const std::string outside = dir.sub("outside/mine.mp4");
    write_file(outside, std::string(kCut, 'm'));
    struct Case {
        const char* name;
        int (*plant)(const char* target, const char* at);  // makes the partial file
        std::string want_status;
        size_t want_requests;
    };
    const Case cases[] = {
        {"hard link", [](const char* t, const char* at) { return ::link(t, at); }, "done", 1},
        {"symbolic link", [](const char* t, const char* at) { return ::symlink(t, at); },
         "error: symbolic link in the way: " + partial, 0},
        {"fifo", [](const char*, const char* at) { return ::mkfifo(at, 0600); },
         "error: can't create " + partial + ": File exists", 0},
    };
    standin.set_default_stream(file_of(kSize, kEtag, kDate));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine();
        standin.clear_requests();
        ::unlink(final_path.c_str());
        ::unlink(partial.c_str());
        ::mkdir(mov.c_str(), 0755);
        ::mkdir(dest.c_str(), 0755);
        ASSERT_EQ(c.plant(outside.c_str(), partial.c_str()), 0);
        ASSERT_NE(dl_put(film_row("1.mp4", "interrupted")), 0u);
        ASSERT_EQ(dl_retry("1.mp4", same_job), Retry::kYes);
        ASSERT_TRUE(drain());
        EXPECT_EQ(status_of("1.mp4"), c.want_status);
        EXPECT_EQ(asked("1.mp4").size(), c.want_requests);
        if (c.want_requests) {
            EXPECT_EQ(asked("1.mp4")[0].first, "");  // from the first byte
            EXPECT_TRUE(read_file(final_path) == generated(kSize));
        }
        EXPECT_EQ(read_file(outside), std::string(kCut, 'm'));
    }
}

TEST_F(Resume, WhatIsKeptOfPartialFilesAndWhatTheClearsRemove) {
    const std::string outside = dir.sub("outside/mine.part");
    write_file(outside, "mine");
    // Each row names its own film directory's partial file.
    struct Planted {
        const char* id;
        const char* status;
        const char* dir;
        bool link = false;
    };
    const Planted planted[] = {
        {"c.mp4", "cancelled", "C"},
        {"e.mp4", "error: Timeout was reached", "Twin"},
        {"i.mp4", "interrupted", "Twin"},  // the same file as the failed row
        {"l.mp4", "interrupted", "Linked", true},
        {"d.mp4", "done", "Done"},
    };
    for (const Planted& p : planted) {
        DownloadRecord r = film_row(p.id, p.status);
        copy_field(r.dest_dir, mov + "/" + p.dir);
        copy_field(r.filename, std::string(p.dir) + ".mp4");
        ASSERT_NE(dl_put(r), 0u);
        const std::string part = mov + "/" + p.dir + "/" + p.dir + ".mp4.part";
        if (p.link) {
            write_file(mov + "/" + p.dir + "/keep", "");
            ASSERT_EQ(::symlink(outside.c_str(), part.c_str()), 0);
        } else {
            write_file(part, "part");
        }
    }
    write_file(mov + "/Stray/Stray.mp4.part", "nobody's");
    auto exists = [&](const char* d) {
        struct stat st;
        return ::lstat((mov + "/" + d + "/" + d + ".mp4.part").c_str(), &st) == 0;
    };

    // The start-up keeps what a failed, cancelled or interrupted row can resume.
    clean_partials(PartialClean::kUnnamed);
    for (const char* d : {"C", "Twin", "Linked"}) EXPECT_TRUE(exists(d)) << d;
    for (const char* d : {"Done", "Stray"}) EXPECT_FALSE(exists(d)) << d;

    // A clear removes the partial files only its dropped rows named: not the
    // twin's that a kept row still names, and never through a link.
    dl_clear(DlClear::kFailed);
    EXPECT_TRUE(exists("Twin"));
    dl_clear(DlClear::kCancelledOrInterrupted);
    for (const char* d : {"C", "Twin"}) EXPECT_FALSE(exists(d)) << d;
    EXPECT_TRUE(exists("Linked"));  // left alone: only regular files are removed
    EXPECT_EQ(read_file(outside), "mine");
    EXPECT_TRUE(rows().size() == 1 && std::strcmp(rows()[0].id, "d.mp4") == 0);
}

TEST_F(Resume, ClearAndUnqueueSpareTheRunningTransfersFile) {
    // A cancelled row and a new download of the same file, which runs.
    standin.set_stream("r.mp4", paced(400000, 100000));
    DownloadRecord old = film_row("r.mp4", "cancelled");
    ASSERT_NE(dl_put(old), 0u);
    ASSERT_EQ(queue_download(config_get(), "r.mp4", "Film.mp4", "Film", "Film", 1, nullptr), Queued::kYes);
    ASSERT_TRUE(wait_until([] { return row("r.mp4")->downloaded > 0; }));
    // Waiting behind it, a retried row with a partial file of its own.
    DownloadRecord waiting = film_row("w.mp4", "interrupted");
    copy_field(waiting.dest_dir, mov + "/Wait");
    copy_field(waiting.filename, "Wait.mp4");
    ASSERT_NE(dl_put(waiting), 0u);
    write_file(mov + "/Wait/Wait.mp4.part", "part");
    ASSERT_EQ(dl_retry("w.mp4", same_job), Retry::kYes);

    dl_clear(DlClear::kCancelledOrInterrupted);
    EXPECT_TRUE(file_exists(partial));
    // Taken off the queue, the retried row keeps its part as a cancelled one.
    EXPECT_EQ(dl_unqueue("w.mp4"), QueueOp::kYes);
    EXPECT_EQ(read_file(mov + "/Wait/Wait.mp4.part"), "part");
    EXPECT_EQ(status_of("w.mp4"), "cancelled");
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("r.mp4"), "done");
    EXPECT_EQ(file_size(final_path), 400000);
    EXPECT_TRUE(stream_requests("w.mp4").empty());
}

TEST_F(Resume, RemovalFromTheQueueKeepsWhatARetryCanGoOnFrom) {
    standin.set_stream("busy.mp4", stalled(60000));
    ASSERT_EQ(queue_download(config_get(), "busy.mp4", "Busy.mp4", "Busy", "Busy", 1, nullptr), Queued::kYes);
    ASSERT_TRUE(wait_until([] { return status_of("busy.mp4") == "downloading"; }));
    struct Case {
        const char* id;
        const char* part;         // what its partial file holds; null: none
        bool retried;             // an ended row queued again, else a new download
        const char* twin;         // a kept row of the same file, by status; null: none
        const char* want_status;  // "(no row)": dropped
        bool want_part;
    };
    const Case cases[] = {
        {"new.mp4", nullptr, false, nullptr, "(no row)", false},
        {"kept.mp4", "part", true, nullptr, "cancelled", true},
        {"empty.mp4", "", true, nullptr, "(no row)", false},
        {"again.mp4", "part", false, "cancelled", "cancelled", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string film = std::string(c.id).substr(0, std::strlen(c.id) - 4);
        const std::string dir = mov + "/" + film, part = dir + "/" + film + ".mp4.part";
        DownloadRecord ended = film_row(c.id, c.twin ? c.twin : "interrupted");
        copy_field(ended.dest_dir, dir);
        copy_field(ended.filename, film + ".mp4");
        if (c.retried || c.twin) {
            ASSERT_NE(dl_put(ended), 0u);
        }
        if (c.part) write_file(part, c.part);
        if (c.retried)
            ASSERT_EQ(dl_retry(c.id, same_job), Retry::kYes);
        else
            ASSERT_EQ(queue_download(config_get(), c.id, (film + ".mp4").c_str(), film.c_str(), c.id, 1, nullptr), Queued::kYes);
        ASSERT_EQ(status_of(c.id), "queued");
        EXPECT_EQ(dl_unqueue(c.id), QueueOp::kYes);
        EXPECT_EQ(status_of(c.id), c.want_status);
        EXPECT_EQ(file_exists(part), c.want_part);
        EXPECT_TRUE(stream_requests(c.id).empty());
    }
    // The one asked for again left its row, the cancelled twin names the part.
    const auto left = rows();
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const DownloadRecord& r) { return std::strcmp(r.id, "again.mp4") == 0; }), 1);
    EXPECT_EQ(queue_waiting_ids(), std::vector<std::string>{});
}

TEST_F(Resume, ProgressShowsWhatThePartialFileHolds) {
    // At start-up: the history was saved at the last save, the partial file written all along.
    struct Case {
        const char* status;
        const char* part;  // null: none
        int64_t want;
    };
    const Case cases[] = {
        {"downloading", "0123456789", 10},  // loaded as interrupted
        {"interrupted", nullptr, 0},
        {"cancelled", "012", 3},
        {"error: Timeout was reached", "01234", 5},
        {"done", nullptr, 1000},  // as saved
    };
    std::string history = "[";
    for (const Case& c : cases) {
        const std::string film = "F" + std::to_string(&c - cases);
        if (c.part) write_file(mov + "/" + film + "/" + film + ".mp4.part", c.part);
        history += std::string(&c == cases ? "" : ",") + R"({"id":")" + film + R"(.mp4","name":"n","status":")" +
                   c.status + R"(","dest_dir":")" + mov + "/" + film + R"(","filename":")" + film +
                   R"(.mp4","downloaded":1000,"total":200000})";
    }
    write_file(std::string(config_get().data_dir) + "/history.json", history + "]");
    testing::internal::CaptureStderr();
    history_load();
    testing::internal::GetCapturedStderr();
    dl_count_partials();
    const auto got = rows();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i].downloaded, cases[i].want) << cases[i].status;

    // Queued again, a row still shows those bytes until its transfer reports.
    standin.set_stream("busy.mp4", stalled(60000));
    ASSERT_EQ(queue_download(config_get(), "busy.mp4", "Busy.mp4", "Busy", "Busy", 1, nullptr), Queued::kYes);
    ASSERT_TRUE(wait_until([] { return status_of("busy.mp4") == "downloading"; }));
    EXPECT_EQ(dl_retry("F2.mp4", same_job), Retry::kYes);
    EXPECT_EQ(dl_requeue_interrupted(same_job), 2);
    EXPECT_EQ(row("F2.mp4")->downloaded, 3);
    EXPECT_EQ(row("F0.mp4")->downloaded, 10);
}

}  // namespace
}  // namespace engine_test
