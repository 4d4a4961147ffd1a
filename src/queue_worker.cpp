// queue_worker.cpp — the download worker: takes one job at a time off the
// list, transfers it into a partial file while xprogress keeps the row's
// figures, works out the outcome, settles the row in one ending and tells the
// user; and clean_partials, which removes leftover partial files. The table
// is reached only through queue.h's operations.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "buf.h"
#include "config.h"
#include "discord.h"
#include "curl_handle.h"
#include "file.h"
#include "iptv_api.h"
#include "jellyfin.h"
#include "notify.h"
#include "queue.h"
#include "status.h"

namespace {

static_assert(std::is_same_v<curl_off_t, int64_t>, "xprogress must match libcurl's callback type");

// The stall time in force; see dl_set_stall_seconds.
std::atomic<int> g_stall_seconds{kStallSeconds};

// Free space is looked at again after every this many bytes.
constexpr int64_t kSpaceCheckBytes = 4 << 20;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Free bytes for an unprivileged writer on the file system of dir_fd; -1 when unknown.
int64_t free_bytes(int dir_fd) {
    struct statvfs st;
    if (fstatvfs(dir_fd, &st) != 0) return -1;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    return bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

// min_free_mb in bytes, held at int64's limit.
int64_t reserve_bytes(const Config& cfg) {
    constexpr int64_t kMiB = 1 << 20;
    const int64_t mb = cfg.min_free_mb;
    if (mb <= 0) return 0;
    return mb > INT64_MAX / kMiB ? INT64_MAX : mb * kMiB;
}

// True when still_to_come more bytes would leave less free space than the reserve.
bool short_of_space(int dir_fd, int64_t reserve, int64_t still_to_come) {
    if (reserve <= 0) return false;
    const int64_t free = free_bytes(dir_fd);
    // A file system that cannot say is not taken for a full one.
    return free >= 0 && (free < reserve || free - reserve < still_to_come);
}

// mkdir -p for a library root, which is trusted as configured (it may be a
// link to another disk). Failures show when the root is opened.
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

// Where a job writes: its library root as configured and the directory
// names below it, one path component each.
struct Place {
    std::string root;
    std::vector<std::string> dirs;
};

// A root without its trailing slashes ("/" stays), for comparing paths.
std::string_view trimmed(std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    return root;
}

// The job's place when dest_dir lies below one of the library roots (the
// longest that matches) and every name below it is a plain name; else nullopt.
std::optional<Place> place_of(const Config& cfg, const char* dest_dir) {
    const std::string_view dest = dest_dir;
    std::optional<Place> best;
    size_t best_len = 0;
    for (const char* root : {cfg.dl_dir_tv, cfg.dl_dir_mov}) {
        const std::string_view r = trimmed(root);
        if (r.empty() || dest.substr(0, r.size()) != r) continue;
        if (dest.size() > r.size() && dest[r.size()] != '/' && r != "/") continue;
        if (best && r.size() <= best_len) continue;
        Place p{root, {}};
        std::string_view rest = dest.substr(r.size());
        bool plain = true;
        while (!rest.empty()) {
            const size_t slash = rest.find('/');
            const std::string_view name = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (name.empty()) continue;
            if (name == "." || name == "..") plain = false;
            p.dirs.emplace_back(name);
        }
        if (!plain) continue;
        best = std::move(p);
        best_len = r.size();
    }
    return best;
}

// A file name the worker may create in the job's directory: one component.
bool plain_name(const char* name) {
    return name[0] && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The status of a failed openat of name in dir, whose path is path: a link
// in the way says so; anything else names the path and the cause.
std::string open_failure(int dir, const char* name, const std::string& path, const char* what) {
    const int err = errno;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return kStatusLinkInTheWay;
    return error_status(std::string("can't create ") + what + path + ": " + std::strerror(err));
}

// Opens the job's directory: the root as configured, then every name below
// it without following a link, each made where it is missing. On failure
// the Fd is empty and fail is the status, naming the directory.
Fd open_place(const Place& place, std::string& fail) {
    make_dirs(place.root.c_str());
    Fd dir(open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        fail = error_status("can't open directory " + place.root + ": " + std::strerror(errno));
        return Fd();
    }
    std::string path = std::string(trimmed(place.root));
    for (const std::string& name : place.dirs) {
        path += "/" + name;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(dir.get(), name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT && mkdirat(dir.get(), name.c_str(), 0777) == 0)
            fd = openat(dir.get(), name.c_str(), kFlags);
        if (fd < 0) {
            fail = open_failure(dir.get(), name.c_str(), path, "directory ");
            return Fd();
        }
        dir = Fd(fd);
    }
    fail.clear();
    return dir;
}

// Creates the partial file (path names it for the user) afresh in dir,
// never through a link: a stale partial file (a regular one) is removed
// first, anything else there fails the job. On failure the Fd is empty and
// fail is the status.
Fd create_partial(int dir, const char* name, const std::string& path, std::string& fail) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, name, kFlags, 0666);
    struct stat st;
    if (fd < 0 && errno == EEXIST && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        unlinkat(dir, name, 0) == 0)
        fd = openat(dir, name, kFlags, 0666);
    if (fd < 0)
        fail = open_failure(dir, name, path, "");
    else
        fail.clear();
    return Fd(fd);
}

// Why a transfer bound to iface cannot even start: the interface does not
// exist. "" when it does, or when iface is an address or a host ("host!"),
// which libcurl resolves itself.
std::string missing_iface(const char* iface) {
    if (!iface[0] || std::strncmp(iface, "host!", 5) == 0) return "";
    const char* name = std::strncmp(iface, "if!", 3) == 0 ? iface + 3 : iface;
    unsigned char addr[sizeof(in6_addr)];
    if (name == iface && (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1)) return "";
    if (if_nametoindex(name) != 0) return "";
    return error_status(std::string("interface ") + name + " missing (bind_iface)");
}

// Null when the final name is free, else the status that ends the job. An
// empty regular file there is what queue_download lets a download replace
// (it counts as not downloaded), so it is removed.
const char* final_name_taken(int dir, const char* name) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
    if (S_ISREG(st.st_mode) && st.st_size == 0 && unlinkat(dir, name, 0) == 0) return nullptr;
    return kStatusFileExists;
}

// libcurl's limits on every download: HTTP and HTTPS only, also after a
// redirect (a provider's redirect must not send the credentials to another
// kind of server), a bounded number of redirects, and xprogress watching.
void limit_transfer(CURL* h, TransferWatch* watch) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xprogress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

CURLcode transfer(CURL* h, FILE* out, DownloadJob& job, const Config& cfg) {
    curl_easy_setopt(h, CURLOPT_URL, job.url);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 7200L);
    // An error page from the stream server is not the film.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (cfg.bind_iface[0]) curl_easy_setopt(h, CURLOPT_INTERFACE, cfg.bind_iface);
    if (cfg.max_recv_speed > 0) {
        curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(cfg.max_recv_speed));
    } else {
        // Uncapped, libcurl's 16 KiB default receive buffer costs about a fifth
        // of the throughput (a poll and a read per 16 KiB); the curl tool reads
        // 100 KiB at a time. Under a cap the default keeps the pacing closer.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
    }
    return curl_easy_perform(h);
}

// How a job went, before the row is settled: ok when the file may take its
// final name, else the row's status; message is for the chat and the log,
// empty when the failure tells nobody.
struct Outcome {
    bool ok = true;
    std::string status;
    std::string message;
    std::string why;  // the cause alone, for standard error
};

// A failure with its status; the message tells why, unless why is null.
Outcome failed(std::string status, const DownloadJob& job, const char* why) {
    Outcome o;
    o.ok = false;
    o.status = std::move(status);
    if (why) {
        o.message = failure_message(job.title, why);
        o.why = why;
    }
    return o;
}

// A failure found before the transfer, told like every other failure, with
// its status's own words (a directory or file that cannot be made names its
// path there).
Outcome failed_before(const std::string& status, const DownloadJob& job) {
    return failed(status, job, status.c_str() + std::strlen(kStatusErrorPrefix));
}

// Runs the transfer into the partial file, just created in dir under the name partial.
Outcome run_transfer(DownloadJob& job, int dir, Fd partial_fd, const char* partial, const Config& cfg) {
    FileHandle out(fdopen(partial_fd.get(), "wb"));
    if (!out) return failed_before(error_status(std::string("can't open ") + partial + ": " + std::strerror(errno)), job);
    partial_fd.release();  // the FILE owns it now
    TransferWatch watch;
    watch.row = job.row;
    watch.dir_fd = dir;
    watch.reserve = reserve_bytes(cfg);
    watch.stall_s = g_stall_seconds;
    CurlHandle curl(curl_easy_init());
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl) {
        limit_transfer(curl.get(), &watch);
        rc = transfer(curl.get(), out.get(), job, cfg);
    }
    curl.reset();
    // The last buffered bytes are written at the close, so a full disk can
    // show only there; a file cut short must not be taken for a whole one.
    if (std::fclose(out.release()) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stop == WatchStop::kStalled)
        return failed(kStatusStalled, job, "stalled");
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stop == WatchStop::kNoSpace)
        return failed(kStatusNoSpace, job, "not enough disk space");
    if (rc != CURLE_OK) {
        const char* why = curl_easy_strerror(rc);
        return failed(error_status(why), job, why);
    }
    struct stat st;
    if (fstatat(dir, partial, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0)
        return failed(kStatusEmptyFile, job, "empty file");
    return Outcome{};
}

// Tells the chat, the log, standard error and the media library how a
// settled job ended, with the job's settings.
void announce(JobEnd end, const DownloadJob& job, const Outcome& outcome, const Config& cfg) {
    const std::string& message = outcome.message;
    if (end == JobEnd::kDone) {
        const std::string done = std::string(":white_check_mark: Downloaded: **") + job.title + "**";
        discord_notify(cfg, done.c_str());
        notify_add(done.c_str(), "done");
        trigger_jellyfin_scan(cfg);
        update_show_manifest(job.dest_dir);
    } else if (end == JobEnd::kFailed && !message.empty()) {
        std::fprintf(stderr, "reelcrate: download failed: %s: %s\n", job.title, outcome.why.c_str());
        discord_notify(cfg, message.c_str());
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
// Nothing is written outside the libraries: the directories below a root
// are opened without following links, the partial file is made afresh
// without following one, and the final name never replaces a file.
void run_job(std::unique_ptr<DownloadJob> job) {
    // One snapshot for the whole job: a save while it runs reaches the next one.
    const Config cfg = config_get();
    if (job->stream_kind != kStreamAsGiven)
        iptv_stream_url(cfg, job->url, sizeof job->url, job->stream_kind == kStreamMovie, job->id);
    const std::optional<Place> place = plain_name(job->filename) ? place_of(cfg, job->dest_dir) : std::nullopt;
    char partial_name[sizeof job->filename + 5];
    fmt_cut(partial_name, sizeof partial_name, "%s.part", job->filename);
    // Spelled as clean_partials spells the paths it walks, so that it spares this file.
    std::string partial = place ? place->root : std::string(job->dest_dir);
    if (place)
        for (const std::string& name : place->dirs) partial += "/" + name;
    partial += std::string("/") + partial_name;

    const JobStart start = dl_start(job->row, partial.c_str());
    if (start == JobStart::kNoRow) return;
    history_save();
    if (start == JobStart::kCancelled) return;

    // A job that cannot even start fails here, named like every other failure.
    std::string fail = place ? "" : kStatusOutsideLibrary;
    Fd dir;
    if (fail.empty()) dir = open_place(*place, fail);
    if (fail.empty())
        if (const char* taken = final_name_taken(dir.get(), job->filename)) fail = taken;
    if (fail.empty() && short_of_space(dir.get(), reserve_bytes(cfg), 0)) fail = kStatusNoSpace;
    if (fail.empty()) fail = missing_iface(cfg.bind_iface);
    Fd part;
    if (fail.empty()) part = create_partial(dir.get(), partial_name, partial, fail);
    const bool made = fail.empty();
    Outcome outcome =
        made ? run_transfer(*job, dir.get(), std::move(part), partial_name, cfg) : failed_before(fail, *job);

    const JobFiles files{dir.get(), partial_name, job->filename};
    std::string why;
    const JobEnd end = dl_end(job->row, made ? &files : nullptr, outcome.ok ? nullptr : outcome.status.c_str(), why);
    if (end == JobEnd::kNoRow) return;
    history_save();
    if (!why.empty()) {
        outcome.message = failure_message(job->title, why.c_str());
        outcome.why = why;
    }
    announce(end, *job, outcome, cfg);
}

}  // namespace

void dl_worker() {
    for (;;) run_job(queue_take());
}

void dl_set_stall_seconds(long seconds) {
    g_stall_seconds = seconds > 0 && seconds < kStallSeconds ? static_cast<int>(seconds) : kStallSeconds;
}

int xprogress(void* clientp, int64_t dltotal, int64_t dlnow, int64_t, int64_t) {
    TransferWatch& w = *static_cast<TransferWatch*>(clientp);
    // No row left to show the transfer on, or a cancel: stop it, the ending settles the job.
    if (!dl_progress(w.row, dltotal, dlnow, std::time(nullptr))) {
        w.stop = WatchStop::kRow;
        return 1;
    }
    // A window closes as soon as it has brought stall_s bytes; one that stays
    // open for stall_s seconds was slower than a byte a second all along.
    // libcurl reports at least once a second, also while nothing arrives.
    const int64_t now = steady_ms();
    if (w.window_ms < 0 || dlnow - w.window_bytes >= w.stall_s) {
        w.window_ms = now;
        w.window_bytes = dlnow;
    } else if (now - w.window_ms >= static_cast<int64_t>(w.stall_s) * 1000) {
        w.stop = WatchStop::kStalled;
        return 1;
    }
    if (w.reserve > 0 && w.dir_fd >= 0) {
        const bool length_news = dltotal > 0 && !w.length_checked;
        if (length_news || w.checked_bytes < 0 || dlnow - w.checked_bytes >= kSpaceCheckBytes) {
            w.length_checked = w.length_checked || dltotal > 0;
            w.checked_bytes = dlnow;
            if (short_of_space(w.dir_fd, w.reserve, dltotal > dlnow ? dltotal - dlnow : 0)) {
                w.stop = WatchStop::kNoSpace;
                return 1;
            }
        }
    }
    return 0;
}

void clean_partials() {
    const Config cfg = config_get();
    for (const char* root : {cfg.dl_dir_tv, cfg.dl_dir_mov}) {
        if (!root[0]) continue;
        Fd fd(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        std::string path = root;
        clean_dir(std::move(fd), path);
    }
}
