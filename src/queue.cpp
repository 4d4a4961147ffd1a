// queue.cpp — the download table with its history file, and the job list.
// Both are private to this file; the worker that consumes the list lives in
// queue_worker.cpp and reaches the table through the operations of queue.h.
#include "queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "buf.h"
#include "config.h"
#include "file.h"
#include "iptv_api.h"
#include "json.h"
#include "status.h"

namespace {

// The table: rows [0, g_dl_count) of g_downloads, oldest first, guarded by
// g_dl_mutex together with g_next_serial and g_active_partial.
DownloadRecord g_downloads[kMaxDownloads];
int32_t g_dl_count;
std::mutex g_dl_mutex;
// The serial the next row that enters the table gets; 0 is no row's.
uint64_t g_next_serial = 1;

// The partial file of the transfer in progress, "" when none, so that a clean
// request does not pull the file from under it.
char g_active_partial[kPartialPathMax];

// The job list, oldest at the head, guarded by g_q_mutex.
struct JobNode {
    std::unique_ptr<DownloadJob> job;
    std::unique_ptr<JobNode> next;  // null at the tail
};
std::unique_ptr<JobNode> g_q_head;  // null when empty
JobNode* g_q_tail;                  // null when empty
std::mutex g_q_mutex;
// Signalled once per appended node. Never destroyed: the worker waits on it
// for the life of the process, and destroying a condition variable that has
// a waiter blocks exit() (a failed bind after the worker has started).
std::condition_variable& g_q_cond = *new std::condition_variable;

// Held across every operation that puts rows and their jobs in an order (a
// new row, a retry, a move to the top), each of which takes g_dl_mutex and
// g_q_mutex one after the other: two of them interleaved would leave the
// table's queued rows and the job list in different orders. Always taken
// first, never while either of the other two is held.
std::mutex g_order_mutex;

// The row a job id means; call with g_dl_mutex held.
DownloadRecord* find_row(const char* id) {
    DownloadRecord* newest = nullptr;
    for (int i = g_dl_count - 1; i >= 0; --i) {
        DownloadRecord& r = g_downloads[i];
        if (std::strcmp(r.id, id) != 0) continue;
        if (dl_is_live(r.status)) return &r;
        if (!newest) newest = &r;
    }
    return newest;
}

// The newest live row with the id; null when none is live.
DownloadRecord* find_live_row(const char* id) {
    DownloadRecord* r = find_row(id);
    return r && dl_is_live(r->status) ? r : nullptr;
}

// A job's row, found by its serial, while it is live; null once a cancel
// ended it or a clear took it. From a job's start to its ending its row is
// live, so this is the worker's row for a running job. Call with g_dl_mutex held.
DownloadRecord* job_row(uint64_t serial) {
    if (serial == 0) return nullptr;
    for (int i = 0; i < g_dl_count; ++i) {
        DownloadRecord& r = g_downloads[i];
        if (r.serial == serial) return dl_is_live(r.status) ? &r : nullptr;
    }
    return nullptr;
}

// Appends r with a new serial; call with g_dl_mutex held and room in the table.
uint64_t append_row(const DownloadRecord& r) {
    DownloadRecord& slot = g_downloads[g_dl_count++];
    slot = r;
    slot.serial = g_next_serial++;
    return slot.serial;
}

// Drops the oldest ended row so that a new job can have one; the rows after
// it move down one place and keep their order. False when none has ended.
bool evict_oldest_ended() {
    for (int i = 0; i < g_dl_count; ++i) {
        if (!dl_is_ended(g_downloads[i].status)) continue;
        std::memmove(&g_downloads[i], &g_downloads[i + 1],
                     sizeof(DownloadRecord) * static_cast<size_t>(g_dl_count - i - 1));
        --g_dl_count;
        g_downloads[g_dl_count] = DownloadRecord{};
        return true;
    }
    return false;
}

// The "queued" row of a job: the job's texts, nothing transferred yet.
DownloadRecord row_from_job(const DownloadJob& job, int is_movie) {
    DownloadRecord r{};
    r.in_use = 1;
    copy_field(r.id, job.id);
    copy_field(r.name, job.title);
    copy_field(r.status, kStatusQueued);
    copy_field(r.cover_url, job.cover_url);
    copy_field(r.url, job.url);
    copy_field(r.dest_dir, job.dest_dir);
    copy_field(r.library, dl_library_name(job.library));
    copy_field(r.rel_dir, job.rel_dir);
    copy_field(r.filename, job.filename);
    r.is_movie = is_movie ? 1 : 0;
    return r;
}

// The fields of a history row, in the order the file holds them; saving and
// loading both go through this one table, so a new field is one line here.
// A row lacking a required field is left out on load; any other missing
// field starts empty (older files do not have every field).
enum class FieldKind { kText, kInt64 };
struct HistoryField {
    const char* key;
    FieldKind kind;
    size_t offset;  // of the member in DownloadRecord
    size_t size;    // of a text member, NUL included
    bool required;
};

constexpr HistoryField text_member(const char* key, size_t offset, size_t size, bool required = false) {
    return {key, FieldKind::kText, offset, size, required};
}

const HistoryField kHistoryFields[] = {
    text_member("id", offsetof(DownloadRecord, id), sizeof DownloadRecord::id, true),
    text_member("name", offsetof(DownloadRecord, name), sizeof DownloadRecord::name, true),
    text_member("status", offsetof(DownloadRecord, status), sizeof DownloadRecord::status, true),
    text_member("cover_url", offsetof(DownloadRecord, cover_url), sizeof DownloadRecord::cover_url),
    text_member("url", offsetof(DownloadRecord, url), sizeof DownloadRecord::url),
    text_member("dest_dir", offsetof(DownloadRecord, dest_dir), sizeof DownloadRecord::dest_dir),
    text_member("library", offsetof(DownloadRecord, library), sizeof DownloadRecord::library),
    text_member("rel_dir", offsetof(DownloadRecord, rel_dir), sizeof DownloadRecord::rel_dir),
    text_member("filename", offsetof(DownloadRecord, filename), sizeof DownloadRecord::filename),
    {"downloaded", FieldKind::kInt64, offsetof(DownloadRecord, downloaded), 0, false},
    {"total", FieldKind::kInt64, offsetof(DownloadRecord, total), 0, false},
    // What a resume checks the server's file against; absent from files
    // written before downloads could be resumed, and then empty.
    text_member("etag", offsetof(DownloadRecord, etag), sizeof DownloadRecord::etag),
    text_member("last_modified", offsetof(DownloadRecord, last_modified), sizeof DownloadRecord::last_modified),
};

char* member_text(DownloadRecord& r, const HistoryField& f) { return reinterpret_cast<char*>(&r) + f.offset; }
const char* member_text(const DownloadRecord& r, const HistoryField& f) {
    return reinterpret_cast<const char*>(&r) + f.offset;
}
int64_t& member_int64(DownloadRecord& r, const HistoryField& f) {
    return *reinterpret_cast<int64_t*>(reinterpret_cast<char*>(&r) + f.offset);
}
int64_t member_int64(const DownloadRecord& r, const HistoryField& f) {
    return *reinterpret_cast<const int64_t*>(reinterpret_cast<const char*>(&r) + f.offset);
}

// One row of the file into r; false when a required field is missing.
// Texts are cut on a character boundary, so that they are written back as
// they were read. Numbers are read as a decimal prefix, which also takes the
// digits of a quoted number.
bool row_from_fields(const JsonFields& fields, DownloadRecord& r) {
    r = DownloadRecord{};
    r.in_use = 1;
    for (const HistoryField& f : kHistoryFields) {
        const auto it = fields.find(f.key);
        if (it == fields.end()) {
            if (f.required) return false;
            continue;
        }
        const std::string& v = it->second;
        if (f.kind == FieldKind::kText) {
            const size_t n = utf8_cut(v, f.size - 1);
            std::memcpy(member_text(r, f), v.data(), n);
        } else {
            member_int64(r, f) = std::strtoll(v.c_str(), nullptr, 10);
        }
    }
    return true;
}

int is_cancelled_or_interrupted(const char* status) {
    return std::strcmp(status, kStatusCancelled) == 0 || std::strcmp(status, kStatusInterrupted) == 0;
}

int is_done(const char* status) { return std::strcmp(status, kStatusDone) == 0; }

// Any status that starts with the word "error" is a failure.
int is_failed(const char* status) { return std::strncmp(status, kStatusErrorPrefix, 5) == 0; }

int is_queued(const char* status) { return std::strcmp(status, kStatusQueued) == 0; }

// A row's index in the table by its serial; -1 when it is gone. Call with g_dl_mutex held.
int row_index(uint64_t serial) {
    for (int i = 0; i < g_dl_count; ++i)
        if (g_downloads[i].serial == serial) return i;
    return -1;
}

// The partial files of dropped rows, as (dest_dir, filename).
using PartialNames = std::vector<std::pair<std::string, std::string>>;

// Drops the rows drop picks, keeping the others in order, and gives back the
// partial files that only dropped rows named: one that a kept row names
// (a twin of the same file) is that row's to resume. Call with g_dl_mutex held.
PartialNames drop_rows(const std::function<bool(const DownloadRecord&)>& drop) {
    PartialNames names;
    int kept = 0;
    for (int i = 0; i < g_dl_count; ++i) {
        const DownloadRecord& r = g_downloads[i];
        if (drop(r)) {
            names.emplace_back(r.dest_dir, r.filename);
            continue;
        }
        if (kept != i) g_downloads[kept] = r;
        ++kept;
    }
    for (int i = kept; i < g_dl_count; ++i) g_downloads[i] = DownloadRecord{};
    g_dl_count = kept;
    std::erase_if(names, [](const auto& name) {
        return std::any_of(g_downloads, g_downloads + g_dl_count, [&](const DownloadRecord& r) {
            return name.first == r.dest_dir && name.second == r.filename;
        });
    });
    return names;
}

// The bytes a row's partial file holds: 0 when there is none, or when it is
// not a regular file.
int64_t partial_size(const Config& cfg, const DownloadRecord& r) {
    const std::string path = dl_partial_path(cfg, r.dest_dir, r.filename);
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

void remove_partials(const PartialNames& names) {
    const Config cfg = config_get();
    for (const auto& [dest_dir, filename] : names) remove_partial_file(cfg, dest_dir.c_str(), filename.c_str());
}

// Queues the rows pick chooses again, as dl_requeue_interrupted describes;
// their jobs, in table order. Call with g_dl_mutex held.
std::vector<std::unique_ptr<DownloadJob>> requeue_rows(const std::function<bool(const DownloadRecord&)>& pick,
                                                       MakeJob make_job) {
    DownloadRecord* const end = g_downloads + g_dl_count;
    DownloadRecord* const first =
        std::stable_partition(g_downloads, end, [&](const DownloadRecord& r) { return !pick(r); });
    std::vector<std::unique_ptr<DownloadJob>> jobs;
    for (DownloadRecord* r = first; r != end; ++r) {
        r->serial = g_next_serial++;
        jobs.push_back(make_job(*r));
        jobs.back()->row = r->serial;
        copy_field(r->status, kStatusQueued);
        r->cancel_requested = 0;
        // downloaded stays: the partial file still holds those bytes, and a
        // resume starts from them (a fresh start sets it at its first report).
        r->speed_bps = 0;
        r->last_tick = 0;
        r->last_bytes = 0;
    }
    return jobs;
}

}  // namespace

const char* dl_library_name(int32_t library) {
    return library == kLibraryTv ? "tv" : library == kLibraryMovies ? "movies" : "";
}

int32_t dl_library_of(const char* name) {
    if (std::strcmp(name, "tv") == 0) return kLibraryTv;
    if (std::strcmp(name, "movies") == 0) return kLibraryMovies;
    return kLibraryNone;
}

int dl_is_live(const char* status) {
    return std::strcmp(status, kStatusQueued) == 0 || std::strcmp(status, kStatusDownloading) == 0;
}

int dl_is_ended(const char* status) {
    return is_done(status) || is_failed(status) || is_cancelled_or_interrupted(status);
}

int dl_is_retryable(const char* status) { return is_failed(status) || is_cancelled_or_interrupted(status); }

std::optional<DownloadRecord> dl_get(const char* id) {
    std::lock_guard lock(g_dl_mutex);
    const DownloadRecord* r = find_row(id);
    return r ? std::optional<DownloadRecord>(*r) : std::nullopt;
}

std::vector<DownloadRecord> dl_rows() {
    std::lock_guard lock(g_dl_mutex);
    return std::vector<DownloadRecord>(g_downloads, g_downloads + g_dl_count);
}

void dl_each(const std::function<void(const DownloadRecord&)>& visit) {
    std::lock_guard lock(g_dl_mutex);
    for (int i = 0; i < g_dl_count; ++i) visit(g_downloads[i]);
}

void history_save() {
    char path[512];
    config_history_path(path, sizeof path);
    std::lock_guard lock(g_dl_mutex);
    // The URLs carry the provider's credentials: owner-only.
    AtomicFile out(path, 0600);
    FILE* f = out.get();
    if (!f) return;
    std::fputc('[', f);
    for (int i = 0; i < g_dl_count; ++i) {
        const DownloadRecord& r = g_downloads[i];
        std::fputs(i ? ",{" : "{", f);
        for (const HistoryField& field : kHistoryFields) {
            std::fprintf(f, "%s\"%s\":", &field == kHistoryFields ? "" : ",", field.key);
            if (field.kind == FieldKind::kText)
                fwrite_json_str(f, member_text(r, field));
            else
                std::fprintf(f, "%" PRId64, member_int64(r, field));
        }
        std::fputc('}', f);
    }
    std::fputs("]\n", f);
    out.commit();
}

void history_load() {
    char path[512];
    config_history_path(path, sizeof path);
    // Nothing else runs yet at start-up; the lock only makes the load safe to
    // repeat where threads do exist (the engine tests).
    std::lock_guard lock(g_dl_mutex);
    const bool read = json_load_rows(path, [](const JsonFields& fields) {
        if (g_dl_count >= kMaxDownloads) return;
        DownloadRecord& r = g_downloads[g_dl_count];
        if (!row_from_fields(fields, r)) {
            r = DownloadRecord{};
            return;
        }
        r.serial = g_next_serial++;
        ++g_dl_count;
        // Whatever was waiting or running died with the last process.
        if (dl_is_live(r.status)) copy_field(r.status, kStatusInterrupted);
    });
    if (read) std::fprintf(stderr, "reelcrate: loaded %d history entries\n", g_dl_count);
}

void dl_count_partials() {
    const Config cfg = config_get();
    std::vector<std::pair<uint64_t, int64_t>> sizes;  // serial, bytes
    for (const DownloadRecord& r : dl_rows())
        if (dl_is_retryable(r.status)) sizes.emplace_back(r.serial, r.total > 0 ? partial_size(cfg, r) : 0);
    std::lock_guard lock(g_dl_mutex);
    for (const auto& [serial, bytes] : sizes)
        if (const int at = row_index(serial); at >= 0) g_downloads[at].downloaded = bytes;
}

std::string_view dl_trimmed_root(std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    return root;
}

std::string dl_library_dir(const Config& cfg, int32_t library, std::string_view rel_dir) {
    std::string dir(dl_trimmed_root(library == kLibraryMovies ? cfg.dl_dir_mov : cfg.dl_dir_tv));
    dir += '/';
    dir += rel_dir;
    return dir;
}

Queued queue_download(const Config& cfg, const char* id, const char* filename, const char* rel_dir,
                      const char* title, int is_movie, const char* cover_url) {
    auto job = std::make_unique<DownloadJob>();
    // The row keeps the URL and directory of the settings of now (the history
    // shows what was asked for); the worker forms the job's own when it starts.
    iptv_stream_url(cfg, job->url, sizeof job->url, is_movie, id);
    job->stream_kind = is_movie ? kStreamMovie : kStreamSeries;
    job->library = is_movie ? kLibraryMovies : kLibraryTv;
    copy_field(job->rel_dir, rel_dir);
    const std::string dest_dir = dl_library_dir(cfg, job->library, rel_dir);
    copy_field(job->dest_dir, dest_dir);
    copy_field(job->filename, filename);
    copy_field(job->title, title);
    copy_field(job->id, id);
    copy_field(job->cover_url, cover_url ? cover_url : "");

    // The caller's whole texts, not the cut copies: a cut name is not the file asked for.
    const std::string final_path = dest_dir + "/" + filename;
    struct stat st;
    if (stat(final_path.c_str(), &st) == 0 && st.st_size > 0) return Queued::kOnDisk;

    std::lock_guard order(g_order_mutex);
    {
        std::lock_guard lock(g_dl_mutex);
        if (find_live_row(job->id)) return Queued::kLive;
        DownloadRecord row = row_from_job(*job, is_movie);
        // The same file asked for again after a failure, a cancel or a
        // restart: what its partial file holds is worth keeping.
        if (const DownloadRecord* earlier = find_row(job->id);
            earlier && dl_is_retryable(earlier->status) && std::strcmp(earlier->dest_dir, row.dest_dir) == 0 &&
            std::strcmp(earlier->filename, row.filename) == 0) {
            row.total = earlier->total;
            copy_field(row.etag, earlier->etag);
            copy_field(row.last_modified, earlier->last_modified);
        }
        // A job never runs without a row: at a full table of live rows it is refused.
        if (g_dl_count == kMaxDownloads && !evict_oldest_ended()) return Queued::kFull;
        job->row = append_row(row);
    }
    history_save();
    queue_append(std::move(job));
    return Queued::kYes;
}

void queue_append(std::unique_ptr<DownloadJob> job) {
    auto node = std::make_unique<JobNode>();
    node->job = std::move(job);
    JobNode* const raw = node.get();
    std::lock_guard lock(g_q_mutex);
    if (g_q_tail)
        g_q_tail->next = std::move(node);
    else
        g_q_head = std::move(node);
    g_q_tail = raw;
    g_q_cond.notify_one();
}

std::unique_ptr<DownloadJob> queue_take() {
    std::unique_ptr<JobNode> node;
    {
        std::unique_lock lock(g_q_mutex);
        g_q_cond.wait(lock, [] { return g_q_head != nullptr; });
        node = std::move(g_q_head);
        g_q_head = std::move(node->next);
        if (!g_q_head) g_q_tail = nullptr;
    }
    return std::move(node->job);
}

std::vector<std::string> queue_waiting_ids() {
    std::vector<std::string> ids;
    std::lock_guard lock(g_q_mutex);
    for (const JobNode* n = g_q_head.get(); n; n = n->next.get()) ids.emplace_back(n->job->id);
    return ids;
}

namespace {

// Takes the waiting job of row out of the list, or gives null when none
// waits. The caller holds g_q_mutex.
std::unique_ptr<JobNode> unlink_job(uint64_t row) {
    JobNode* prev = nullptr;
    for (std::unique_ptr<JobNode>* link = &g_q_head; *link; link = &(*link)->next) {
        if ((*link)->job->row != row) {
            prev = link->get();
            continue;
        }
        std::unique_ptr<JobNode> node = std::move(*link);
        *link = std::move(node->next);
        if (g_q_tail == node.get()) g_q_tail = prev;
        return node;
    }
    return nullptr;
}

}  // namespace

int queue_remove(uint64_t row) {
    std::unique_ptr<JobNode> removed;  // freed after the lock is released
    std::lock_guard lock(g_q_mutex);
    removed = unlink_job(row);
    return removed ? 1 : 0;
}

int queue_to_head(uint64_t row) {
    std::lock_guard lock(g_q_mutex);
    std::unique_ptr<JobNode> node = unlink_job(row);
    if (!node) return 0;
    node->next = std::move(g_q_head);
    g_q_head = std::move(node);
    if (!g_q_tail) g_q_tail = g_q_head.get();
    return 1;
}

int dl_cancel(const char* id) {
    // The request names an id; from here on the cancel holds to the row the
    // id means now, so that a twin of it (a retry makes such) keeps its job.
    uint64_t serial = 0;
    bool was_queued = false;
    {
        std::lock_guard lock(g_dl_mutex);
        if (DownloadRecord* row = find_row(id)) {
            serial = row->serial;
            row->cancel_requested = 1;
            was_queued = std::strcmp(row->status, kStatusQueued) == 0;
            if (was_queued) copy_field(row->status, kStatusCancelled);
        }
    }
    // Only a queued row has a waiting job; a running one stops at its next report.
    const int removed = was_queued ? queue_remove(serial) : 0;
    history_save();
    return removed;
}

void dl_clear(DlClear which) {
    int (*drop)(const char*) = dl_is_ended;
    switch (which) {
        case DlClear::kEnded: drop = dl_is_ended; break;
        case DlClear::kCancelledOrInterrupted: drop = is_cancelled_or_interrupted; break;
        case DlClear::kDone: drop = is_done; break;
        case DlClear::kFailed: drop = is_failed; break;
    }
    PartialNames orphans;
    {
        std::lock_guard lock(g_dl_mutex);
        orphans = drop_rows([drop](const DownloadRecord& r) { return drop(r.status) != 0; });
    }
    history_save();
    remove_partials(orphans);
}

int dl_requeue_interrupted(MakeJob make_job) {
    std::lock_guard order(g_order_mutex);
    std::vector<std::unique_ptr<DownloadJob>> jobs;
    {
        std::lock_guard lock(g_dl_mutex);
        jobs = requeue_rows([](const DownloadRecord& r) { return std::strcmp(r.status, kStatusInterrupted) == 0; },
                            make_job);
    }
    history_save();
    for (auto& job : jobs) queue_append(std::move(job));
    return static_cast<int>(jobs.size());
}

Retry dl_retry(const char* id, MakeJob make_job) {
    std::lock_guard order(g_order_mutex);
    std::vector<std::unique_ptr<DownloadJob>> jobs;
    {
        std::lock_guard lock(g_dl_mutex);
        const DownloadRecord* r = find_row(id);
        if (!r) return Retry::kNoRow;
        if (dl_is_live(r->status)) return Retry::kLive;
        // "done", or a status of no kind this program writes (an edited file).
        if (!dl_is_retryable(r->status)) return Retry::kDone;
        const uint64_t serial = r->serial;
        jobs = requeue_rows([serial](const DownloadRecord& row) { return row.serial == serial; }, make_job);
    }
    history_save();
    queue_append(std::move(jobs.front()));
    return Retry::kYes;
}

namespace {

// A copy of the queued row the id means, or why there is none.
QueueOp queued_row(const char* id, DownloadRecord& row) {
    std::lock_guard lock(g_dl_mutex);
    const DownloadRecord* r = find_row(id);
    if (!r) return QueueOp::kNoRow;
    if (!is_queued(r->status)) return QueueOp::kNotQueued;
    row = *r;
    return QueueOp::kYes;
}

}  // namespace

QueueOp dl_move_to_top(const char* id) {
    std::lock_guard order(g_order_mutex);
    DownloadRecord row;
    if (const QueueOp q = queued_row(id, row); q != QueueOp::kYes) return q;
    const uint64_t serial = row.serial;
    // The worker may have taken the job meanwhile: then it runs already.
    if (!queue_to_head(serial)) return QueueOp::kNotQueued;
    {
        std::lock_guard lock(g_dl_mutex);
        const int at = row_index(serial);
        int first = 0;
        while (first < at && !is_queued(g_downloads[first].status)) ++first;
        if (at >= 0) std::rotate(g_downloads + first, g_downloads + at, g_downloads + at + 1);
    }
    history_save();
    return QueueOp::kYes;
}

QueueOp dl_unqueue(const char* id) {
    DownloadRecord row;
    if (const QueueOp q = queued_row(id, row); q != QueueOp::kYes) return q;
    const uint64_t serial = row.serial;
    if (!queue_remove(serial)) return QueueOp::kNotQueued;
    // Off the list, the job can no longer start, so its partial file stays
    // as it is now. Bytes there are a transfer a retry can go on from (this
    // row was retried): they are not thrown away by a removal from the
    // queue, which the user may not know holds them.
    const bool has_part = partial_size(config_get(), row) > 0;
    PartialNames orphans;
    {
        std::lock_guard lock(g_dl_mutex);
        // A twin of the same file that stays keeps naming the part, so the row can go.
        const bool twin = std::any_of(g_downloads, g_downloads + g_dl_count, [&](const DownloadRecord& r) {
            return r.serial != serial && std::strcmp(r.dest_dir, row.dest_dir) == 0 &&
                   std::strcmp(r.filename, row.filename) == 0;
        });
        const int at = row_index(serial);
        if (has_part && !twin && at >= 0) {
            DownloadRecord& r = g_downloads[at];
            // A cancel may have come meanwhile; it left the row ended already.
            if (is_queued(r.status)) copy_field(r.status, kStatusCancelled);
        } else {
            orphans = drop_rows([serial](const DownloadRecord& r) { return r.serial == serial; });
        }
    }
    history_save();
    remove_partials(orphans);
    return QueueOp::kYes;
}

uint64_t dl_put(const DownloadRecord& row) {
    std::lock_guard lock(g_dl_mutex);
    if (g_dl_count == kMaxDownloads) return 0;
    return append_row(row);
}

void dl_reset() {
    {
        std::lock_guard lock(g_dl_mutex);
        for (DownloadRecord& r : g_downloads) r = DownloadRecord{};
        g_dl_count = 0;
    }
    std::unique_ptr<JobNode> dropped;  // freed after the lock is released
    std::lock_guard lock(g_q_mutex);
    dropped = std::move(g_q_head);
    g_q_tail = nullptr;
}

JobStart dl_start(uint64_t row, const char* dest_dir, const char* partial, Validators& prior) {
    std::lock_guard lock(g_dl_mutex);
    DownloadRecord* r = job_row(row);
    if (!r) return JobStart::kNoRow;
    prior.total = r->total;
    copy_field(prior.etag, r->etag);
    copy_field(prior.last_modified, r->last_modified);
    if (r->cancel_requested) {
        copy_field(r->status, kStatusCancelled);
        return JobStart::kCancelled;
    }
    copy_field(r->status, kStatusDownloading);
    copy_field(r->dest_dir, dest_dir);
    r->speed_bps = 0;
    r->last_tick = 0;
    r->last_bytes = 0;
    r->last_byte_s = 0;
    // Claimed before the file is created, so that no clean request can
    // remove it between its creation and the start of the transfer.
    copy_field(g_active_partial, partial);
    return JobStart::kRun;
}

void dl_own_partial(uint64_t row) {
    std::lock_guard lock(g_dl_mutex);
    const DownloadRecord* r = job_row(row);
    if (!r) return;
    for (int i = 0; i < g_dl_count; ++i) {
        DownloadRecord& other = g_downloads[i];
        if (&other == r || !(dl_is_retryable(other.status) || is_queued(other.status)) ||
            std::strcmp(other.dest_dir, r->dest_dir) != 0 || std::strcmp(other.filename, r->filename) != 0)
            continue;
        other.total = 0;
        other.downloaded = 0;
        other.etag[0] = '\0';
        other.last_modified[0] = '\0';
    }
}

void dl_answer(uint64_t row, const Validators& answer) {
    std::lock_guard lock(g_dl_mutex);
    DownloadRecord* r = job_row(row);
    if (!r) return;
    r->total = answer.total;
    copy_field(r->etag, answer.etag);
    copy_field(r->last_modified, answer.last_modified);
}

bool dl_progress(uint64_t row, int64_t total, int64_t now_bytes, int64_t now_s) {
    std::lock_guard lock(g_dl_mutex);
    DownloadRecord* r = job_row(row);
    if (!r) return false;
    // The first report of a transfer counts as its last byte, so that one
    // that never receives any is seen to stall too.
    if (r->last_byte_s == 0 || now_bytes > r->downloaded) r->last_byte_s = now_s;
    if (total > 0) r->total = total;
    r->downloaded = now_bytes;
    if (r->last_tick == 0) {
        r->last_tick = now_s;
        r->last_bytes = now_bytes;
    } else if (r->last_tick != now_s) {
        const int64_t secs = now_s - r->last_tick;
        const int64_t bytes = now_bytes - r->last_bytes;
        // A clock that stepped back only restarts the sample.
        if (secs > 0 && bytes >= 0) r->speed_bps = static_cast<float>(bytes) / static_cast<float>(secs);
        r->last_tick = now_s;
        r->last_bytes = now_bytes;
    }
    return !r->cancel_requested;
}

JobEnd dl_end(uint64_t row, const JobFiles* files, const char* fail_status, std::string& why) {
    std::lock_guard lock(g_dl_mutex);
    g_active_partial[0] = '\0';
    DownloadRecord* r = job_row(row);
    JobEnd end = JobEnd::kDone;
    std::string status = kStatusDone;
    if (!r) {
        end = JobEnd::kNoRow;
    } else if (r->cancel_requested) {
        end = JobEnd::kCancelled;
        status = kStatusCancelled;
    } else if (fail_status) {
        end = JobEnd::kFailed;
        status = fail_status;
    } else if (const int err = rename_no_replace(files->dir_fd, files->partial, files->final_name); err != 0) {
        char buf[128];
        why = err == EEXIST ? std::string(kCauseFileExists) + ": " + files->final_path : strerror_r(err, buf, sizeof buf);
        end = JobEnd::kFailed;
        status = error_status(why);
    }
    // What a retry can continue stays; a name taken at the end or a row
    // that is gone leaves nothing to continue.
    const bool keep = files && files->resumable &&
                      (end == JobEnd::kCancelled || (end == JobEnd::kFailed && fail_status));
    if (end != JobEnd::kDone && files && !keep) unlinkat(files->dir_fd, files->partial, 0);
    if (r) {
        r->speed_bps = 0;
        copy_field(r->status, status);
    }
    return end;
}

void dl_unless_running(const std::string& path, const std::function<void()>& remove) {
    std::lock_guard lock(g_dl_mutex);
    if (path != g_active_partial) remove();
}
