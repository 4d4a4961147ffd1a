// harness.h — what the integration tests share: temporary directories, a raw
// HTTP client over real sockets, and App, which starts the real program on a
// free port with a temporary configuration, waits for its ready line and
// kills it at the end.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
    std::string sub(const std::string& rel) const { return path + "/" + rel; }
};

int free_port();  // a port on 127.0.0.1 that nothing listens on right now
// Raises this process's soft descriptor limit to the hard one, for tests
// that hold thousands of connections; returns the soft limit now in force.
long raise_fd_limit();

// A port on 127.0.0.1 bound, never listening, for as long as the object
// lives: a connection to it is refused, and no other program can take the
// port meanwhile (a port from free_port can be taken by the next test).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
private:
    int fd_ = -1;
    int port_ = 0;
};

// A file system of `mib` MiB mounted on dir (made when missing) for as long
// as the object lives, in a mount namespace of the calling thread's own
// (other threads of the test keep the old one): a program that thread
// starts afterwards writes its files there and meets a full disk; nothing
// outside sees it. Needs root; mounted() says whether it took.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, int mib);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
private:
    std::string dir_;
    bool mounted_ = false;
};

// A port on 127.0.0.1 listening, for as long as the object lives, whose
// connections nobody takes: a test asks accept on fd() (which does not
// wait) whether anything reached it.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }
private:
    int fd_ = -1;
    int port_ = 0;
};

struct HttpResult {
    int status = 0;      // 0 when no status line came back
    std::string head;    // status line and headers, up to the blank line
    std::string body;
    std::string raw;     // every byte received
};
// Sends request bytes as they are to 127.0.0.1:port and reads until the peer
// closes or timeout_ms have passed; with half_close the sending side is shut
// after the bytes (the server reads until the blank line or the body's length,
// so most requests need no half-close).
std::string http_raw(int port, std::string_view request, int timeout_ms = 15000,
                     bool half_close = false);
HttpResult http_parse(const std::string& raw);
HttpResult http_get(int port, const std::string& target);
HttpResult http_post(int port, const std::string& path, const std::string& body);

// Writes a file (creating parent directories), reads one; "" when missing.
void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit in time
    std::string out;
    std::string err;
};
// Runs the program with args (not counting argv[0]) and exactly the given
// environment ("NAME=value"), with input (a few KiB at most) on its standard
// input, waits up to timeout_ms.
RunResult run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     int timeout_ms = 10000, std::string_view input = {});

// Settings for App: port, template_dir (the checkout's assets), data_dir,
// dl_dir_tv, dl_dir_mov and an empty bind_iface are filled in; these are
// written after them (later keys win only where the scanner finds them first,
// so a key given here replaces the filled-in one).
using Settings = std::vector<std::pair<std::string, std::string>>;

class App {
public:
    explicit App(Settings settings = {});
    ~App();  // SIGKILL and reap
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Starts the program and waits for the ready line (10 s); false on failure.
    // When its bind fails on a port the harness picked, it is started again on
    // another one (port changes), as any port picked in advance may have been
    // taken by then.
    bool start();
    void kill();      // SIGKILL, reap
    bool restart();   // kill, then start with the same directory and configuration
    // Waits for the program to end by itself (a failed start-up); its exit
    // status, or -1 when it is still running after timeout_ms.
    int wait_exit(int timeout_ms = 10000);

    int pid() const { return pid_; }  // the running program's, or -1
    long fd_limit = 0;  // when set, the program's descriptor limit (soft and hard) from the next start
    int port = 0;
    TempDir dir;
    std::string config_path;  // dir/config.json
    std::string data_dir;     // dir/data
    std::string tv_dir;       // dir/TV
    std::string mov_dir;      // dir/Movies
    std::vector<std::string> extra_env;  // "NAME=value" entries the program gets besides HOME
    std::string stderr_text() const;  // everything the program printed on stderr so far
    std::string stdout_text() const;
    // Waits until pred(GET /api/downloads body) holds, polling; false after timeout_ms.
    template <class Pred>
    bool wait_downloads(Pred pred, int timeout_ms = 10000);

private:
    void write_config();
    bool launch();             // one start on the current port
    bool bind_failed() const;  // the last run ended because its port was taken
    Settings settings_;
    bool own_port_ = true;  // false when the settings name the port
    int pid_ = -1;
    int exit_status_ = -1;  // set once the process was reaped after ending by itself
    int err_fd_ = -1;
    int out_fd_ = -1;
    // The reader thread empties both pipes as the program writes, so that a
    // chatty program never blocks on a full pipe while a test is not looking.
    std::thread reader_;
    std::atomic<bool> stop_reader_{false};
    mutable std::mutex io_mutex_;
    mutable std::string err_, out_;
    void drain() const;   // reads what the pipes hold now, without blocking
    void stop_io();       // joins the reader and closes the pipes
    bool reap(bool wait);  // true once the process has been reaped
};

// Changes the settings in force of this process as a save would, without a
// file (the in-process suites).
template <class Edit>
void edit_config(Edit edit) {
    Config c = config_get();
    edit(c);
    config_put(c);
}

void sleep_ms(int ms);
long long now_ms();

template <class Pred>
bool App::wait_downloads(Pred pred, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    do {
        if (pred(http_get(port, "/api/downloads").body)) return true;
        sleep_ms(50);
    } while (now_ms() < end);
    return false;
}
