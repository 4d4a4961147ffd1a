// queue_worker.cpp — the download worker: takes one job at a time off the
// list, transfers it into a partial file while xprogress keeps the row's
// figures, works out the outcome, settles the row in one ending and tells the
// user; and clean_partials, which removes leftover partial files. The table
// is reached only through queue.h's operations.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "buf.h"
#include "config.h"
#include "discord.h"
#include "curl_handle.h"
#include "file.h"
#include "iface.h"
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

// a + b for two counts of bytes, held at int64's limit: a server may
// announce a length as large as int64 holds.
int64_t add_held(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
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

// False when what is still to come of an answer (its announced length
// less the now bytes that came) would leave less free space than the
// reserve; looked at when the length is first known and after every
// kSpaceCheckBytes, from the write path and from xprogress alike.
bool room_for_rest(TransferWatch& w, int64_t length, int64_t now) {
    if (w.reserve <= 0 || w.dir_fd < 0) return true;
    const bool length_news = length > 0 && !w.length_checked;
    if (!length_news && w.checked_bytes >= 0 && now - w.checked_bytes < kSpaceCheckBytes) return true;
    w.length_checked = w.length_checked || length > 0;
    w.checked_bytes = now;
    return !short_of_space(w.dir_fd, w.reserve, length > now ? length - now : 0);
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

// The names of a path below a root, one component each, empty ones
// skipped; nullopt when one is "." or "..".
std::optional<std::vector<std::string>> plain_dirs(std::string_view rest) {
    std::vector<std::string> dirs;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty()) continue;
        if (name == "." || name == "..") return std::nullopt;
        dirs.emplace_back(name);
    }
    return dirs;
}

// The job's place when dest_dir lies below one of the library roots (the
// longest that matches) and every name below it is a plain name; else nullopt.
std::optional<Place> place_of(const Config& cfg, const char* dest_dir) {
    const std::string_view dest = dest_dir;
    std::optional<Place> best;
    size_t best_len = 0;
    for (const char* root : {cfg.dl_dir_tv, cfg.dl_dir_mov}) {
        const std::string_view r = dl_trimmed_root(root);
        if (r.empty() || dest.substr(0, r.size()) != r) continue;
        if (dest.size() > r.size() && dest[r.size()] != '/' && r != "/") continue;
        if (best && r.size() <= best_len) continue;
        auto dirs = plain_dirs(dest.substr(r.size()));
        if (!dirs) continue;
        best = Place{root, std::move(*dirs)};
        best_len = r.size();
    }
    return best;
}

// The place of a job: a library's job below that library's root as in force
// now, its dest_dir set to the whole path (for the manifest and the
// messages); any other job (a row of an older history file) where its whole
// directory lies. Nullopt, with dest_dir naming the path, when it is not
// below a root or does not fit.
std::optional<Place> job_place(const Config& cfg, DownloadJob& job) {
    if (job.library == kLibraryNone) return place_of(cfg, job.dest_dir);
    const char* root = job.library == kLibraryMovies ? cfg.dl_dir_mov : cfg.dl_dir_tv;
    const std::string whole = dl_library_dir(cfg, job.library, job.rel_dir);
    copy_field(job.dest_dir, whole);
    auto dirs = plain_dirs(job.rel_dir);
    if (!root[0] || !dirs || whole.size() >= sizeof job.dest_dir) return std::nullopt;
    return Place{root, std::move(*dirs)};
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
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return error_status(std::string(kCauseLinkInTheWay) + ": " + path);
    return error_status(std::string("can't create ") + what + path + ": " + std::strerror(err));
}

// Opens the job's directory: the root as configured, then every name below
// it without following a link, each made where it is missing when make is
// set. On failure the Fd is empty and fail is the status, naming the directory.
// With parent given it gets the directory above the job's (reached the same
// way), or stays empty when the job's directory is the root itself.
Fd open_place(const Place& place, std::string& fail, bool make = true, Fd* parent = nullptr) {
    if (make) make_dirs(place.root.c_str());
    Fd dir(open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        fail = error_status("can't open directory " + place.root + ": " + std::strerror(errno));
        return Fd();
    }
    std::string path = std::string(dl_trimmed_root(place.root));
    for (const std::string& name : place.dirs) {
        path += "/" + name;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(dir.get(), name.c_str(), kFlags);
        if (fd < 0 && make && errno == ENOENT && mkdirat(dir.get(), name.c_str(), 0777) == 0)
            fd = openat(dir.get(), name.c_str(), kFlags);
        if (fd < 0) {
            fail = open_failure(dir.get(), name.c_str(), path, "directory ");
            if (parent) parent->reset();
            return Fd();
        }
        if (parent) *parent = std::move(dir);
        dir = Fd(fd);
    }
    fail.clear();
    return dir;
}

// The partial file's name for a job's file name.
std::string partial_name_of(const char* filename) {
    char name[sizeof DownloadJob::filename + 5];
    fmt_cut(name, sizeof name, "%s.part", filename);
    return name;
}

// The partial file's path below place, spelled as clean_partials spells the
// paths it walks (the root as configured, then "/" and each name), so that
// the running transfer's file is recognised.
std::string partial_path_in(const Place& place, const std::string& partial_name) {
    std::string path = place.root;
    for (const std::string& name : place.dirs) path += "/" + name;
    return path + "/" + partial_name;
}

// The partial file in dir that a retry continues: a regular file of one
// link (appending through a second link would change another file), not
// reached through a symbolic link, holding some but not all of the total
// bytes the row knows of. Its size goes to have; an empty Fd when there is
// nothing to continue, and the file is then created afresh.
Fd open_resumable(int dir, const char* name, int64_t total, int64_t& have) {
    have = 0;
    if (total <= 0) return Fd();
    // O_NONBLOCK: opening a FIFO planted there must not wait for a reader;
    // it means nothing for a regular file.
    Fd fd(openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size <= 0 || st.st_size >= total)
        return Fd();
    have = st.st_size;
    return fd;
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

// Empty when the final name is free, else the status that ends the job,
// naming path. An empty regular file there is what queue_download lets a
// download replace (it counts as not downloaded), so it is removed.
std::string final_name_taken(int dir, const char* name, const std::string& path) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
    if (S_ISREG(st.st_mode) && st.st_size == 0 && unlinkat(dir, name, 0) == 0) return "";
    return error_status(std::string(kCauseFileExists) + ": " + path);
}

// libcurl's limits on every download: HTTP and HTTPS only, also after a
// redirect (a provider's redirect must not send the credentials to another
// kind of server), a bounded number of redirects, and xprogress watching.
void limit_transfer(CURL* h, TransferWatch* watch) {
    curl_http_only(h);
    curl_opt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_opt(h, CURLOPT_XFERINFOFUNCTION, xprogress);
    curl_opt(h, CURLOPT_XFERINFODATA, watch);
    curl_opt(h, CURLOPT_NOPROGRESS, 0L);
}

// The partial file's writes: the stream is gathered into a few MiB and
// written with write() straight to the descriptor, so a gigabyte costs a few
// hundred system calls instead of ten thousand stdio flushes. The first
// bytes go out at once and a slow stream at least every second, so that a
// partial file whose row shows progress holds some of it, also after a kill
// (a resume continues from what the file holds).
class FileSink {
public:
    explicit FileSink(int fd) : fd_(fd), buf_(new char[kSize]) {}
    // False once a write failed (full disk, I/O error): the transfer stops.
    bool put(const char* bytes, size_t n) {
        if (failed_) return false;
        if (len_ + n > kSize && !flush()) return false;
        // A large run with nothing gathered before it goes out as it is,
        // without a copy: uncapped, libcurl hands on runs of up to 10 MiB.
        if (n >= kSize || (len_ == 0 && n >= kSize / 16)) return write_out(bytes, n);
        std::memcpy(buf_.get() + len_, bytes, n);
        len_ += n;
        if (!flushed_ || std::chrono::steady_clock::now() - *flushed_ >= std::chrono::seconds(1)) return flush();
        return true;
    }
    bool flush() {
        if (failed_) return false;
        const bool ok = write_out(buf_.get(), len_);
        len_ = 0;
        flushed_ = std::chrono::steady_clock::now();
        return ok;
    }
    // Empties the file and writes on from its first byte, for a whole file
    // in place of the rest that was asked for. Nothing gathered is kept: it
    // could only belong to the answer that was not taken.
    bool restart() {
        len_ = 0;
        failed_ = ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0;
        return !failed_;
    }
    // A write failed because the disk (or the user's quota) is full.
    bool out_of_space() const { return no_space_; }

private:
    static constexpr size_t kSize = 4u << 20;
    bool write_out(const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed_ = true;
                no_space_ = w < 0 && (errno == ENOSPC || errno == EDQUOT);
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
    bool failed_ = false;
    bool no_space_ = false;
    std::optional<std::chrono::steady_clock::time_point> flushed_;  // none before the first flush
};

// Holds a transfer to the speed cap. libcurl's own limiter lets bursts
// through and ends a few per cent over; this one sleeps in the write path
// whenever more has arrived than the cap allows since the first byte.
// Sleeps come in slices of at most 100 ms, and between slices the row is
// asked whether the transfer must stop, so a cancel still acts at once.
struct Pacer {
    int64_t cap = 0;  // bytes per second; 0: no pacing
    std::chrono::steady_clock::time_point start{};
    int64_t bytes = 0;

    // False when the row says stop during a wait. report(bytes) is asked each slice.
    template <class Report>
    bool after(size_t n, Report report) {
        using namespace std::chrono;
        if (cap <= 0) return true;
        const auto now = steady_clock::now();
        if (bytes == 0) start = now;
        bytes += static_cast<int64_t>(n);
        const auto due = start + duration_cast<steady_clock::duration>(duration<double>(static_cast<double>(bytes) /
                                                                                         static_cast<double>(cap)));
        for (auto t = now; t < due; t = steady_clock::now()) {
            std::this_thread::sleep_for(std::min<steady_clock::duration>(due - t, milliseconds(100)));
            if (!report(bytes)) return false;
        }
        return true;
    }
};

// What the write callback works with.
struct TransferSink {
    CURL* h;
    FileSink file;
    Pacer pacer;
    TransferWatch* watch;
    int64_t arrived = 0;  // bytes of this answer so far
};

size_t write_stream(char* bytes, size_t size, size_t count, void* target) {
    auto* t = static_cast<TransferSink*>(target);
    const size_t n = size * count;
    if (!t->file.put(bytes, n)) {
        if (t->file.out_of_space()) t->watch->stop = WatchStop::kNoSpace;
        return 0;
    }
    // The free space is weighed here as well as in xprogress: uncapped,
    // libcurl reports progress only every so many reads of up to 10 MiB,
    // and a stream without end would fill the disk between two reports.
    t->arrived += static_cast<int64_t>(n);
    curl_off_t length = 0;
    curl_info(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!room_for_rest(*t->watch, length, t->arrived)) {
        t->watch->stop = WatchStop::kNoSpace;
        return 0;
    }
    // The pacer counts only what arrives, so a resumed file is held to the
    // cap from its first new byte; the row's figures, as xprogress keeps
    // them, count what the partial file held before this answer.
    const bool go_on = t->pacer.after(n, [t](int64_t so_far) {
        curl_off_t total = 0;
        curl_info(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        const int64_t base = t->watch->base;
        return dl_progress(t->watch->row, total > 0 ? base + total : 0, base + so_far, std::time(nullptr));
    });
    if (!go_on) t->watch->stop = WatchStop::kRow;
    return go_on ? n : 0;
}

CURLcode transfer(CURL* h, TransferSink& sink, DownloadJob& job, const Config& cfg) {
    curl_opt(h, CURLOPT_URL, job.url);
    curl_opt(h, CURLOPT_WRITEFUNCTION, write_stream);
    curl_opt(h, CURLOPT_WRITEDATA, &sink);
    curl_opt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_opt(h, CURLOPT_TIMEOUT, 7200L);
    // An error page from the stream server is not the film.
    curl_opt(h, CURLOPT_FAILONERROR, 1L);
    if (cfg.bind_iface[0]) curl_opt(h, CURLOPT_INTERFACE, cfg.bind_iface);
    if (cfg.max_recv_speed > 0) {
        // libcurl's limiter on top of the pacer, with the default 16 KiB
        // receive buffer: small reads keep both close to the cap.
        curl_opt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(cfg.max_recv_speed));
        sink.pacer.cap = cfg.max_recv_speed;
    } else {
        // Uncapped, the largest receive buffer libcurl allows: one poll and
        // one read per up to 10 MiB instead of per 16 KiB.
        curl_opt(h, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
    }
    CURLcode rc = curl_run(h);
    if (!sink.file.flush() && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    if (sink.file.out_of_space()) sink.watch->stop = WatchStop::kNoSpace;
    return rc;
}

// What the worker makes of the answers to one transfer. With have above 0
// the request asks for the rest of the partial file ("Range: bytes=have-"),
// and the header callback takes the answer only when it is that rest of the
// same file: 206, a Content-Range of exactly have to the end of the total
// the row knows, a Content-Length (when one came) of just that many bytes,
// and the validators the first answer had. A whole file (200 only) is
// written from the partial file's first byte instead; anything else (a 304
// or a 204 is no file at all) is refused before the partial file is
// touched, and the worker asks again for the whole file.
struct Answer {
    enum class Take { kWaiting, kRest, kWhole, kRefused };
    // Set by the worker before the transfer.
    int64_t have = 0;
    Validators prior;
    FileSink* file = nullptr;
    TransferWatch* watch = nullptr;
    // The answer being read (a redirect's headers come first, and are passed over).
    long code = 0;
    bool location = false;
    int64_t length = -1;  // Content-Length; -1 when none came
    std::string range;    // Content-Range
    Validators got;
    Take take = Take::kWaiting;
    bool write_failed = false;  // the partial file could not be emptied for a whole file
};

// A header's value when line is that header (its name in any case), else nullopt.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Whether the answer read is the rest of the file the partial file holds the start of.
bool is_the_rest(const Answer& a) {
    const Validators& p = a.prior;
    const std::string want = "bytes " + std::to_string(a.have) + "-" + std::to_string(p.total - 1) + "/" +
                             std::to_string(p.total);
    return a.code == 206 && a.range == want && (a.length < 0 || a.length == p.total - a.have) && (!p.etag[0] || std::strcmp(p.etag, a.got.etag) == 0) &&
           (!p.last_modified[0] || std::strcmp(p.last_modified, a.got.last_modified) == 0);
}

// Decides, at the end of the final answer's headers, what its body is to the
// partial file; false refuses it (the transfer stops there).
bool take_answer(Answer& a) {
    if (a.have > 0 && a.code != 200) {
        a.take = is_the_rest(a) ? Answer::Take::kRest : Answer::Take::kRefused;
        return a.take == Answer::Take::kRest;
    }
    // A whole file, from the first byte: never appended to what the partial file held.
    if (a.have > 0) {
        if (!a.file->restart()) {
            a.write_failed = true;
            a.take = Answer::Take::kRefused;
            return false;
        }
        a.have = 0;
        a.watch->base = 0;
    }
    a.take = Answer::Take::kWhole;
    a.got.total = a.length > 0 ? a.length : 0;
    // Saved now, not at the end: after a kill the row must still know what
    // its partial file's bytes are part of.
    dl_answer(a.watch->row, a.got);
    history_save();
    return true;
}

// libcurl's header callback: one header line of an answer per call.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    Answer& a = *static_cast<Answer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (the first, or the one after a redirect).
        const size_t sp = line.find(' ');
        a.code = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1)).c_str(), nullptr, 10);
        a.location = false;
        a.length = -1;
        a.range.clear();
        a.got = Validators{};
        return len;
    }
    if (!line.empty()) {
        if (header_value(line, "location")) a.location = true;
        if (const auto v = header_value(line, "content-length")) a.length = std::strtoll(std::string(*v).c_str(), nullptr, 10);
        if (const auto v = header_value(line, "content-range")) a.range = *v;
        if (const auto v = header_value(line, "etag")) copy_field(a.got.etag, *v);
        if (const auto v = header_value(line, "last-modified")) copy_field(a.got.last_modified, *v);
        return len;
    }
    // The blank line after the headers. An interim answer or a redirect that
    // is followed says nothing about the file; an error is libcurl's to fail.
    if (a.code < 200 || a.code >= 400 || (a.code >= 300 && a.location)) return len;
    return take_answer(a) ? len : 0;
}

// Asks for the rest of the partial file, from byte a.have; If-Range with a
// strong ETag (a weak one may not be used for it) or else the Last-Modified
// date lets a server whose file changed send the whole new one at once.
void ask_for_rest(CURL* h, const Answer& a, CurlHeaders& headers) {
    char range[32];
    fmt_cut(range, sizeof range, "%lld-", static_cast<long long>(a.have));
    curl_opt(h, CURLOPT_RANGE, range);
    const char* validator = a.prior.etag[0] && std::strncmp(a.prior.etag, "W/", 2) != 0 ? a.prior.etag
                            : a.prior.last_modified[0]                                 ? a.prior.last_modified
                                                                                       : nullptr;
    if (validator) {
        headers.reset(curl_headers_add(nullptr, (std::string("If-Range: ") + validator).c_str()));
        curl_opt(h, CURLOPT_HTTPHEADER, headers.get());
    }
}

// How a job went, before the row is settled: ok when the file may take its
// final name, else the row's status; message is for the chat and the log,
// empty when the failure tells nobody; resumable when the partial file
// holds bytes of the transfer that a retry may continue.
struct Outcome {
    bool ok = true;
    bool resumable = false;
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

// A watch for a transfer of the job that starts with have bytes in the partial file.
TransferWatch new_watch(const DownloadJob& job, int dir, int64_t have, const Config& cfg) {
    TransferWatch watch;
    watch.row = job.row;
    watch.base = have;
    watch.dir_fd = dir;
    watch.reserve = reserve_bytes(cfg);
    watch.stall_s = g_stall_seconds;
    return watch;
}

// Runs the transfer into the partial file in dir under the name partial:
// just created (have 0), or holding have bytes of the file whose size and
// validators prior gives, which the transfer asks to continue.
Outcome run_transfer(DownloadJob& job, int dir, Fd partial_fd, const char* partial, int64_t have,
                     const Validators& prior, const Config& cfg) {
    TransferWatch watch = new_watch(job, dir, have, cfg);
    CurlHandle curl(curl_open());
    TransferSink sink{curl.get(), FileSink(partial_fd.get()), Pacer{}, &watch};
    Answer answer;
    answer.have = have;
    answer.prior = prior;
    answer.file = &sink.file;
    answer.watch = &watch;
    CurlHeaders if_range;
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl && lseek(partial_fd.get(), have, SEEK_SET) == have) {
        limit_transfer(curl.get(), &watch);
        curl_opt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
        curl_opt(curl.get(), CURLOPT_HEADERDATA, &answer);
        if (have > 0) ask_for_rest(curl.get(), answer, if_range);
        rc = transfer(curl.get(), sink, job, cfg);
        long code = 0;
        curl_info(curl.get(), CURLINFO_RESPONSE_CODE, &code);
        // Not the rest of the same file (another range or size, other
        // validators, a range the server cannot give): the whole file, asked
        // for again from an emptied partial file.
        if (have > 0 && !answer.write_failed &&
            (answer.take == Answer::Take::kRefused || (rc == CURLE_HTTP_RETURNED_ERROR && code == 416))) {
            if (sink.file.restart()) {
                watch = new_watch(job, dir, 0, cfg);
                sink.pacer = Pacer{};
                sink.arrived = 0;
                answer.have = 0;
                answer.take = Answer::Take::kWaiting;
                curl_opt(curl.get(), CURLOPT_RANGE, nullptr);
                curl_opt(curl.get(), CURLOPT_HTTPHEADER, nullptr);
                rc = transfer(curl.get(), sink, job, cfg);
            }
        }
    }
    curl.reset();
    // Some file systems report a failed write only at the close; a file cut
    // short must not be taken for a whole one.
    if (::close(partial_fd.release()) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    struct stat st;
    const bool has_bytes = fstatat(dir, partial, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0;
    Outcome o;
    // A rest without a length (chunked, or ended by closing the connection)
    // can end short or run long and still end cleanly: the whole file must
    // be exactly the size its first answer gave.
    const int64_t size = has_bytes ? static_cast<int64_t>(st.st_size) : 0;
    if (rc == CURLE_OK && answer.take == Answer::Take::kRest && size != prior.total) {
        const std::string why =
            "resumed file is " + std::to_string(size) + " bytes, expected " + std::to_string(prior.total);
        o = failed(error_status(why), job, why.c_str());
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stop == WatchStop::kStalled) {
        o = failed(kStatusStalled, job, "stalled");
    } else if (rc != CURLE_OK && watch.stop == WatchStop::kNoSpace) {
        o = failed(kStatusNoSpace, job, "not enough disk space");
    } else if (rc != CURLE_OK) {
        const char* why = curl_error_text(rc);
        o = failed(error_status(why), job, why);
    } else if (!has_bytes) {
        return failed(kStatusEmptyFile, job, "empty file");
    }
    // Bytes of an answer that was not taken never stay (the file is emptied
    // first), and a disk short of space gets the space back at once, so that
    // the downloads after this one can run.
    o.resumable = has_bytes && answer.take != Answer::Take::kRefused && o.status != kStatusNoSpace;
    return o;
}

// The manifest's title: the name of the directory above the job's, which is
// the show's, or the movie library's root itself.
std::string manifest_title(const Place& place) {
    if (place.dirs.size() >= 2) return place.dirs[place.dirs.size() - 2];
    const std::string_view root = dl_trimmed_root(place.root);
    return std::string(root.substr(root.rfind('/') + 1));
}

// Tells the chat, the log, standard error and the media library how a
// settled job ended, with the job's settings. show is the directory above
// the job's as the job opened it (empty when the job's directory is a
// library root: there is no show directory then, and nothing is written).
void announce(JobEnd end, const DownloadJob& job, const Outcome& outcome, const Config& cfg, int show,
              const std::string& title) {
    const std::string& message = outcome.message;
    if (end == JobEnd::kDone) {
        const std::string done = std::string(":white_check_mark: Downloaded: **") + job.title + "**";
        discord_notify(cfg, done.c_str());
        notify_add(done.c_str(), "done");
        trigger_jellyfin_scan(cfg);
        update_show_manifest(show, title.c_str());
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
// running transfer's file is recognised; a path in spare stays.
void clean_dir(Fd dir_fd, std::string& path, const std::set<std::string>& spare) {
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
            if (sub.get() >= 0) clean_dir(std::move(sub), path, spare);
        }
        if (is_partial_name(name) && !spare.contains(path))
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
    const std::optional<Place> place = plain_name(job->filename) ? job_place(cfg, *job) : std::nullopt;
    const std::string partial_name = partial_name_of(job->filename);
    // Spelled as clean_partials spells the paths it walks, so that it spares this file.
    const std::string partial =
        place ? partial_path_in(*place, partial_name) : std::string(job->dest_dir) + "/" + partial_name;
    const std::string final_path = partial.substr(0, partial.size() - partial_name.size()) + job->filename;

    Validators prior;
    const JobStart start = dl_start(job->row, job->dest_dir, partial.c_str(), prior);
    if (start == JobStart::kNoRow) return;
    history_save();
    if (start == JobStart::kCancelled) return;

    // A job that cannot even start fails here, named like every other
    // failure. The interface comes first: a job that cannot run leaves no
    // directory behind.
    std::string fail = place ? "" : outside_library_status(job->dest_dir);
    if (fail.empty())
        if (const std::string absent = iface_absent(cfg.bind_iface); !absent.empty())
            fail = error_status(absent + " missing (bind_iface)");
    Fd dir;
    // Kept from here to the end: the manifest is written into the show
    // directory the job reached, not into whatever its path names by then.
    Fd show;
    if (fail.empty()) dir = open_place(*place, fail, true, &show);
    if (fail.empty())
        fail = final_name_taken(dir.get(), job->filename, final_path);
    if (fail.empty() && short_of_space(dir.get(), reserve_bytes(cfg), 0)) fail = kStatusNoSpace;
    Fd part;
    int64_t have = 0;
    if (fail.empty()) part = open_resumable(dir.get(), partial_name.c_str(), prior.total, have);
    if (fail.empty() && part.get() < 0) part = create_partial(dir.get(), partial_name.c_str(), partial, fail);
    const bool made = fail.empty();
    if (made) dl_own_partial(job->row);
    Outcome outcome = made ? run_transfer(*job, dir.get(), std::move(part), partial_name.c_str(), have, prior, cfg)
                           : failed_before(fail, *job);

    const JobFiles files{dir.get(), partial_name.c_str(), job->filename, final_path.c_str(), outcome.resumable};
    std::string why;
    const JobEnd end = dl_end(job->row, made ? &files : nullptr, outcome.ok ? nullptr : outcome.status.c_str(), why);
    if (end == JobEnd::kNoRow) return;
    history_save();
    if (!why.empty()) {
        outcome.message = failure_message(job->title, why.c_str());
        outcome.why = why;
    }
    announce(end, *job, outcome, cfg, show.get(), place ? manifest_title(*place) : std::string());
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
    // The row's figures count what the partial file held before this answer;
    // the watches below count only what this answer brings.
    if (!dl_progress(w.row, dltotal > 0 ? add_held(w.base, dltotal) : 0, add_held(w.base, dlnow), std::time(nullptr))) {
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
    if (!room_for_rest(w, dltotal, dlnow)) {
        w.stop = WatchStop::kNoSpace;
        return 1;
    }
    return 0;
}

std::string dl_partial_path(const Config& cfg, const char* dest_dir, const char* filename) {
    const std::optional<Place> place = plain_name(filename) ? place_of(cfg, dest_dir) : std::nullopt;
    return place ? partial_path_in(*place, partial_name_of(filename)) : std::string();
}

void remove_partial_file(const Config& cfg, const char* dest_dir, const char* filename) {
    const std::optional<Place> place = plain_name(filename) ? place_of(cfg, dest_dir) : std::nullopt;
    if (!place) return;
    std::string fail;
    const Fd dir = open_place(*place, fail, false);
    if (!fail.empty()) return;
    const std::string name = partial_name_of(filename);
    dl_unless_running(partial_path_in(*place, name), [&] {
        struct stat st;
        if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dir.get(), name.c_str(), 0);
    });
}

void clean_partials(PartialClean which) {
    const Config cfg = config_get();
    std::set<std::string> named;
    if (which == PartialClean::kUnnamed) {
        dl_each([&](const DownloadRecord& r) {
            if (dl_is_retryable(r.status)) named.insert(dl_partial_path(cfg, r.dest_dir, r.filename));
        });
    }
    for (const char* root : {cfg.dl_dir_tv, cfg.dl_dir_mov}) {
        if (!root[0]) continue;
        Fd fd(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        std::string path = root;
        clean_dir(std::move(fd), path, named);
    }
}
