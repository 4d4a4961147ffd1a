// worker.cpp — the download worker: takes one job at a time off the list,
// transfers it into a partial file while xprogress keeps the row's figures,
// settles the outcome and tells the user; and clean_partials, which removes
// leftover partial files. Shares the table and its lock with queue.cpp.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>

#include "buf.h"
#include "config.h"
#include "discord.h"
#include "file.h"
#include "iptv_api.h"
#include "jellyfin.h"
#include "notify.h"
#include "queue.h"

namespace {

static_assert(std::is_same_v<curl_off_t, int64_t>, "xprogress must match libcurl's callback type");

// dest_dir (511) + "/" + filename (255), and that + ".part".
constexpr size_t kFinalMax = 768;
constexpr size_t kPartialMax = kFinalMax + 5;

// The partial file of the transfer in progress, "" when none, so that a clean
// request does not pull the file from under it. Guarded by g_dl_mutex.
char g_active_partial[kPartialMax];

// mkdir -p: every missing parent too. Failures show when the partial file is opened.
void make_dirs(const char* dir) {
    char path[512];
    std::snprintf(path, sizeof path, "%s", dir);
    for (char* p = path; *p; ++p) {
        if (*p != '/' || p == path) continue;
        *p = '\0';
        mkdir(path, 0777);
        *p = '/';
    }
    mkdir(path, 0777);
}

// "error: " and why, cut so that the whole status is at most 62 characters.
void set_error(DownloadRecord& r, const char* why) {
    char status[63];
    std::snprintf(status, sizeof status, "error: %s", why);
    copy_field(r.status, status);
}

void failure_message(char (&msg)[512], const char* title, const char* why) {
    std::snprintf(msg, sizeof msg, ":x: Download failed: **%s** \xE2\x80\x94 %s", title, why);
}

enum class Start { kRun, kCancelled, kNoRow };

// Marks the job's row "downloading", or "cancelled" when its cancel flag is
// set. A cancel that came after the worker took the job off the list has
// already made the row "cancelled", so the job finds no row of its own.
Start start_job(const DownloadJob& job, const char* partial) {
    std::lock_guard lock(g_dl_mutex);
    DownloadRecord* r = dl_find_live(job.id);
    if (!r) return Start::kNoRow;
    if (r->cancel_requested) {
        copy_field(r->status, "cancelled");
        return Start::kCancelled;
    }
    copy_field(r->status, "downloading");
    r->speed_bps = 0;
    r->last_tick = 0;
    r->last_bytes = 0;
    // Claimed before the file is created, so that no clean request can
    // remove it between its creation and the start of the transfer.
    copy_field(g_active_partial, partial);
    return Start::kRun;
}

CURLcode transfer(CURL* h, FILE* out, DownloadJob& job) {
    curl_easy_setopt(h, CURLOPT_URL, job.url);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 7200L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xprogress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, job.id);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // An error page from the stream server is not the film.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (g_cfg.bind_iface[0]) curl_easy_setopt(h, CURLOPT_INTERFACE, g_cfg.bind_iface);
    if (g_cfg.max_recv_speed > 0) {
        curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(g_cfg.max_recv_speed));
    } else {
        // Uncapped, libcurl's 16 KiB default receive buffer costs about a fifth
        // of the throughput (a poll and a read per 16 KiB); the curl tool reads
        // 100 KiB at a time. Under a cap the default keeps the pacing closer.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
    }
    return curl_easy_perform(h);
}

enum class Outcome { kNoRow, kCancelled, kDone, kFailed };

// Settles the job's row after the transfer. The partial file is moved or
// removed under the lock, so that a file has its final name exactly when its
// row says "done".
Outcome finish_job(const DownloadJob& job, const char* partial, const char* final_path, CURLcode rc,
                   char (&msg)[512]) {
    struct stat st;
    const bool present = stat(partial, &st) == 0 && st.st_size > 0;

    std::lock_guard lock(g_dl_mutex);
    g_active_partial[0] = '\0';
    DownloadRecord* r = dl_find_live(job.id);
    if (!r) {
        unlink(partial);
        return Outcome::kNoRow;
    }
    r->speed_bps = 0;
    if (r->cancel_requested) {
        copy_field(r->status, "cancelled");
        unlink(partial);
        return Outcome::kCancelled;
    }
    if (rc != CURLE_OK) {
        unlink(partial);
        const char* why = curl_easy_strerror(rc);
        set_error(*r, why);
        failure_message(msg, job.title, why);
        return Outcome::kFailed;
    }
    if (!present) {
        copy_field(r->status, "error: empty file (bad url?)");
        unlink(partial);
        std::snprintf(msg, sizeof msg, ":x: Download failed: **%s** \xE2\x80\x94 empty file", job.title);
        return Outcome::kFailed;
    }
    if (rename(partial, final_path) != 0) {
        char buf[128];
        const char* why = strerror_r(errno, buf, sizeof buf);
        unlink(partial);
        set_error(*r, why);
        failure_message(msg, job.title, why);
        return Outcome::kFailed;
    }
    copy_field(r->status, "done");
    std::snprintf(msg, sizeof msg, ":white_check_mark: Downloaded: **%s**", job.title);
    return Outcome::kDone;
}

bool is_partial_name(const char* name) {
    const size_t n = std::strlen(name);
    return n >= 5 && std::strcmp(name + n - 5, ".part") == 0;
}

// Removes one partial entry, unless it is the running transfer's. Compared
// and removed under one hold of the lock: the worker claims its path under
// the same lock before it creates the file.
void remove_partial(int dir_fd, const char* name, const std::string& path, bool is_dir) {
    std::lock_guard lock(g_dl_mutex);
    if (path == g_active_partial) return;
    unlinkat(dir_fd, name, is_dir ? AT_REMOVEDIR : 0);
}

// Depth first, so that a directory named *.part is emptied of partial files
// before its own removal is tried. path is spelled as the worker spells its
// partial path (library directory, then "/" and each name), which is how the
// running transfer's file is recognised.
void clean_dir(Fd dir_fd, std::string& path) {
    DirHandle dir(fdopendir(dir_fd.get()));
    if (!dir) return;
    dir_fd.release();  // the DIR owns it now
    const int fd = dirfd(dir.get());
    while (const dirent* e = readdir(dir.get())) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const size_t len = path.size();
        path += '/';
        path += name;
        const bool is_dir = S_ISDIR(st.st_mode);
        if (is_dir) {
            Fd sub(openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() >= 0) clean_dir(std::move(sub), path);
        }
        if (is_partial_name(name)) remove_partial(fd, name, path, is_dir);
        path.resize(len);
    }
}

}  // namespace

void dl_worker() {
    for (;;) {
        std::unique_ptr<JobNode> node;
        {
            std::unique_lock lock(g_q_mutex);
            g_q_cond.wait(lock, [] { return g_q_head != nullptr; });
            node = std::move(g_q_head);
            g_q_head = std::move(node->next);
            if (!g_q_head) g_q_tail = nullptr;
        }
        do_download(std::move(node->job));
    }
}

void do_download(std::unique_ptr<DownloadJob> job) {
    make_dirs(job->dest_dir);
    char final_path[kFinalMax];
    char partial[kPartialMax];
    std::snprintf(final_path, sizeof final_path, "%s/%s", job->dest_dir, job->filename);
    std::snprintf(partial, sizeof partial, "%s.part", final_path);

    const Start start = start_job(*job, partial);
    // A job whose row was cancelled or cleared away ends without a trace.
    if (start == Start::kNoRow) return;
    history_save();
    if (start == Start::kCancelled) return;

    CurlHandle curl(curl_easy_init());
    FileHandle out(std::fopen(partial, "wb"));
    if (!out) {
        {
            std::lock_guard lock(g_dl_mutex);
            g_active_partial[0] = '\0';
            if (DownloadRecord* r = dl_find_live(job->id)) copy_field(r->status, "error: can't open file");
        }
        history_save();
        return;
    }
    CURLcode rc = curl ? transfer(curl.get(), out.get(), *job) : CURLE_FAILED_INIT;
    curl.reset();
    // The last buffered bytes are written at the close, so a full disk can
    // show only there; a file cut short must not be taken for a whole one.
    if (std::fclose(out.release()) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;

    char msg[512] = "";
    const Outcome outcome = finish_job(*job, partial, final_path, rc, msg);
    if (outcome == Outcome::kNoRow) return;
    history_save();
    if (outcome == Outcome::kDone) {
        discord_notify(msg);
        notify_add(msg, "done");
        trigger_jellyfin_scan();
        update_show_manifest(job->dest_dir);
    } else if (outcome == Outcome::kFailed) {
        discord_notify(msg);
        notify_add(msg, "error");
    }
}

int xprogress(void* clientp, int64_t dltotal, int64_t dlnow, int64_t, int64_t) {
    const int64_t now = std::time(nullptr);
    std::lock_guard lock(g_dl_mutex);
    DownloadRecord* r = dl_find_live(static_cast<const char*>(clientp));
    // No row left to show the transfer on: stop it, the outcome step drops the job.
    if (!r) return 1;
    r->total = dltotal;
    r->downloaded = dlnow;
    if (r->last_tick == 0) {
        r->last_tick = now;
        r->last_bytes = dlnow;
    } else if (r->last_tick != now) {
        const int64_t secs = now - r->last_tick;
        const int64_t bytes = dlnow - r->last_bytes;
        // A clock that stepped back only restarts the sample.
        if (secs > 0 && bytes >= 0) r->speed_bps = static_cast<float>(bytes) / static_cast<float>(secs);
        r->last_tick = now;
        r->last_bytes = dlnow;
    }
    return r->cancel_requested;
}

void clean_partials() {
    for (const char* root : {g_cfg.dl_dir_tv, g_cfg.dl_dir_mov}) {
        if (!root[0]) continue;
        Fd fd(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        std::string path = root;
        clean_dir(std::move(fd), path);
    }
}
