// engine_fixture.h — what the in-process engine tests share: the one worker
// thread of the test binary, a fixture with temporary library and data
// directories and a stand-in provider, and helpers that read and change the
// table through the engine's operations.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buf.h"
#include "config.h"
#include "harness.h"
#include "notify.h"
#include "queue.h"
#include "standin.h"

namespace engine_test {

// As in the program: libcurl initialised once, then one detached worker.
class WorkerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_ALL);
        std::thread(dl_worker).detach();
    }
};
inline ::testing::Environment* const g_worker_env =
    ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 20000) {
    const long long end = now_ms() + timeout_ms;
    do {
        if (pred()) return true;
        sleep_ms(10);
    } while (now_ms() < end);
    return false;
}

// A stream of size bytes sent at rate_bps bytes a second.
inline StreamSpec paced(int64_t size, int64_t rate_bps) {
    StreamSpec shape;
    shape.size = size;
    shape.rate_bps = rate_bps;
    return shape;
}

// A stream whose first byte comes after delay_ms: keeps its job live meanwhile.
inline StreamSpec stalled(int delay_ms) {
    StreamSpec shape;
    shape.delay_ms = delay_ms;
    return shape;
}

inline std::optional<DownloadRecord> row(const char* id) { return dl_get(id); }

inline std::vector<DownloadRecord> rows() { return dl_rows(); }

inline std::string status_of(const char* id) {
    const auto r = row(id);
    return r ? r->status : "(no row)";
}

// A row made by hand (for states queue_download cannot make).
inline DownloadRecord make_row(const char* id, const char* status, int cancel_requested = 0) {
    DownloadRecord r{};
    r.in_use = 1;
    r.cancel_requested = cancel_requested;
    copy_field(r.id, id);
    copy_field(r.name, id);
    copy_field(r.status, status);
    return r;
}

// The row's serial; 0 (and a failure) when the table is full.
inline uint64_t put_row(const char* id, const char* status, int cancel_requested = 0) {
    const uint64_t serial = dl_put(make_row(id, status, cancel_requested));
    EXPECT_NE(serial, 0u);
    return serial;
}

inline std::unique_ptr<DownloadJob> job_for(uint64_t row, const char* id, const std::string& url,
                                            const std::string& dest_dir, const char* filename) {
    auto job = std::make_unique<DownloadJob>();
    job->row = row;
    copy_field(job->url, url);
    copy_field(job->dest_dir, dest_dir);
    copy_field(job->filename, filename);
    copy_field(job->title, id);
    copy_field(job->id, id);
    return job;
}

// A "queued" row and its job, without the checks of queue_download.
inline void put_job(const char* id, const std::string& url, const std::string& dest_dir, const char* filename,
                    int cancel_requested = 0) {
    queue_append(job_for(put_row(id, "queued", cancel_requested), id, url, dest_dir, filename));
}

inline int cancel(const char* id) { return dl_cancel(id); }

inline bool list_empty() { return queue_waiting_ids().empty(); }

// Returns once every job queued before the call has ended: a job without a
// row is appended behind them, and the worker takes it only after the job
// before it has run to its end (saves, messages and all).
inline bool drain(int timeout_ms = 60000) {
    auto marker = std::make_unique<DownloadJob>();
    copy_field(marker->dest_dir, "/");
    queue_append(std::move(marker));
    return wait_until(list_empty, timeout_ms);
}

inline void reset_engine() {
    dl_reset();
    notify_reset();
}

inline std::vector<Notification> notifications() { return notify_entries(); }

inline long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Temporary library and data directories, a stand-in provider that is the
// stream server, the webhook and the media server; the worker idle and the
// table and ring empty at the start and the end of every test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(data.c_str(), 0755);
        edit_config([&](Config& c) {
            copy_field(c.data_dir, data);
            copy_field(c.dl_dir_tv, tv);
            copy_field(c.dl_dir_mov, mov);
            copy_field(c.stream_base, standin.base_url());
            copy_field(c.iptv_user, "u");
            copy_field(c.iptv_pass, "p");
            copy_field(c.discord_webhook, standin.webhook_url());
            copy_field(c.jellyfin_url, standin.jellyfin_url());
            copy_field(c.bind_iface, "");
            c.max_recv_speed = 0;
            c.min_free_mb = 0;
        });
        dl_set_stall_seconds(kStallSeconds);
        reset_engine();
    }
    void TearDown() override {
        for (const DownloadRecord& r : rows()) dl_cancel(r.id);
        EXPECT_TRUE(drain());
        reset_engine();
    }

    std::string series_url(const char* id) const { return standin.base_url() + "/series/u/p/" + id; }
    std::vector<RecordedRequest> webhook_posts() const { return standin.requests_to("/webhook"); }
    std::vector<RecordedRequest> rescans() const { return standin.requests_to("/Library/Refresh"); }
    std::vector<RecordedRequest> stream_requests(const std::string& id) const {
        std::vector<RecordedRequest> out;
        for (RecordedRequest& r : standin.requests())
            if (r.path.size() >= id.size() && r.path.compare(r.path.size() - id.size(), id.size(), id) == 0)
                out.push_back(std::move(r));
        return out;
    }

    TempDir dir;
    std::string data = dir.sub("data");
    std::string tv = dir.sub("TV");
    std::string mov = dir.sub("Movies");
    StandinProvider standin;
};

}  // namespace engine_test
