// http_bench — the status list (GET /api/downloads with 256 rows) and the
// index page under load, reelcrate against nginx serving the same bytes as
// static files, in the same run, printed as a ratio of requests per second;
// and reelcrate's memory idle and at its peak under that load.
//
// Usage: http_bench [--bin PATH] [--seconds S] [--rounds N] [--threads T] [--conns C]
//
// The load client is this program: T threads, each with C connections on
// epoll, every request with "Connection: close", a new connection after
// each answer. An answer counts only when it had status 200 and exactly its
// Content-Length of body bytes when the server closed; anything else counts
// as an error. (wrk's own figures are wrong for answers that end at the
// close: it counts the close against the connection, not the answer.)
// Only 127.0.0.1 is ever contacted; every round stops after S seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

struct Options {
    std::string bin = REELCRATE_BIN;
    double seconds = 5;
    int rounds = 3;
    int threads = 2;
    // Per thread, not in total: the defaults open 2 x 50 = 100 connections at once.
    int conns = 50;
};

struct Counts {
    long ok = 0;
    long bad = 0;
};

// The state of one request and its answer. open_conn resets all of it, because each request gets a
// new connection.
struct Conn {
    int fd = -1;
    size_t sent = 0;
    std::string head;  // up to the blank line
    bool head_done = false;
    // Bytes received after the blank line; they are counted, not stored.
    long long body = 0;
    // Stays -1 when the answer has no Content-Length; load_thread then compares the body with its
    // expect argument.
    long long want = -1;
    int status = 0;
};

// Status and Content-Length of a header block.
void read_head(Conn& c) {
    if (c.head.rfind("HTTP/1.", 0) == 0 && c.head.size() > 12) c.status = std::atoi(c.head.c_str() + 9);
    // The search starts at the first line break, so the status line is skipped. The head was cut
    // before the blank line, so its last header has no line break and ends at the string's
    // terminator.
    for (size_t at = c.head.find("\r\n"); at != std::string::npos; at = c.head.find("\r\n", at + 2)) {
        const char* line = c.head.c_str() + at + 2;
        if (strncasecmp(line, "content-length:", 15) == 0) c.want = std::atoll(line + 15);
    }
}

bool open_conn(int ep, Conn& c, const sockaddr_in& addr) {
    // Clears the counters of the previous answer; a leftover sent or head_done would make the new
    // request look already sent or its head already read.
    c = Conn{};
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    // A non-blocking connect normally reports EINPROGRESS, which is no failure: epoll signals
    // EPOLLOUT once the connection is up.
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(c.fd);
        c.fd = -1;
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    // epoll hands this pointer back with each event, so a Conn must not move while its socket is
    // registered. The pool in load_thread is sized once and never grows.
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
}

void close_conn(int ep, Conn& c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
}

// Drives conns connections from one thread until the clock reaches until. Each connection sends
// the request, reads to the close, is scored as ok or bad, and is replaced by a new one in the
// same Conn, which keeps the number of requests in flight steady.
Counts load_thread(int port, const std::string& request, long long expect, int conns, double until) {
    Counts n;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> pool(static_cast<size_t>(conns));
    for (Conn& c : pool) open_conn(ep, c, addr);
    std::vector<epoll_event> events(static_cast<size_t>(conns));
    // One 64 KiB buffer per thread, kept off the stack. Its contents are used up before the next
    // recv, so the connections can share it.
    static thread_local char buf[1 << 16];
    while (bench::now_s() < until) {
        // The 50 ms limit lets the loop look at the clock again even when no socket has an event.
        const int k = epoll_wait(ep, events.data(), conns, 50);
        for (int i = 0; i < k; ++i) {
            Conn& c = *static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr);
            if (c.fd < 0) continue;
            bool finished = false, failed = false;
            if (c.sent < request.size() && (events[static_cast<size_t>(i)].events & EPOLLOUT)) {
                const ssize_t w = send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (w > 0) {
                    c.sent += static_cast<size_t>(w);
                    // With the request fully sent, EPOLLOUT is dropped. epoll is level-triggered
                    // here, so a socket that stays writable would otherwise wake the loop
                    // constantly.
                    if (c.sent == request.size()) {
                        epoll_event ev{};
                        ev.events = EPOLLIN | EPOLLRDHUP;
                        ev.data.ptr = &c;
                        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                    }
                } else if (w < 0 && errno != EAGAIN) {
                    failed = true;
                }
            }
            // Reads until the socket is empty, the server closes or an error occurs, so one wakeup
            // takes in everything that has arrived.
            while (!failed && !finished) {
                const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    size_t from = 0;
                    if (!c.head_done) {
                        c.head.append(buf, static_cast<size_t>(r));
                        // The whole head collected so far is searched, so a blank line split
                        // across two reads is still found.
                        const size_t end = c.head.find("\r\n\r\n");
                        if (end == std::string::npos) continue;
                        // Whatever follows the blank line in this read is already body. With 124
                        // bytes collected and end at 100, the body starts at 124 - 100 - 4 = 20
                        // bytes.
                        c.body = static_cast<long long>(c.head.size() - end - 4);
                        c.head.resize(end);
                        c.head_done = true;
                        read_head(c);
                        // A non-zero from marks this read as counted already, so the line below
                        // does not add its header bytes to the body.
                        from = static_cast<size_t>(r);
                    }
                    if (from == 0) c.body += r;
                } else if (r == 0) {
                    finished = true;
                } else if (errno == EAGAIN) {
                    // Nothing more to read for now; the connection keeps its state and goes on at
                    // its next event.
                    break;
                } else {
                    failed = true;
                }
            }
            if (!finished && !failed) continue;
            // Answers that end after the deadline count neither as ok nor as bad, because load
            // divides by the fixed length of the round.
            if (bench::now_s() < until) {
                const bool good = finished && c.head_done && c.status == 200 && c.body == (c.want >= 0 ? c.want : expect);
                (good ? n.ok : n.bad) += 1;
            }
            close_conn(ep, c);
            open_conn(ep, c, addr);
        }
    }
    // Requests still in flight at the deadline are dropped without being counted.
    for (Conn& c : pool)
        if (c.fd >= 0) close_conn(ep, c);
    close(ep);
    return n;
}

struct Run {
    double rps = 0;
    long bad = 0;
};

// Runs one round against one port and adds up the threads' results. All threads get the same
// absolute deadline, so a thread that starts late does not run past the others.
Run load(int port, const std::string& target, long long expect, const Options& o) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const double t0 = bench::now_s();
    const double until = t0 + o.seconds;
    std::vector<std::thread> threads;
    std::vector<Counts> counts(static_cast<size_t>(o.threads));
    // Each thread writes only its own slot of counts, so no lock is needed. The lambda refers to
    // locals of this function, so the joins must come before the sums and the return.
    for (int t = 0; t < o.threads; ++t)
        threads.emplace_back([&, t] { counts[static_cast<size_t>(t)] = load_thread(port, request, expect, o.conns, until); });
    for (std::thread& t : threads) t.join();
    Run r;
    long ok = 0;
    for (const Counts& c : counts) {
        ok += c.ok;
        r.bad += c.bad;
    }
    r.rps = static_cast<double>(ok) / o.seconds;
    return r;
}

// 256 finished rows whose status list is about 49 KB, like a long-used install.
std::string history_rows() {
    std::string h = "[";
    // Row 0 is 900000.mkv, S01E01; row 25 is S02E06 (25 / 20 + 1 and 25 % 20 + 1); row 255 is
    // S13E16. A comma goes before every row but the first.
    for (int i = 0; i < 256; ++i) {
        char row[512];
        std::snprintf(row, sizeof row,
                      "%s{\"id\":\"%d.mkv\",\"name\":\"The Long Winter Road S%02dE%02d\","
                      "\"status\":\"done\",\"downloaded\":%lld,\"total\":%lld,"
                      "\"cover_url\":\"http://provider.example/img/%d.jpg\"}",
                      i ? "," : "", 900000 + i, i / 20 + 1, i % 20 + 1, 1234567890LL + i, 1234567890LL + i, 100 + i);
        h += row;
    }
    return h + "]\n";
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--bin") o.bin = v;
        else if (k == "--seconds") o.seconds = std::atof(v);
        else if (k == "--rounds") o.rounds = std::atoi(v);
        else if (k == "--threads") o.threads = std::atoi(v);
        else if (k == "--conns") o.conns = std::atoi(v);
        else return false;
    }
    // Options come in pairs, so with the program name argc must be odd; a flag without a value
    // makes it even and is refused. Text that is no number parses as 0 and fails the range checks.
    return argc % 2 == 1 && o.seconds > 0 && o.seconds <= 60 && o.rounds > 0 && o.threads > 0 && o.conns > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        std::fprintf(stderr, "Usage: %s [--bin PATH] [--seconds S] [--rounds N] [--threads T] [--conns C]\n", argv[0]);
        return 1;
    }
    const std::string dir = bench::temp_dir("http_bench");
    // mkdtemp creates the directory for its owner alone (0700); this opens it to 0755.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    std::filesystem::create_directories(dir + "/data");
    std::filesystem::create_directories(dir + "/www");
    bench::write_text(dir + "/data/history.json", history_rows());
    // The port is chosen first because the config file has to name it, and start_program polls the
    // same number.
    const int app_port = bench::free_port();
    bench::write_text(dir + "/config.json",
                      "{\"port\": " + std::to_string(app_port) + ", \"template_dir\": \"" REELCRATE_ASSETS
                      "\", \"data_dir\": \"" + dir + "/data\", \"dl_dir_tv\": \"" + dir + "/tv\", \"dl_dir_mov\": \"" +
                          dir + "/mov\", \"bind_iface\": \"\", \"iptv_api\": \"http://127.0.0.1:9/player_api.php\", "
                          "\"iptv_user\": \"bench\"}\n");
    const pid_t app = bench::start_program({o.bin, "--config", dir + "/config.json"}, app_port, dir + "/app.log");
    if (app < 0) {
        std::fprintf(stderr, "http_bench: %s did not start (see %s/app.log)\n", o.bin.c_str(), dir.c_str());
        return 1;
    }
    struct Target {
        const char* name;
        const char* path;
        const char* file;
        const char* type;
        // Body length of the program's own answer, filled in below and passed to load as the
        // expected size.
        long long size;
    };
    Target targets[] = {{"status list", "/api/downloads", "downloads.json", "application/json", 0},
                        {"index page", "/", "index.html", "text/html", 0}};
    std::string locations;
    for (Target& t : targets) {
        // The body fetched here becomes the file nginx serves, so both servers are measured on the
        // same bytes. It has to be saved before the load on nginx begins.
        const bench::Reply r = bench::get(app_port, t.path);
        bench::write_text(dir + "/www/" + t.file, r.body);
        t.size = static_cast<long long>(r.body.size());
        std::printf("%-12s %-15s %6zu body bytes\n", t.name, t.path, r.body.size());
        // try_files, not alias: "/" would go to the index module and look for a directory.
        locations += std::string("    location = ") + t.path + " { default_type " + t.type + "; try_files /" +
                     t.file + " =404; }\n";
    }
    // A stock configuration apart from the files: as many workers as cores.
    const int nginx_port = bench::free_port();
    // "daemon off" keeps nginx's master process as the direct child, so the pid from start_program
    // is the one that stop_program must signal and reap.
    bench::write_text(dir + "/nginx.conf", "daemon off;\nmaster_process on;\nworker_processes auto;\nuser root;\n"
                                           "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx.err;\n"
                                           "events { worker_connections 1024; }\nhttp {\n    access_log off;\n"
                                           "    server {\n        listen 127.0.0.1:" + std::to_string(nginx_port) +
                                           ";\n        root " + dir + "/www;\n" + locations + "    }\n}\n");
    const pid_t nginx = bench::start_program({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, nginx_port,
                                             dir + "/nginx.log");
    if (nginx < 0) {
        std::fprintf(stderr, "http_bench: nginx did not start (see %s/nginx.log)\n", dir.c_str());
        // The directory is left in place on this path, so the log named in the message can still
        // be read.
        bench::stop_program(app);
        return 1;
    }
    // The program's memory idle, and at its peak under the load below.
    const long idle_kb = bench::kb_of(app, "VmRSS:");
    // Resets the high-water mark, so that the peak reported at the end does not include start-up.
    bench::reset_peak(app);
    std::printf("load: %d threads x %d connections, %.0f s per round, %d rounds, Connection: close\n", o.threads,
                o.conns, o.seconds, o.rounds);
    std::printf("%-12s %-5s %12s %12s %8s %8s\n", "target", "round", "reelcrate/s", "nginx/s", "errors", "ratio");
    for (const Target& t : targets) {
        std::vector<double> ours, theirs, ratios;
        long errors = 0;
        for (int i = 1; i <= o.rounds; ++i) {
            // Alternate who goes first, so neither always meets the warmer machine.
            Run a, b;
            if (i % 2) {
                a = load(app_port, t.path, t.size, o);
                b = load(nginx_port, t.path, t.size, o);
            } else {
                b = load(nginx_port, t.path, t.size, o);
                a = load(app_port, t.path, t.size, o);
            }
            ours.push_back(a.rps);
            theirs.push_back(b.rps);
            // The ratio is taken per round, where both sides ran back to back, and the median is
            // taken over those. Rates of 100, 90, 120 against 200, 100, 150 give 0.5, 0.9, 0.8 and
            // a median of 0.8, while the ratio of the medians would be 0.67.
            ratios.push_back(a.rps / b.rps);
            errors += a.bad + b.bad;
            std::printf("%-12s %-5d %12.0f %12.0f %8ld %8.3f\n", t.name, i, a.rps, b.rps, a.bad + b.bad, a.rps / b.rps);
            std::fflush(stdout);
        }
        std::printf("RESULT %s: reelcrate %.0f req/s, nginx %.0f req/s (medians), ratio %.3f (rounds %.3f..%.3f), "
                    "%ld errors\n",
                    t.name, bench::median(ours), bench::median(theirs), bench::median(ratios), bench::min_of(ratios),
                    bench::max_of(ratios), errors);
    }
    // Must come before stop_program, since the /proc entry is gone once the process is reaped. The
    // kernel reports kB, hence the division by 1024.
    std::printf("RESULT memory: RSS %.1f MB idle, peak %.1f MB under the load\n", idle_kb / 1024.0,
                bench::kb_of(app, "VmHWM:") / 1024.0);
    bench::stop_program(nginx);
    bench::stop_program(app);
    // Removed only after both servers have ended, because their configuration, logs and data are
    // in it.
    std::filesystem::remove_all(dir);
    return 0;
}
