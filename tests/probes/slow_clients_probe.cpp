// Slow and silent clients beside normal traffic, against the real program on
// 127.0.0.1. Two rounds: 10,000 idle connections, then 300 clients trickling
// a request a byte at a time and 300 silent ones; every slow connection the
// program closes is opened again, so the pressure lasts the whole round.
// Meanwhile ten clients send 200 normal requests, each given 2 s. Prints, per
// round, how many were answered, their median and longest time, and the
// program's largest resident memory; exits 1 when a request went unanswered,
// took 200 ms or more, or the memory reached 100 MB.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr int kNormalClients = 10;
constexpr int kRequestsPerClient = 20;  // one a second each, staggered
constexpr int kNormalTimeoutMs = 2000;
constexpr int kLatencyTargetMs = 200;
constexpr long kMemoryTargetKb = 100 * 1024;
constexpr int kTrickleEveryMs = 100;
constexpr char kTrickleHead[] = "GET /iptv.css HTTP/1.1\r\nX-Pad: ";

sockaddr_in local_addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A non-blocking socket with its connect under way; -1 when none could be made.
int start_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = local_addr(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// One normal request within kNormalTimeoutMs, connect included: the whole
// answer (up to the program's close), or "" when it did not come in time.
std::string timed_request(int port, const std::string& request) {
    const long long end = now_ms() + kNormalTimeoutMs;
    const int fd = start_connect(port);
    if (fd < 0) return "";
    std::string got;
    size_t sent = 0;
    char buf[65536];
    for (;;) {
        const long long left = end - now_ms();
        if (left <= 0) break;
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (sent < request.size()) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
            continue;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            close(fd);
            return got;
        }
        if (n < 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return "";
}

long rss_kb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The slow connections of a round, kept up by one thread: silent ones send
// nothing, trickling ones send their request a byte per kTrickleEveryMs and
// never finish it. Whatever the program closes is opened again.
class Attack {
public:
    Attack(int port, int silent, int trickling) : port_(port) {
        for (int i = 0; i < silent + trickling; ++i) conns_.push_back(Slow{start_connect(port), i >= silent});
        thread_ = std::thread([this] {
            while (!stop_) {
                turn();
                sleep_ms(kTrickleEveryMs);
            }
        });
    }
    ~Attack() {
        stop_ = true;
        thread_.join();
        for (const Slow& c : conns_)
            if (c.fd >= 0) close(c.fd);
    }
    int established() const { return established_; }
    int reopened() const { return reopened_; }

private:
    struct Slow {
        int fd;
        bool trickle;
        bool connected = false;
        size_t sent = 0;
    };

    void reopen(Slow& c) {
        if (c.fd >= 0) close(c.fd);
        if (c.connected) --established_;
        c = Slow{start_connect(port_), c.trickle};
        ++reopened_;
    }

    void turn() {
        std::vector<pollfd> fds;
        for (const Slow& c : conns_)
            fds.push_back({c.fd, static_cast<short>(c.connected ? POLLIN : POLLOUT), 0});
        poll(fds.data(), fds.size(), 0);
        char sink[4096];
        for (size_t i = 0; i < conns_.size(); ++i) {
            Slow& c = conns_[i];
            if (c.fd < 0) {
                reopen(c);
                continue;
            }
            const short ev = fds[i].revents;
            if (ev & (POLLERR | POLLHUP | POLLIN)) {
                ssize_t n;
                while ((n = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    reopen(c);
                    continue;
                }
            }
            if (!c.connected && (ev & POLLOUT)) {
                c.connected = true;
                ++established_;
            }
            if (c.connected && c.trickle) {
                const char byte = c.sent < sizeof kTrickleHead - 1 ? kTrickleHead[c.sent] : 'a';
                if (send(c.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++c.sent;
            }
        }
    }

    int port_;
    std::vector<Slow> conns_;
    std::atomic<int> established_{0};
    std::atomic<int> reopened_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Figures {
    int sent = 0;
    int answered = 0;
    std::vector<double> ms;  // of the answered ones
    long rss_max_kb = 0;
};

bool answer_ok(const std::string& raw, bool css) {
    const HttpResult r = http_parse(raw);
    return r.status == 200 && (css ? r.body.find("reelcrate") != std::string::npos
                                   : !r.body.empty() && r.body[0] == '[');
}

// kNormalClients clients, each sending kRequestsPerClient requests a second
// apart (the clients staggered over that second), alternating the stylesheet
// and the downloads list; the program's memory is sampled meanwhile.
Figures normal_traffic(const App& app) {
    Figures f;
    std::mutex m;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            const long kb = rss_kb(app.pid());
            {
                std::lock_guard<std::mutex> lock(m);
                f.rss_max_kb = std::max(f.rss_max_kb, kb);
            }
            sleep_ms(50);
        }
    });
    const long long t0 = now_ms();
    std::vector<std::thread> clients;
    for (int c = 0; c < kNormalClients; ++c) {
        clients.emplace_back([&, c] {
            for (int k = 0; k < kRequestsPerClient; ++k) {
                const long long at = t0 + k * 1000LL + c * (1000LL / kNormalClients);
                while (now_ms() < at) sleep_ms(1);
                const bool css = (k + c) % 2 == 0;
                const auto start = std::chrono::steady_clock::now();
                const std::string raw = timed_request(
                    app.port, std::string("GET ") + (css ? "/iptv.css" : "/api/downloads") +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                std::lock_guard<std::mutex> lock(m);
                ++f.sent;
                if (answer_ok(raw, css)) {
                    ++f.answered;
                    f.ms.push_back(ms);
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    done = true;
    sampler.join();
    std::sort(f.ms.begin(), f.ms.end());
    return f;
}

// Prints a round's figures; true when it met the targets.
bool report(const char* round, const Figures& f, const Attack* attack) {
    const double median = f.ms.empty() ? 0 : f.ms[f.ms.size() / 2];
    const double max = f.ms.empty() ? 0 : f.ms.back();
    std::printf("%-34s normal requests %3d/%3d answered, median %7.1f ms, max %7.1f ms; RSS max %6.1f MB",
                round, f.answered, f.sent, median, max, static_cast<double>(f.rss_max_kb) / 1024);
    if (attack != nullptr)
        std::printf("; slow connections established %d, reopened %d", attack->established(), attack->reopened());
    const bool met = f.answered == f.sent && max < kLatencyTargetMs && f.rss_max_kb < kMemoryTargetKb;
    std::printf("%s\n", met ? "" : "  << target missed");
    std::fflush(stdout);
    return met;
}

// Runs normal traffic beside an attack of silent and trickling connections.
bool round(const App& app, const char* name, int silent, int trickling) {
    Attack attack(app.port, silent, trickling);
    const long long end = now_ms() + 5000;
    while (attack.established() < silent + trickling && now_ms() < end) sleep_ms(20);
    const Figures f = normal_traffic(app);
    return report(name, f, &attack);
}

}  // namespace

int main() {
    const long limit = raise_fd_limit();
    if (limit < 10000 + 200) {
        std::printf("slow_clients_probe: the descriptor limit (%ld) is below 10,200\n", limit);
        return 1;
    }
    App app;
    if (!app.start()) {
        std::printf("slow_clients_probe: the program did not start\n%s", app.stderr_text().c_str());
        return 1;
    }
    std::printf("slow_clients_probe: %d normal requests per round over %d s, %d ms each at most\n",
                kNormalClients * kRequestsPerClient, kRequestsPerClient, kNormalTimeoutMs);
    bool met = report("quiet", normal_traffic(app), nullptr);
    met = round(app, "10000 idle", 10000, 0) && met;
    met = round(app, "300 trickling + 300 silent", 300, 300) && met;
    return met ? 0 : 1;
}
