#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Sanitizer settings are passed on to the program so that a sanitized test
// run sanitizes the program the same way; nothing else leaks in.
const char* const kPassedOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"};

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        r = p[0];
        w = p[1];
        return true;
    }
};

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Forks and execs the program with out/err on the given pipes' write ends.
// Returns the child's pid, or -1. in_r: its standard input; -1 for /dev/null.
int spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_w,
          int err_w, long fd_limit = 0, int in_r = -1) {
    std::vector<std::string> argv{REELCRATE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv = c_strings(argv);
    std::vector<char*> cenv = c_strings(env);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The program must not outlive a test binary that crashed or was killed.
    // (The signal follows the forking thread: start programs from a thread
    // that lives as long as they should.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in_r >= 0 ? in_r : ::open("/dev/null", O_RDONLY), 0);
    dup2(out_w, 1);
    dup2(err_w, 2);
    // Listening sockets of the test process (the stand-in provider) must not
    // stay open in the program.
    close_range(3, ~0U, 0);
    if (fd_limit > 0) {
        const rlimit lim{static_cast<rlim_t>(fd_limit), static_cast<rlim_t>(fd_limit)};
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int decode_status(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

std::string json_quoted(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// ---- small helpers ----

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/reelcrate-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {

// A stream socket bound to 127.0.0.1 on a port the kernel picks, with the
// extra socket flags given; port stays 0 when the bind fails.
int bind_loopback(int flags, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

ClosedPort::ClosedPort() { fd_ = bind_loopback(SOCK_CLOEXEC, port_); }

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) close(fd_);
}

SilentListener::SilentListener() {
    fd_ = bind_loopback(SOCK_NONBLOCK | SOCK_CLOEXEC, port_);
    if (fd_ >= 0 && listen(fd_, 4) != 0) port_ = 0;
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// Turns propagation off for the mount that path lies on (the nearest mount
// point at or above it; mount says EINVAL for a directory that is none), so
// that what is mounted below it stays in this namespace. Inside a chroot the
// root may be no mount point of its own: false then.
bool make_private_from(fs::path path) {
    for (;; path = path.parent_path()) {
        if (mount(nullptr, path.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
        if (errno != EINVAL || path == path.root_path()) return false;
    }
}

}  // namespace

SmallDisk::SmallDisk(const std::string& dir, int mib) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The path as the kernel resolves it: walked up as written, a link on
    // the way (a TMPDIR through a link into another mount) would have the
    // wrong mount made private, and the new one shown outside.
    dir_ = fs::canonical(dir, ec).string();
    if (ec) return;
    const std::string size = "size=" + std::to_string(mib) + "m";
    mounted_ = unshare(CLONE_NEWNS) == 0 && make_private_from(dir_) &&
               mount("reelcrate-test", dir_.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // Detached, as the program may still hold files there; the directory
    // under it is then an empty one that the test's TempDir removes.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

int free_port() { return ClosedPort().port(); }

void write_file(const std::string& path, std::string_view content) {
    std::error_code ec;
    const fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

long raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(lim.rlim_cur);
}

// ---- HTTP client ----

std::string http_raw(int port, std::string_view request, int timeout_ms, bool half_close) {
    std::string got;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return got;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return got;
    }
    size_t off = 0;
    while (off < request.size()) {
        const ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    if (half_close) shutdown(fd, SHUT_WR);
    const long long end = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        const long long left = end - now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

HttpResult http_parse(const std::string& raw) {
    HttpResult r;
    r.raw = raw;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.head = raw;
    } else {
        r.head = raw.substr(0, end);
        r.body = raw.substr(end + 4);
    }
    if (r.head.compare(0, 7, "HTTP/1.") == 0 && r.head.size() >= 12 && r.head[8] == ' ')
        r.status = std::atoi(r.head.c_str() + 9);
    return r;
}

HttpResult http_get(int port, const std::string& target) {
    return http_parse(http_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(port) + "\r\nConnection: close\r\n\r\n"));
}

HttpResult http_post(int port, const std::string& path, const std::string& body) {
    return http_parse(http_raw(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(port) +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + body));
}

// ---- running the program once ----

RunResult run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     int timeout_ms, std::string_view input) {
    RunResult res;
    Pipe out, err, in;
    if (!out.open() || !err.open() || !in.open()) return res;
    const int pid = spawn(args, env, out.w, err.w, 0, in.r);
    close(out.w);
    close(err.w);
    close(in.r);
    // Small inputs only: the pipe holds them whole, so this cannot block.
    if (pid >= 0 && !input.empty() && write(in.w, input.data(), input.size()) < 0) {}
    close(in.w);
    if (pid < 0) {
        close(out.r);
        close(err.r);
        return res;
    }
    const long long end = now_ms() + timeout_ms;
    bool timed_out = false;
    pollfd fds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        const long long left = end - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int ws = 0;
    if (timed_out) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        return res;
    }
    // Both pipes are closed, so the program has ended or is about to.
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    res.status = decode_status(ws);
    return res;
}

// ---- App ----

App::App(Settings settings) : settings_(std::move(settings)) {
    port = free_port();
    config_path = dir.sub("config.json");
    data_dir = dir.sub("data");
    tv_dir = dir.sub("TV");
    mov_dir = dir.sub("Movies");
    for (const auto& [k, v] : settings_) {
        if (k == "port") {
            port = std::atoi(v.c_str());
            own_port_ = false;
        }
        if (k == "data_dir") data_dir = v;
        if (k == "dl_dir_tv") tv_dir = v;
        if (k == "dl_dir_mov") mov_dir = v;
    }
    write_config();
}

App::~App() { kill(); }

void App::write_config() {
    Settings all = {{"port", std::to_string(port)},
                    {"template_dir", REELCRATE_ASSETS},
                    {"data_dir", data_dir},
                    {"dl_dir_tv", tv_dir},
                    {"dl_dir_mov", mov_dir},
                    {"bind_iface", ""},
                    {"max_recv_speed", "0"},
                    // No reserve: a test machine's temporary directory may have little room.
                    {"min_free_mb", "0"}};
    // The program reads the first occurrence of a key, so a given setting
    // takes the place of its default instead of following it.
    for (const auto& [k, v] : settings_) {
        bool replaced = false;
        for (auto& kv : all)
            if (kv.first == k) {
                kv.second = v;
                replaced = true;
            }
        if (!replaced) all.emplace_back(k, v);
    }
    std::string text = "{\n";
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& [k, v] = all[i];
        const bool bare = k == "port" || k == "max_recv_speed" || k == "min_free_mb" || k == "allow_public_clients" ||
                          k == "catalogue_ttl_s" || k == "max_api_bytes" || k == "cover_cache_mb";
        text += "  \"" + k + "\": " + (bare ? v : json_quoted(v)) + (i + 1 < all.size() ? ",\n" : "\n");
    }
    text += "}\n";
    write_file(config_path, text);
}

bool App::start() {
    // The port from free_port() is only free when it is looked at: an outgoing
    // connection (the kernel hands those ports from the same range) or another
    // test's program may hold it by the time this one binds. So a failed bind
    // is answered with another port, a handful of times.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (launch()) return true;
        if (!own_port_ || !bind_failed()) return false;
        port = free_port();
        write_config();
    }
    return false;
}

bool App::bind_failed() const {
    const std::string kTaken = "reelcrate: cannot listen on port " + std::to_string(port) + ": Address already in use\n";
    std::lock_guard<std::mutex> lock(io_mutex_);
    return err_.size() >= kTaken.size() && err_.compare(err_.size() - kTaken.size(), kTaken.size(), kTaken) == 0;
}

bool App::launch() {
    if (pid_ > 0) kill();
    Pipe out, err;
    if (!out.open() || !err.open()) return false;
    std::vector<std::string> env{"HOME=" + dir.path};
    for (const char* name : kPassedOn)
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = spawn({"--config", config_path}, env, out.w, err.w, fd_limit);
    close(out.w);
    close(err.w);
    out_fd_ = out.r;
    err_fd_ = err.r;
    if (pid_ < 0) {
        stop_io();
        return false;
    }
    exit_status_ = -1;
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    size_t from;
    {
        std::lock_guard<std::mutex> lock(io_mutex_);
        from = err_.size();
    }
    stop_reader_ = false;
    reader_ = std::thread([this] {
        while (!stop_reader_) {
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (poll(fds, 2, 50) < 0) break;
            drain();
            // Both pipes at their end: the program is gone.
            if ((fds[0].revents & POLLHUP) && (fds[1].revents & POLLHUP) &&
                !(fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN))
                break;
        }
    });
    const std::string ready = "reelcrate :" + std::to_string(port) + " (";
    const long long end = now_ms() + 10000;
    while (now_ms() < end) {
        {
            std::lock_guard<std::mutex> lock(io_mutex_);
            if (err_.find(ready, from) != std::string::npos) return true;
        }
        if (reap(false)) return false;
        sleep_ms(5);
    }
    kill();
    return false;
}

void App::drain() const {
    std::lock_guard<std::mutex> lock(io_mutex_);
    char buf[65536];
    for (auto [fd, sink] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
        if (fd < 0) continue;
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            sink->append(buf, static_cast<size_t>(n));
        }
    }
}

void App::stop_io() {
    stop_reader_ = true;
    if (reader_.joinable()) reader_.join();
    drain();
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

bool App::reap(bool wait) {
    if (pid_ <= 0) return true;
    int ws = 0;
    const pid_t r = waitpid(pid_, &ws, wait ? 0 : WNOHANG);
    if (r == 0) return false;
    if (r == pid_) exit_status_ = decode_status(ws);
    pid_ = -1;
    stop_io();
    return true;
}

void App::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    stop_io();
}

bool App::restart() {
    kill();
    return start();
}

int App::wait_exit(int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    while (!reap(false)) {
        if (now_ms() >= end) return -1;
        sleep_ms(5);
    }
    return exit_status_;
}

std::string App::stderr_text() const {
    drain();
    std::lock_guard<std::mutex> lock(io_mutex_);
    return err_;
}

std::string App::stdout_text() const {
    drain();
    std::lock_guard<std::mutex> lock(io_mutex_);
    return out_;
}
