// queue.h — the download engine: the table of downloads and its history file,
// the job list, and the one worker thread that runs jobs oldest first.
// The table and the list are private to queue.cpp, each under its own lock;
// everything else reaches them through the operations below, which take the
// locks themselves. The two locks are never held together, and neither is
// held during a transfer, an outbound call or a socket write. A third,
// g_order_mutex, is held around each operation that orders rows and jobs
// alike (a new row, a retry, a move to the top), so that the table's queued
// rows stay in the order of the job list; it is always taken first. Callers: the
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
#include <string_view>
#include <vector>

#include "status.h"

struct Config;

constexpr int kMaxDownloads = 256;
// A job's final path (dest_dir (511) + "/" + filename (255)), and its partial path (+ ".part").
constexpr std::size_t kFinalPathMax = 768;
constexpr std::size_t kPartialPathMax = kFinalPathMax + 5;

// One row of the download table. A request names a row by its job id (the
// id can repeat: a film queued again after a cancel); the engine names it by
// its serial, which no other row has, so that a job's ending can never
// settle another row of the same id.
struct DownloadRecord {
    int32_t in_use;            // 1 in every filled row
    int32_t cancel_requested;  // set by a cancel request; read by the worker and xprogress
    char id[64];               // job id: stream id, '.', extension
    char name[256];            // shown name
    char status[kStatusMax + 1];  // one of status.h's texts
    char cover_url[512];
    char url[512];             // stream URL as queued (holds the provider credentials)
    char dest_dir[512];        // the whole directory as queued
    char library[8];           // "tv" or "movies" (dl_library_name); "" in rows of older history files
    char rel_dir[512];         // the directory below that library's root
    char filename[256];
    int32_t is_movie;          // not persisted: rows loaded at start-up carry 0
    int64_t downloaded;        // bytes so far
    int64_t total;             // expected size; 0 while unknown
    int64_t last_tick;         // wall-clock second of the last speed sample; 0 = none
    int64_t last_bytes;        // downloaded at the last sample
    float speed_bps;           // 0 outside a running transfer
    uint64_t serial;           // given by the table when the row enters it; not persisted
    // Wall-clock second the running transfer last received bytes (or began);
    // 0 = none. Not persisted. The status list tells a stalled transfer by it.
    int64_t last_byte_s;
    // The validators of the answer the partial file's bytes came from, "" when
    // it sent none: a resume takes only an answer that has the same ones.
    char etag[128];
    char last_modified[64];
};

// What a retried download checks an answer to "the rest, please" against:
// the whole size and the validators of the answer its first bytes came from.
struct Validators {
    int64_t total = 0;  // 0: unknown, and then nothing is resumed
    char etag[128] = {};
    char last_modified[64] = {};
};

// How a job's stream URL is made: as given, or formed by the worker from the
// settings in force when the job starts (so a changed account or stream base
// reaches every download that has not started yet).
constexpr int32_t kStreamAsGiven = 0;
constexpr int32_t kStreamSeries = 1;
constexpr int32_t kStreamMovie = 2;

// Which library root a job writes below. The worker joins the root in
// force when the job starts with the job's rel_dir, so a library changed by a
// save after the job was queued is the one the file goes into.
constexpr int32_t kLibraryNone = 0;    // dest_dir is the whole directory (rows of older history files)
constexpr int32_t kLibraryTv = 1;      // below dl_dir_tv
constexpr int32_t kLibraryMovies = 2;  // below dl_dir_mov
// The name the history file gives a library ("tv", "movies"; "" for none),
// and back (kLibraryNone for any other text).
const char* dl_library_name(int32_t library);
int32_t dl_library_of(const char* name);

// One queued download; zero-filled when created.
struct DownloadJob {
    char url[512];             // the stream URL; formed at the start unless stream_kind is kStreamAsGiven
    char dest_dir[512];        // the whole directory; for a library's job joined anew when it starts
    char rel_dir[512];         // below the library root, unless library is kLibraryNone
    int32_t library;           // kLibraryNone, kLibraryTv or kLibraryMovies
    char filename[256];
    char title[256];
    char id[64];
    char cover_url[512];
    uint64_t row;              // the serial of the row the job was queued with; 0: none
    int32_t stream_kind;       // kStreamAsGiven, kStreamSeries or kStreamMovie
};

// 1 for "queued" and "downloading".
int dl_is_live(const char* status);
// 1 for the statuses a clear removes: "done", "error...", "cancelled", "interrupted".
int dl_is_ended(const char* status);
// 1 for the statuses a retry queues again: "error...", "cancelled", "interrupted".
int dl_is_retryable(const char* status);

// A copy of the row a job id means: the newest live row with the id, else
// the newest row with it; nullopt when none.
std::optional<DownloadRecord> dl_get(const char* id);
// A copy of every row, oldest first, taken in one hold of the lock.
std::vector<DownloadRecord> dl_rows();
// Calls visit for every row, oldest first, with the table locked: for
// readers that format the rows and must not take a lock of their own.
void dl_each(const std::function<void(const DownloadRecord&)>& visit);

void history_save();  // takes the table's lock itself; call it with no lock held
// Start-up only, before other threads exist. Reads each row's fields by their
// keys; a file that is not valid JSON gives the rows before the fault and is
// first kept as history.json.bad-TIME (json_load_rows).
void history_load();
// Start-up, after history_load: each row a retry can take up shows as
// downloaded what its partial file holds (0 for none), which is what a
// retry goes on from: the history is saved now and then, the partial file
// written all along. A row that does not know the file's size cannot go on
// from it and shows 0 (so a row that forgot the size in dl_own_partial is
// not given another row's bytes).
void dl_count_partials();

enum class Queued {
    kYes,
    kOnDisk,  // the final file exists with a size above 0
    kLive,    // a live row has the id
    kFull,    // the table is full of rows that have not ended
};
// A library root without its trailing slashes ("/" stays): the one spelling
// of a directory below it, so that paths built from it compare as text.
std::string_view dl_trimmed_root(std::string_view root);
// The directory rel_dir below the root in force of a library (kLibraryTv or
// kLibraryMovies).
std::string dl_library_dir(const Config& cfg, int32_t library, std::string_view rel_dir);
// Records a "queued" row, saves the history and appends the job, unless the
// final file exists with a size above 0 or a live row has the id. At a full
// table the oldest ended row makes room; with none, the job is refused. When
// the id's newest row is one a retry could take up, for the same file, the
// new row takes its size and validators, so that its partial file is resumed.
// rel_dir lies below the library of the job (dl_dir_mov for a film, else
// dl_dir_tv); the file check, the row's URL and directory use cfg, the
// request's snapshot, and the job forms its own when it starts.
Queued queue_download(const Config& cfg, const char* id, const char* filename, const char* rel_dir,
                      const char* title, int is_movie, const char* cover_url);
// Appends a job at the tail and wakes the worker.
void queue_append(std::unique_ptr<DownloadJob> job);
// The oldest waiting job, taken off the list; waits while the list is empty.
std::unique_ptr<DownloadJob> queue_take();
// The ids of the waiting jobs, oldest first.
std::vector<std::string> queue_waiting_ids();
// For a cancel: unlinks and frees the waiting job of the row with this
// serial. 1 if one was removed.
int queue_remove(uint64_t row);
// Moves the waiting job of the row with this serial to the head of the
// list, so that it runs next. 1 if it was waiting.
int queue_to_head(uint64_t row);

// Cancels the row the id means (dl_get's): flags it for the worker, makes a
// queued row "cancelled", takes its waiting job off the list and saves the
// history. Returns what queue_remove returned.
int dl_cancel(const char* id);

enum class DlClear {
    kEnded,                   // every row a clear removes (dl_is_ended)
    kCancelledOrInterrupted,  // "cancelled" and "interrupted" rows only
    kDone,                    // "done" rows only
    kFailed,                  // "error..." rows only
};
// Drops the rows that which names, keeping the others in order, saves the
// history and removes the partial files that only dropped rows named.
void dl_clear(DlClear which);

// Makes the job that queues a row again; runs with the table locked and must take no lock.
using MakeJob = std::unique_ptr<DownloadJob> (*)(const DownloadRecord& row);
// Queues every "interrupted" row again: each becomes "queued" with its
// speed figures reset but its bytes so far, size and validators kept (its partial file is
// resumed where the server allows), moves to the end of the table, as it now
// runs after every row queued before it, and gets a new serial, which its
// job carries; the history is saved, then the jobs are appended in table
// order. Returns the number of rows queued.
int dl_requeue_interrupted(MakeJob make_job);

enum class Retry {
    kYes,
    kNoRow,  // no row has the id
    kLive,   // the id's row is queued or downloading
    kDone,   // the id's row is done
};
// Queues the row the id means (dl_get's) again as dl_requeue_interrupted
// does, when it is failed, cancelled or interrupted.
Retry dl_retry(const char* id, MakeJob make_job);

enum class QueueOp {
    kYes,
    kNoRow,      // no row has the id
    kNotQueued,  // the id's row is not waiting (running, ended)
};
// Moves the queued row the id means to the head of the job list, and in the
// table in front of the first queued row, so that the table shows the
// waiting rows in the order they run. Saves the history.
QueueOp dl_move_to_top(const char* id);
// Takes the queued row the id means off the list. A row whose partial file
// holds bytes that no other row names (a retried one, say) becomes
// "cancelled" and keeps them for a retry; any other leaves the table, as if
// it had never been asked for, with a partial file that only it named.
// Saves the history.
QueueOp dl_unqueue(const char* id);

// Appends a row as it is but for its serial, which the table gives, for
// states the operations above cannot make (tests). The row's serial, or 0
// when the table is full.
uint64_t dl_put(const DownloadRecord& row);
// Empties the table and the job list (tests).
void dl_reset();

// What the worker needs of the table; each takes the lock. row is the job's
// row serial: a job whose row is no longer live (cleared, or cancelled
// while queued) has no row.
enum class JobStart { kRun, kCancelled, kNoRow };
// Marks the job's row "downloading" and claims partial as the running
// transfer's file, or "cancelled" when the row's cancel flag is set. prior
// gets the row's size and validators, which a resume checks the answer against.
// The row names dest_dir from then on, the directory the job writes into
// (another than at its queueing when a save changed the library meanwhile).
JobStart dl_start(uint64_t row, const char* dest_dir, const char* partial, Validators& prior);
// Once the job's partial file is created or continued it is this row's: the
// other rows of the same directory and file that a retry or the queue would
// run (failed, cancelled, interrupted, queued; a twin of this id, or another
// title that reduces to the same name) forget its size, bytes and
// validators, so that they never continue these bytes as their own.
void dl_own_partial(uint64_t row);
// Records the size and validators of the answer a transfer takes from its
// first byte, for a later resume.
void dl_answer(uint64_t row, const Validators& answer);
// Records a transfer's figures (a total of 0, unknown, leaves the row's);
// false once the transfer must stop (the row is flagged for cancel or has gone).
bool dl_progress(uint64_t row, int64_t total, int64_t now_bytes, int64_t now_s);

// A job's partial file in its directory, for the ending.
struct JobFiles {
    int dir_fd;              // the directory, opened by the worker
    const char* partial;     // name of the partial file in it
    const char* final_name;  // the name it takes when done
    const char* final_path;  // that name's path, for a status
    bool resumable;          // it holds bytes of a transfer that a retry may continue
};
enum class JobEnd { kNoRow, kCancelled, kDone, kFailed };
// Settles a job and releases its partial file. With fail_status null the
// partial file takes its final name, never replacing a file there (a taken
// name or another failed move fails the row with its cause, given back in
// why), else the row gets fail_status; files is null when no partial file
// was made, which only a failure can be. A row flagged for cancel becomes
// "cancelled" and a job without a live row ends without a trace. A
// resumable partial file of a cancelled or failed row is kept for a retry;
// any other that does not take its final name is removed. The file moves
// under the table's lock, before the row says "done", so a saved "done" row
// always names a file that has its final name.
JobEnd dl_end(uint64_t row, const JobFiles* files, const char* fail_status, std::string& why);
// Calls remove unless path is the running transfer's partial file, with the
// table locked so that the transfer cannot claim the file meanwhile.
void dl_unless_running(const std::string& path, const std::function<void()>& remove);

// The worker thread: forever takes the oldest job and runs it to its end.
void dl_worker();
// A transfer that brings fewer than kStallSeconds bytes in kStallSeconds
// seconds is given up as stalled.
constexpr int kStallSeconds = 60;
// The stall time in force (kStallSeconds unless lowered); the tests lower
// it, and main takes REELCRATE_TEST_STALL_SECONDS, so that a stall shows in
// seconds rather than a minute. It is never raised: a value outside
// 1..kStallSeconds-1 restores kStallSeconds.
void dl_set_stall_seconds(long seconds);
// At most this many redirects are followed.
constexpr long kMaxRedirects = 10;

// Why xprogress stopped a transfer.
enum class WatchStop { kNone, kRow, kStalled, kNoSpace };
// What xprogress keeps of one transfer.
struct TransferWatch {
    uint64_t row = 0;      // the job's row serial
    int64_t base = 0;      // bytes the partial file held before the answer's first byte
    int dir_fd = -1;       // the destination directory; -1: no free-space check
    int64_t reserve = 0;   // bytes of free space kept back; 0: no check
    int stall_s = kStallSeconds;
    // xprogress's own state.
    int64_t window_ms = -1;      // steady-clock start of the stall window; -1 before the first call
    int64_t window_bytes = 0;    // bytes at its start
    int64_t checked_bytes = -1;  // bytes at the last free-space check; -1 before the first
    bool length_checked = false; // the announced length was weighed against the free space
    WatchStop stop = WatchStop::kNone;
};
// libcurl's transfer-information callback; clientp is the job's TransferWatch.
// Non-zero (abort) once the row is flagged for cancel or has gone, the
// stream stalls, or the free space would fall below the reserve (checked
// with the announced length once it is known, then every few MiB).
int xprogress(void* clientp, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
// The path of a download's partial file, spelled as the worker and the
// cleaning spell it; "" when dest_dir is not below a library root of cfg or
// filename is no plain name.
std::string dl_partial_path(const Config& cfg, const char* dest_dir, const char* filename);
// Removes the partial file of a download that no row names any more: only a
// regular file, reached below its library root without following a link,
// never the running transfer's, and no directory is made on the way.
void remove_partial_file(const Config& cfg, const char* dest_dir, const char* filename);

enum class PartialClean {
    kAll,      // every partial file (the "clean partial files" request)
    kUnnamed,  // those no failed, cancelled or interrupted row names (start-up)
};
// Removes "*.part" below dl_dir_tv and dl_dir_mov (as in force now) as
// which says, sparing the partial file of the transfer in progress.
void clean_partials(PartialClean which);
