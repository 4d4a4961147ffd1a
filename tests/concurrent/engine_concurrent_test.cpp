// The engine's locks under load: many request threads queueing, cancelling,
// clearing, retrying, reordering, cleaning and reading while the worker runs small transfers, and
// the notification ring written and read at once. Meant for ThreadSanitizer.
#include <nlohmann/json.hpp>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "../engine/engine_fixture.h"

namespace engine_test {
namespace {

// Ids of retried rows start so; a retry may give an id a second live row.
constexpr char kRetryMark = 'r';

// At most one live row per queued id and never more than 256 rows, read in one hold of the lock.
bool table_is_sound() {
    const std::vector<DownloadRecord> table = dl_rows();
    if (table.size() > static_cast<size_t>(kMaxDownloads)) return false;
    std::map<std::string, int> live;
    for (const DownloadRecord& r : table)
        if (r.id[0] != kRetryMark && dl_is_live(r.status) && ++live[r.id] > 1) return false;
    return true;
}

nlohmann::json parse_file(const std::string& path) {
    return nlohmann::json::parse(read_file(path), nullptr, /*allow_exceptions=*/false);
}

TEST_F(EngineTest, QueueCancelClearAndReadAtOnce) {
    StreamSpec small;
    small.size = 2048;
    standin.set_default_stream(small);
    constexpr int kProducers = 8;
    constexpr int kJobsEach = 25;
    std::atomic<bool> producing{true};
    std::atomic<int> unsound{0};

    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            const std::string dest = mov + "/T" + std::to_string(t);
            for (int j = 0; j < kJobsEach; ++j) {
                const std::string id = std::to_string(t * 100 + j) + ".mp4";
                queue_download(config_get(), id.c_str(), (id + ".mp4").c_str(), ("T" + std::to_string(t)).c_str(), id.c_str(), 1, nullptr);
                queue_download(config_get(), "same.mp4", "same.mp4", "Same", "Same", 1, nullptr);
            }
        });
    }
    std::vector<std::thread> others;
    others.emplace_back([&] {
        std::mt19937 rng(7);
        while (producing) {
            std::string id = std::to_string(rng() % kProducers * 100 + rng() % kJobsEach) + ".mp4";
            if (rng() % 3 == 0) id = kRetryMark + id;
            // Each of the operations a request names a row with.
            switch (rng() % 5) {
                case 0: dl_retry(id.c_str(), [](const DownloadRecord& row) {
                            return job_for(0, row.id, row.url, row.dest_dir, row.filename);
                        });
                        break;
                case 1: dl_move_to_top(id.c_str()); break;
                case 2: dl_unqueue(id.c_str()); break;
                default: cancel(id.c_str());
            }
            sleep_ms(2);  // every save syncs to disk: a request pace, not a flood
        }
    });
    others.emplace_back([&] {
        while (producing) {
            dl_clear(DlClear::kEnded);
            clean_partials(PartialClean::kAll);
            sleep_ms(2);
        }
    });
    // Retries of interrupted rows whose ids repeat, each with a file of its
    // own: live rows of one id that name different files.
    std::atomic<bool> retrying{true};  // stopped with the producers, so that the list can drain
    std::thread retrier([&] {
        std::mt19937 rng(11);
        for (int i = 0; retrying; ++i) {
            const std::string id = kRetryMark + std::to_string(rng() % kProducers * 100 + rng() % kJobsEach) + ".mp4";
            DownloadRecord r = make_row(id.c_str(), "interrupted");
            copy_field(r.url, standin.base_url() + "/movie/u/p/" + id);
            copy_field(r.dest_dir, mov + "/Retry");
            copy_field(r.filename, "retry-" + std::to_string(i) + ".mp4");
            dl_put(r);
            dl_requeue_interrupted(
                [](const DownloadRecord& row) { return job_for(0, row.id, row.url, row.dest_dir, row.filename); });
            sleep_ms(3);
        }
    });
    others.emplace_back([&] {
        while (producing) {
            if (!table_is_sound()) ++unsound;
            sleep_ms(1);
        }
    });
    others.emplace_back([&] {
        for (int i = 0; producing; ++i) {
            notify_add(("note " + std::to_string(i)).c_str(), "done");
            if (i % 3 == 0) notify_dismiss(notifications().front().ts);
            sleep_ms(2);
        }
    });

    for (std::thread& t : producers) t.join();
    retrying = false;
    retrier.join();
    ASSERT_TRUE(drain());
    producing = false;
    for (std::thread& t : others) t.join();

    EXPECT_EQ(unsound, 0);
    ASSERT_TRUE(table_is_sound());
    const auto table = rows();
    for (const DownloadRecord& r : table) {
        EXPECT_FALSE(dl_is_live(r.status)) << r.id;
        const std::string final_path = std::string(r.dest_dir) + "/" + r.filename;
        if (std::string(r.status) == "done") {
            EXPECT_EQ(file_size(final_path), 2048) << r.id << " " << r.filename;
            EXPECT_EQ(r.downloaded, 2048) << r.id << " " << r.filename;
        }
    }
    // A partial file left is one that a row can resume.
    std::set<std::string> resumable;
    for (const DownloadRecord& r : table)
        if (dl_is_retryable(r.status)) resumable.insert(dl_partial_path(config_get(), r.dest_dir, r.filename));
    for (const auto& e : std::filesystem::recursive_directory_iterator(mov)) {
        if (e.path().extension() == ".part") {
            EXPECT_TRUE(resumable.contains(e.path().string())) << e.path();
        }
    }

    const nlohmann::json history = parse_file(data + "/history.json");
    ASSERT_TRUE(history.is_array());
    EXPECT_EQ(history.size(), table.size());
    const nlohmann::json notes = parse_file(data + "/notifications.json");
    ASSERT_TRUE(notes.is_array());
    EXPECT_EQ(notes.size(), notifications().size());
}

TEST_F(EngineTest, OneIdFromManyThreadsGivesOneRowAndOneTransfer) {
    // A running download keeps the worker busy until every thread has asked,
    // so that a finished first job cannot let a late thread queue a second.
    standin.set_stream("block.mkv", stalled(60000));
    queue_download(config_get(), "block.mkv", "Block.mkv", "Block", "Block", 1, nullptr);
    ASSERT_TRUE(wait_until([] { return status_of("block.mkv") == "downloading"; }));
    standin.set_stream("one.mkv", stalled(300));
    constexpr int kThreads = 16;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    const std::string dest = tv + "/One/Season 01";
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            queue_download(config_get(), "one.mkv", "One S01E01.mkv", "One/Season 01", "One S01E01", 0, nullptr);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(status_of("one.mkv"), "queued");
    cancel("block.mkv");
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("one.mkv"), "done");
    EXPECT_EQ(stream_requests("one.mkv").size(), 1u);
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(EngineTest, MovesToTheTopAtOnceKeepTheTableInTheOrderJobsRun) {
    standin.set_stream("block.mkv", stalled(60000));
    queue_download(config_get(), "block.mkv", "Block.mkv", "Block", "Block", 1, nullptr);
    ASSERT_TRUE(wait_until([] { return status_of("block.mkv") == "downloading"; }));
    constexpr int kRows = 24, kThreads = 8, kRounds = 40;
    std::vector<std::string> ids;
    for (int i = 0; i < kRows; ++i) {
        ids.push_back("q" + std::to_string(i) + ".mp4");
        queue_download(config_get(), ids.back().c_str(), ids.back().c_str(), ids.back().c_str(), "Q", 1, nullptr);
    }
    auto queued_in_table = [] {
        std::vector<std::string> out;
        for (const DownloadRecord& r : rows())
            if (std::strcmp(r.status, "queued") == 0) out.emplace_back(r.id);
        return out;
    };
    // Each round, every thread moves another row at the same moment; between rounds the two orders must agree.
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();
                dl_move_to_top(ids[static_cast<size_t>((round * 7 + t * 3) % kRows)].c_str());
                sync.arrive_and_wait();
            }
        });
    int differed = 0;
    for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        if (queued_in_table() != queue_waiting_ids()) ++differed;
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(differed, 0) << "rounds of " << kRounds;
}

}  // namespace
}  // namespace engine_test
