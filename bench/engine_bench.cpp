// engine_bench — the download worker against the curl command-line tool on the
// same local server, and how closely the worker holds a receive-speed cap.
//
// Usage: engine_bench [--size BYTES] [--runs N] [--cap BYTES_PER_S] [--cap-size BYTES] [--cap-runs N] [--dir DIR]
//
// The server runs in a forked child so that the CPU time of this process
// (RUSAGE_SELF) is the client side only: the worker thread and a poller that
// sleeps between looks at the table. The curl tool's CPU time is
// RUSAGE_CHILDREN across its waitpid; the server child is reaped only at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buf.h"
#include "config.h"
#include "queue.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

struct Options {
    int64_t size = 1LL << 30;
    int runs = 3;
    int64_t cap = 10485760;
    int64_t cap_size = 100LL << 20;
    int cap_runs = 3;
    std::string dir;
};

struct Sample {
    double seconds = 0;
    double cpu = 0;
    int64_t bytes = 0;
    double mib_s() const { return bytes / kMiB / seconds; }
    double cpu_per_gib() const { return cpu / (bytes / kGiB); }
};

// Answers every request on the socket with a body of the requested size,
// one connection at a time; the path ends in "/SIZE.ext" or the default size is sent.
[[noreturn]] void serve(int listen_fd, int64_t default_size) {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        int64_t size = default_size;
        size_t sp = req.find(' ');
        size_t end = req.find(' ', sp + 1);
        size_t slash = req.rfind('/', end);
        if (sp != std::string::npos && end != std::string::npos && slash != std::string::npos && slash > sp) {
            int64_t asked = std::atoll(req.c_str() + slash + 1);
            if (asked > 0) size = asked;
        }
        char head[160];
        int hn = std::snprintf(head, sizeof head,
                               "HTTP/1.1 200 OK\r\nContent-Type: video/x-matroska\r\n"
                               "Content-Length: %lld\r\nConnection: close\r\n\r\n",
                               static_cast<long long>(size));
        bool ok = send(fd, head, static_cast<size_t>(hn), MSG_NOSIGNAL) == hn;
        for (int64_t left = size; ok && left > 0;) {
            size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
            ssize_t n = send(fd, block.data(), want, MSG_NOSIGNAL);
            if (n <= 0) ok = false;
            else left -= n;
        }
        close(fd);
    }
}

double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int64_t file_size(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The row's status once it has ended, and its byte count, read under the lock.
struct RowView {
    std::string status;
    int64_t downloaded = 0;
};
RowView look(const char* id) {
    const auto r = dl_get(id);
    if (!r) return {};
    return {r->status, r->downloaded};
}

// Returns once the worker has finished the job before this call, saves and
// the library's manifest included (a row says "done" before those are
// written): a job without a row, queued behind it, is taken only then and
// ends without a trace.
void settle() {
    auto marker = std::make_unique<DownloadJob>();
    copy_field(marker->dest_dir, "/");
    queue_append(std::move(marker));
    while (!queue_waiting_ids().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Queues one movie of `size` bytes and waits for its row to end. The id
// names the size so the server knows what to send; `per_second` gets the
// bytes received in each whole second when given.
bool run_worker(int n, int64_t size, Sample& out, std::vector<double>* per_second = nullptr) {
    char id[64];
    std::snprintf(id, sizeof id, "%lld.mkv", static_cast<long long>(size));
    char title[32];
    std::snprintf(title, sizeof title, "Bench %d", n);
    std::string dest = std::string(config_get().dl_dir_mov) + "/" + title;
    std::string file = std::string(title) + ".mkv";

    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    queue_download(config_get(), id, file.c_str(), title, title, 1, "");
    RowView row;
    double next_mark = 1.0;
    int64_t mark_bytes = 0;
    for (;;) {
        row = look(id);
        if (row.status == "done" || row.status == "cancelled" || row.status.rfind("error", 0) == 0) break;
        if (per_second && since(t0) >= next_mark) {
            per_second->push_back(static_cast<double>(row.downloaded - mark_bytes));
            mark_bytes = row.downloaded;
            next_mark += 1.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out.seconds = since(t0);
    out.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    out.bytes = file_size(dest + "/" + file);
    settle();
    std::filesystem::remove_all(dest);
    if (row.status != "done" || out.bytes != size) {
        std::fprintf(stderr, "engine_bench: worker run %d ended \"%s\" with %lld bytes\n", n,
                     row.status.c_str(), static_cast<long long>(out.bytes));
        return false;
    }
    return true;
}

bool run_curl_tool(int n, const std::string& url, int64_t size, Sample& out) {
    std::string file = std::string(config_get().dl_dir_mov) + "/curl-" + std::to_string(n) + ".mkv";
    double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("curl", "curl", "-s", "-o", file.c_str(), url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    out.seconds = since(t0);
    out.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    out.bytes = file_size(file);
    std::filesystem::remove(file);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.bytes != size) {
        std::fprintf(stderr, "engine_bench: curl run %d exited %d with %lld bytes\n", n,
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, static_cast<long long>(out.bytes));
        return false;
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--size") o.size = std::atoll(v);
        else if (k == "--runs") o.runs = std::atoi(v);
        else if (k == "--cap") o.cap = std::atoll(v);
        else if (k == "--cap-size") o.cap_size = std::atoll(v);
        else if (k == "--cap-runs") o.cap_runs = std::atoi(v);
        else if (k == "--dir") o.dir = v;
        else return false;
    }
    return argc % 2 == 1 && o.size > 0 && o.runs > 0 && o.cap > 0 && o.cap_size > 0 && o.cap_runs > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_args(argc, argv, opt)) {
        std::fprintf(stderr,
                     "Usage: %s [--size BYTES] [--runs N] [--cap BYTES_PER_S] [--cap-size BYTES] [--cap-runs N] "
                     "[--dir DIR]\n",
                     argv[0]);
        return 1;
    }

    int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd, 8) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
        std::perror("engine_bench: listen");
        return 1;
    }
    const int port = ntohs(addr.sin_port);
    // Forked before any thread exists, so the child is a plain copy of this one thread.
    pid_t server = fork();
    if (server == 0) serve(listen_fd, opt.size);
    close(listen_fd);
    if (server < 0) {
        std::perror("engine_bench: fork");
        return 1;
    }

    std::string base = opt.dir;
    if (base.empty()) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string root = base + "/engine_bench.XXXXXX";
    if (!mkdtemp(root.data())) {
        std::perror("engine_bench: mkdtemp");
        kill(server, SIGKILL);
        return 1;
    }
    std::string stream_base = "http://127.0.0.1:" + std::to_string(port);
    Config c = config_get();
    copy_field(c.stream_base, stream_base);
    copy_field(c.iptv_user, "bench");
    copy_field(c.iptv_pass, "bench");
    copy_field(c.dl_dir_tv, root + "/TV");
    copy_field(c.dl_dir_mov, root + "/Movies");
    copy_field(c.data_dir, root + "/data");
    copy_field(c.bind_iface, "");
    c.max_recv_speed = 0;
    config_put(c);
    std::filesystem::create_directories(root + "/Movies");
    std::filesystem::create_directories(root + "/data");

    curl_global_init(CURL_GLOBAL_ALL);
    std::thread(dl_worker).detach();

    std::printf("engine_bench: %lld-byte file from %s, files in %s\n", static_cast<long long>(opt.size),
                stream_base.c_str(), root.c_str());
    std::printf("%-4s %-7s %9s %10s %8s %10s\n", "run", "client", "seconds", "MiB/s", "cpu_s", "cpu_s/GiB");
    std::vector<double> worker_rate, curl_rate, worker_cpu, curl_cpu;
    bool ok = true;
    std::string curl_url = stream_base + "/movie/bench/bench/" + std::to_string(opt.size) + ".mkv";
    for (int i = 1; ok && i <= opt.runs; ++i) {
        // Alternate who goes first, so neither always meets a warmer page cache.
        for (int k = 0; ok && k < 2; ++k) {
            bool worker_turn = (k == 0) == (i % 2 == 1);
            Sample s;
            ok = worker_turn ? run_worker(i, opt.size, s) : run_curl_tool(i, curl_url, opt.size, s);
            if (!ok) break;
            std::printf("%-4d %-7s %9.3f %10.1f %8.3f %10.3f\n", i, worker_turn ? "worker" : "curl", s.seconds,
                        s.mib_s(), s.cpu, s.cpu_per_gib());
            std::fflush(stdout);
            (worker_turn ? worker_rate : curl_rate).push_back(s.mib_s());
            (worker_turn ? worker_cpu : curl_cpu).push_back(s.cpu_per_gib());
        }
    }
    if (ok) {
        double wb = *std::max_element(worker_rate.begin(), worker_rate.end());
        double cb = *std::max_element(curl_rate.begin(), curl_rate.end());
        double wm = median(worker_rate), cm = median(curl_rate);
        std::printf("best:   worker %.1f MiB/s, curl %.1f MiB/s, worker/curl %.3f\n", wb, cb, wb / cb);
        std::printf("median: worker %.1f MiB/s, curl %.1f MiB/s, worker/curl %.3f\n", wm, cm, wm / cm);
        std::printf("cpu per GiB (median): worker %.3f s, curl %.3f s\n", median(worker_cpu), median(curl_cpu));
        std::printf("RESULT download: worker/curl throughput %.3f (median of %d), cpu per GiB %.3f of curl's\n",
                    wm / cm, opt.runs, median(worker_cpu) / median(curl_cpu));

        Config capped = config_get();
        capped.max_recv_speed = opt.cap;
        config_put(capped);
        const double cap = static_cast<double>(opt.cap);
        double worst_round = 0, worst_second = 0;
        bool seconds_seen = false;
        for (int i = 1; ok && i <= opt.cap_runs; ++i) {
            Sample s;
            std::vector<double> per_second;
            ok = run_worker(opt.runs + i, opt.cap_size, s, &per_second);
            if (!ok) break;
            const double rate = static_cast<double>(s.bytes) / s.seconds;
            const double error = 100.0 * (rate - cap) / cap;
            if (std::abs(error) > std::abs(worst_round)) worst_round = error;
            std::printf("cap %lld B/s, round %d: %lld bytes in %.3f s: %.0f B/s, error %+.2f %%\n",
                        static_cast<long long>(opt.cap), i, static_cast<long long>(s.bytes), s.seconds, rate, error);
            if (per_second.size() > 1) {
                // The first second holds the connection set-up; the rest is the steady state.
                auto [lo, hi] = std::minmax_element(per_second.begin() + 1, per_second.end());
                const double over = 100.0 * (*hi - cap) / cap;
                worst_second = seconds_seen ? std::max(worst_second, over) : over;
                seconds_seen = true;
                std::printf("  each whole second after the first: %.0f to %.0f B/s over %zu seconds, at most %+.2f %%\n",
                            *lo, *hi, per_second.size() - 1, over);
            }
        }
        if (ok) {
            std::printf("RESULT cap: worst round %+.2f %% of the cap over %d rounds", worst_round, opt.cap_runs);
            if (seconds_seen) std::printf(", worst second after the first %+.2f %%", worst_second);
            std::printf("\n");
        }
    }

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(root);
    return ok ? 0 : 1;
}
