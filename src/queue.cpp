// queue.cpp — the download table with its history file, and the job list.
// The worker that consumes the list lives in worker.cpp.
#include "queue.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "buf.h"
#include "config.h"
#include "file.h"
#include "iptv_api.h"
#include "json.h"

DownloadRecord g_downloads[kMaxDownloads];
int32_t g_dl_count;
std::mutex g_dl_mutex;

std::unique_ptr<JobNode> g_q_head;
JobNode* g_q_tail;
std::mutex g_q_mutex;
std::condition_variable& g_q_cond = *new std::condition_variable;

namespace {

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

// A text read back from the history file into a field: escapes undone, then cut.
template <std::size_t N>
void load_field(char (&dst)[N], const CText& value) {
    copy_field(dst, value ? json_unescape(value.get()) : std::string());
}

int64_t load_number(const CText& value) {
    return value ? std::strtoll(value.get(), nullptr, 10) : 0;
}

}  // namespace

int dl_is_live(const char* status) {
    return std::strcmp(status, "queued") == 0 || std::strcmp(status, "downloading") == 0;
}

int dl_is_ended(const char* status) {
    return std::strcmp(status, "done") == 0 || std::strncmp(status, "error", 5) == 0 ||
           std::strcmp(status, "cancelled") == 0 || std::strcmp(status, "interrupted") == 0;
}

DownloadRecord* dl_find(const char* id) {
    DownloadRecord* newest = nullptr;
    for (int i = g_dl_count - 1; i >= 0; --i) {
        DownloadRecord& r = g_downloads[i];
        if (std::strcmp(r.id, id) != 0) continue;
        if (dl_is_live(r.status)) return &r;
        if (!newest) newest = &r;
    }
    return newest;
}

DownloadRecord* dl_find_live(const char* id) {
    DownloadRecord* r = dl_find(id);
    return r && dl_is_live(r->status) ? r : nullptr;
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
        if (i) std::fputc(',', f);
        const std::pair<const char*, const char*> texts[] = {
            {"{\"id\":", r.id},
            {",\"name\":", r.name},
            {",\"status\":", r.status},
            {",\"cover_url\":", r.cover_url},
            {",\"url\":", r.url},
            {",\"dest_dir\":", r.dest_dir},
            {",\"filename\":", r.filename},
        };
        for (const auto& [key, text] : texts) {
            std::fputs(key, f);
            fwrite_json_str(f, text);
        }
        std::fprintf(f, ",\"downloaded\":%ld,\"total\":%ld}", static_cast<long>(r.downloaded),
                     static_cast<long>(r.total));
    }
    std::fputs("]\n", f);
    out.commit();
}

void history_load() {
    char path[512];
    config_history_path(path, sizeof path);
    std::string text;
    if (!file_read_all(path, text)) return;
    const auto items = json_array(text.c_str());
    if (!items) return;

    // Nothing else runs yet at start-up; the lock only makes the load safe to
    // repeat where threads do exist (the engine tests).
    std::lock_guard lock(g_dl_mutex);
    for (const std::string& item : *items) {
        if (g_dl_count >= kMaxDownloads) break;
        const char* obj = item.c_str();
        CText id = json_str(obj, "id");
        CText name = json_str(obj, "name");
        CText status = json_str(obj, "status");
        if (!id || !name || !status) continue;

        DownloadRecord& r = g_downloads[g_dl_count++];
        r = DownloadRecord{};
        r.in_use = 1;
        load_field(r.id, id);
        load_field(r.name, name);
        load_field(r.status, status);
        load_field(r.cover_url, json_str(obj, "cover_url"));
        load_field(r.url, json_str(obj, "url"));
        load_field(r.dest_dir, json_str(obj, "dest_dir"));
        load_field(r.filename, json_str(obj, "filename"));
        r.downloaded = load_number(json_str(obj, "downloaded"));
        r.total = load_number(json_str(obj, "total"));
        // Whatever was waiting or running died with the last process.
        if (dl_is_live(r.status)) copy_field(r.status, "interrupted");
    }
    std::fprintf(stderr, "reelcrate: loaded %d history entries\n", g_dl_count);
}

void queue_download(const char* id, const char* filename, const char* dest_dir,
                    const char* title, int is_movie, const char* cover_url) {
    auto job = std::make_unique<DownloadJob>();
    iptv_stream_url(job->url, sizeof job->url, is_movie, id);
    copy_field(job->dest_dir, dest_dir);
    copy_field(job->filename, filename);
    copy_field(job->title, title);
    copy_field(job->id, id);
    copy_field(job->cover_url, cover_url ? cover_url : "");

    // The caller's whole texts, not the cut copies: a cut name is not the file asked for.
    const std::string final_path = std::string(dest_dir) + "/" + filename;
    struct stat st;
    if (stat(final_path.c_str(), &st) == 0 && st.st_size > 0) return;

    {
        std::lock_guard lock(g_dl_mutex);
        if (dl_find_live(job->id)) return;
        // A job never runs without a row: at a full table of live rows it is refused.
        if (g_dl_count == kMaxDownloads && !evict_oldest_ended()) return;
        DownloadRecord& r = g_downloads[g_dl_count++];
        r = DownloadRecord{};
        r.in_use = 1;
        copy_field(r.id, job->id);
        copy_field(r.name, job->title);
        copy_field(r.status, "queued");
        copy_field(r.cover_url, job->cover_url);
        copy_field(r.url, job->url);
        copy_field(r.dest_dir, job->dest_dir);
        copy_field(r.filename, job->filename);
        r.is_movie = is_movie ? 1 : 0;
    }
    history_save();
    queue_append(std::move(job));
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

int queue_remove(const char* id) {
    // Each "queued" row of the id is owed a waiting job. A cancel that named
    // the running row of an id that also has a queued row (a retry makes
    // such twins) must not take that row's job: the row would stay "queued"
    // with nothing to run it, live for good and barring the id. A job too
    // many is harmless: finding no live row, it ends without a trace.
    int owed = 0;
    {
        std::lock_guard lock(g_dl_mutex);
        for (int i = 0; i < g_dl_count; ++i) {
            const DownloadRecord& r = g_downloads[i];
            if (std::strcmp(r.id, id) == 0 && std::strcmp(r.status, "queued") == 0) ++owed;
        }
    }
    std::unique_ptr<JobNode> removed;  // freed after the lock is released
    std::lock_guard lock(g_q_mutex);
    std::unique_ptr<JobNode>* first = nullptr;  // the link that holds the first waiting job of the id
    JobNode* before_first = nullptr;
    JobNode* prev = nullptr;
    int waiting = 0;
    for (std::unique_ptr<JobNode>* link = &g_q_head; *link; link = &(*link)->next) {
        if (std::strcmp((*link)->job->id, id) == 0 && waiting++ == 0) {
            first = link;
            before_first = prev;
        }
        prev = link->get();
    }
    if (waiting <= owed) return 0;
    removed = std::move(*first);
    *first = std::move(removed->next);
    if (g_q_tail == removed.get()) g_q_tail = before_first;
    return 1;
}
