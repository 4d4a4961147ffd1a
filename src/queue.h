// queue.h — the download engine: the table of downloads and its history file,
// the job list, and the one worker thread that runs jobs oldest first.
// The table and the list are private to queue.cpp, each under its own lock;
// everything else reaches them through the operations below, which take the
// locks themselves. The two locks are never held together, and neither is
// held during a transfer, an outbound call or a socket write. Callers: the
// download, status and control handlers (request threads) and the worker.
// The worker, the transfer and the cleaning of partial files are in
// queue_worker.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int kMaxDownloads = 256;
// A job's final path (dest_dir (511) + "/" + filename (255)), and its partial path (+ ".part").
constexpr std::size_t kFinalPathMax = 768;
constexpr std::size_t kPartialPathMax = kFinalPathMax + 5;

// One row of the download table, found by its job id.
struct DownloadRecord {
    int32_t in_use;            // 1 in every filled row
    int32_t cancel_requested;  // set by a cancel request; read by the worker and xprogress
    char id[64];               // job id: stream id, '.', extension
    char name[256];            // shown name
    char status[64];           // one of status.h's texts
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
    // Wall-clock second the running transfer last received bytes (or began);
    // 0 = none. Not persisted. The status list tells a stalled transfer by it.
    int64_t last_byte_s;
};

// One queued download; zero-filled when created.
struct DownloadJob {
    char url[512];
    char dest_dir[512];
    char filename[256];
    char title[256];
    char id[64];
    char cover_url[512];
};

// 1 for "queued" and "downloading".
int dl_is_live(const char* status);
// 1 for the statuses a clear removes: "done", "error...", "cancelled", "interrupted".
int dl_is_ended(const char* status);

// A copy of the row a job id means: the newest live row with the id, else
// the newest row with it; nullopt when none.
std::optional<DownloadRecord> dl_get(const char* id);
// A copy of every row, oldest first, taken in one hold of the lock.
std::vector<DownloadRecord> dl_rows();
// Calls visit for every row, oldest first, with the table locked: for
// readers that format the rows and must not take a lock of their own.
void dl_each(const std::function<void(const DownloadRecord&)>& visit);

void history_save();  // takes the table's lock itself; call it with no lock held
void history_load();  // start-up only, before other threads exist

// Records a "queued" row, saves the history and appends the job, unless the
// final file exists with a size above 0 or a live row has the id. At a full
// table the oldest ended row makes room; with none, the job is dropped.
void queue_download(const char* id, const char* filename, const char* dest_dir,
                    const char* title, int is_movie, const char* cover_url);
// Appends a job at the tail and wakes the worker.
void queue_append(std::unique_ptr<DownloadJob> job);
// The oldest waiting job, taken off the list; waits while the list is empty.
std::unique_ptr<DownloadJob> queue_take();
// The ids of the waiting jobs, oldest first.
std::vector<std::string> queue_waiting_ids();
// For a cancel: unlinks and frees the first waiting job with this id, unless
// every waiting job of the id is owed to a "queued" row of it. 1 if one was removed.
int queue_remove(const char* id);

// Cancels the row the id means: flags it for the worker, makes a queued row
// "cancelled", takes its waiting job off the list and saves the history.
// Returns what queue_remove returned.
int dl_cancel(const char* id);

enum class DlClear {
    kEnded,                   // every row a clear removes (dl_is_ended)
    kCancelledOrInterrupted,  // "cancelled" and "interrupted" rows only
    kDone,                    // "done" rows only
    kFailed,                  // "error..." rows only
};
// Drops the rows that which names, keeping the others in order, and saves the history.
void dl_clear(DlClear which);

// Queues every "interrupted" row again: each becomes "queued" with its
// figures reset, the history is saved, then make_job's jobs are appended in
// table order. make_job runs with the table locked and must take no lock.
// Returns the number of rows queued.
int dl_requeue_interrupted(std::unique_ptr<DownloadJob> (*make_job)(const DownloadRecord& row));

// Appends a row as it is, for states the operations above cannot make
// (history files, tests). False when the table is full.
bool dl_put(const DownloadRecord& row);
// Empties the table and the job list (tests).
void dl_reset();

// What the worker needs of the table; each takes the lock.
enum class JobStart { kRun, kCancelled, kNoRow };
// Marks the job's live row "downloading" and claims partial as the running
// transfer's file, or "cancelled" when the row's cancel flag is set.
JobStart dl_start(const char* id, const char* partial);
// Records a transfer's figures; false once the transfer must stop (the row
// is flagged for cancel or has gone).
bool dl_progress(const char* id, int64_t total, int64_t now_bytes, int64_t now_s);

enum class JobEnd { kNoRow, kCancelled, kDone, kFailed };
// Settles a job whose transfer has ended and releases its partial file. With
// fail_status null the partial file is renamed to final_path (a failed
// rename fails the row with its cause, given back in why), else removed and
// the row gets fail_status; a row flagged for cancel becomes "cancelled" and
// a job without a live row ends without a trace. The file moves under the
// table's lock, so a file has its final name exactly when its row says "done".
JobEnd dl_end(const char* id, const char* partial, const char* final_path, const char* fail_status,
              std::string& why);
// Calls remove unless path is the running transfer's partial file, with the
// table locked so that the transfer cannot claim the file meanwhile.
void dl_unless_running(const std::string& path, const std::function<void()>& remove);

// The worker thread: forever takes the oldest job and runs it to its end.
void dl_worker();
// libcurl's transfer-information callback; clientp is the job's id text.
// Non-zero (abort) once the row is flagged for cancel or has gone.
int xprogress(void* clientp, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
// Removes every "*.part" below dl_dir_tv and dl_dir_mov, sparing the partial
// file of the transfer in progress.
void clean_partials();
