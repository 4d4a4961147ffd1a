// queue.h — the download engine: the table of downloads and its history file,
// the job list, and the one worker thread that runs jobs oldest first.
// g_downloads/g_dl_count are guarded by g_dl_mutex; the job list by g_q_mutex.
// The two locks are never held together, and neither is held during a
// transfer, an outbound call or a socket write. Callers: the download,
// status and control handlers (request threads) and dl_worker. The table,
// history and list are in queue.cpp; the worker, the transfer and the
// cleaning of partial files in worker.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

constexpr int kMaxDownloads = 256;

// One row of the download table, found by its job id.
struct DownloadRecord {
    int32_t in_use;            // 1 in every filled row
    int32_t cancel_requested;  // set by a cancel request; read by the worker and xprogress
    char id[64];               // job id: stream id, '.', extension
    char name[256];            // shown name
    char status[64];           // "queued", "downloading", "done", "cancelled", "interrupted", "error: ..."
    char cover_url[512];
    char url[512];             // stream URL (holds the provider credentials)
    char dest_dir[512];
    char filename[256];
    int32_t is_movie;          // not persisted: rows loaded at start-up carry 0
    int64_t downloaded;        // bytes so far
    int64_t total;             // expected size; 0 while unknown
    int64_t last_tick;         // wall-clock second of the last speed sample; 0 = none
    int64_t last_bytes;        // downloaded at the last sample
    float speed_bps;           // 0 outside a running transfer
};

extern DownloadRecord g_downloads[kMaxDownloads];
extern int32_t g_dl_count;
extern std::mutex g_dl_mutex;

// 1 for "queued" and "downloading".
int dl_is_live(const char* status);
// 1 for the statuses a clear removes: "done", "error...", "cancelled", "interrupted".
int dl_is_ended(const char* status);
// The row a job id means, under g_dl_mutex: the newest live row with the id,
// else the newest row with it; null when none.
DownloadRecord* dl_find(const char* id);
// The newest live row with the id, under g_dl_mutex; null when none is live.
// It is the worker's row for a running job: from a job's start to its outcome
// its row is live, so an ended row under the id is an earlier download of the
// same file, and finding none means a cancel or a clear took the row.
DownloadRecord* dl_find_live(const char* id);

void history_save();  // takes g_dl_mutex itself; call it with no lock held
void history_load();  // start-up only, before other threads exist

// One queued download; zero-filled when created.
struct DownloadJob {
    char url[512];
    char dest_dir[512];
    char filename[256];
    char title[256];
    char id[64];
    char cover_url[512];
};

struct JobNode {
    std::unique_ptr<DownloadJob> job;
    std::unique_ptr<JobNode> next;  // null at the tail
};

extern std::unique_ptr<JobNode> g_q_head;  // oldest; null when empty
extern JobNode* g_q_tail;                  // newest; null when empty
extern std::mutex g_q_mutex;
// Signalled once per appended node. Never destroyed: the worker waits on it
// for the life of the process, and destroying a condition variable that has
// a waiter blocks exit() (a failed bind after the worker has started).
extern std::condition_variable& g_q_cond;

// Records a "queued" row, saves the history and appends the job, unless the
// final file exists with a size above 0 or a live row has the id. At a full
// table the oldest ended row makes room; with none, the job is dropped.
void queue_download(const char* id, const char* filename, const char* dest_dir,
                    const char* title, int is_movie, const char* cover_url);
// Appends a job at the tail and wakes the worker (takes g_q_mutex).
void queue_append(std::unique_ptr<DownloadJob> job);
// For a cancel: unlinks and frees the first waiting job with this id, unless
// every waiting job of the id is owed to a "queued" row of it. Takes
// g_dl_mutex, then g_q_mutex, never both. 1 if one was removed.
int queue_remove(const char* id);

// The worker thread: forever takes the oldest job and runs it to its end.
void dl_worker();
// Runs one job (worker.cpp). A job that finds no live row of its own (a clear
// removed it) ends without a final file, a status change or a message.
void do_download(std::unique_ptr<DownloadJob> job);
// libcurl's transfer-information callback; clientp is the job's id text.
// Non-zero (abort) once the row is flagged for cancel or has gone.
int xprogress(void* clientp, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
// Removes every "*.part" below dl_dir_tv and dl_dir_mov, sparing the partial
// file of the transfer in progress.
void clean_partials();
