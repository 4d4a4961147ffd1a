// queue_worker.cpp — the download worker: takes one job at a time off the
// list, transfers it into a partial file while xprogress keeps the row's
// figures, works out the outcome, settles the row in one ending and tells the
// user; and clean_partials, which removes leftover partial files. The table
// is reached only through queue.h's operations.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>

#include "buf.h"
#include "config.h"
#include "discord.h"
#include "curl_handle.h"
#include "file.h"
#include "jellyfin.h"
#include "notify.h"
#include "queue.h"
#include "status.h"

namespace {

static_assert(std::is_same_v<curl_off_t, int64_t>, "xprogress must match libcurl's callback type");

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

// The failure message the chat and the notification log get.
std::string failure_message(const char* title, const char* why) {
    return std::string(":x: Download failed: **") + title + "** \xE2\x80\x94 " + why;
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

// How a transfer went, before the row is settled: ok when the file may take
// its final name, else the row's status; message is for the chat and the
// log, empty when the failure tells nobody.
struct Outcome {
    bool ok = true;
    std::string status;
    std::string message;
};

// Opens the partial file and runs the transfer into it.
Outcome run_transfer(DownloadJob& job, const char* partial) {
    Outcome o;
    FileHandle out(std::fopen(partial, "wb"));
    if (!out) {
        o.ok = false;
        o.status = kStatusCantOpen;
        return o;
    }
    CurlHandle curl(curl_easy_init());
    CURLcode rc = curl ? transfer(curl.get(), out.get(), job) : CURLE_FAILED_INIT;
    curl.reset();
    // The last buffered bytes are written at the close, so a full disk can
    // show only there; a file cut short must not be taken for a whole one.
    if (std::fclose(out.release()) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    struct stat st;
    if (rc != CURLE_OK) {
        const char* why = curl_easy_strerror(rc);
        o.ok = false;
        o.status = error_status(why);
        o.message = failure_message(job.title, why);
    } else if (stat(partial, &st) != 0 || st.st_size == 0) {
        o.ok = false;
        o.status = kStatusEmptyFile;
        o.message = failure_message(job.title, "empty file");
    }
    return o;
}

// Tells the chat, the log and the media library how a settled job ended.
void announce(JobEnd end, const DownloadJob& job, const std::string& message) {
    if (end == JobEnd::kDone) {
        const std::string done = std::string(":white_check_mark: Downloaded: **") + job.title + "**";
        discord_notify(done.c_str());
        notify_add(done.c_str(), "done");
        trigger_jellyfin_scan();
        update_show_manifest(job.dest_dir);
    } else if (end == JobEnd::kFailed && !message.empty()) {
        discord_notify(message.c_str());
        notify_add(message.c_str(), "error");
    }
}

bool is_partial_name(const char* name) {
    const size_t n = std::strlen(name);
    return n >= 5 && std::strcmp(name + n - 5, ".part") == 0;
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
        if (is_partial_name(name))
            dl_unless_running(path, [&] { unlinkat(fd, name, is_dir ? AT_REMOVEDIR : 0); });
        path.resize(len);
    }
}

// Runs one job to its end. A job whose row was cancelled or cleared away
// before it started ends without a trace, and so does one whose row a clear
// removed while it ran: no final file, no status change, no message.
void run_job(std::unique_ptr<DownloadJob> job) {
    make_dirs(job->dest_dir);
    char final_path[kFinalPathMax];
    char partial[kPartialPathMax];
    std::snprintf(final_path, sizeof final_path, "%s/%s", job->dest_dir, job->filename);
    std::snprintf(partial, sizeof partial, "%s.part", final_path);

    const JobStart start = dl_start(job->id, partial);
    if (start == JobStart::kNoRow) return;
    history_save();
    if (start == JobStart::kCancelled) return;

    Outcome outcome = run_transfer(*job, partial);
    std::string why;
    const JobEnd end = dl_end(job->id, partial, final_path, outcome.ok ? nullptr : outcome.status.c_str(), why);
    if (end == JobEnd::kNoRow) return;
    history_save();
    if (!why.empty()) outcome.message = failure_message(job->title, why.c_str());
    announce(end, *job, outcome.message);
}

}  // namespace

void dl_worker() {
    for (;;) run_job(queue_take());
}

int xprogress(void* clientp, int64_t dltotal, int64_t dlnow, int64_t, int64_t) {
    // No row left to show the transfer on, or a cancel: stop it, the ending settles the job.
    return dl_progress(static_cast<const char*>(clientp), dltotal, dlnow, std::time(nullptr)) ? 0 : 1;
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
