// provider_answers_probe — a hostile provider against the real program: a
// player-API answer that never ends, one larger than max_api_bytes, a large
// one under it, and many searches at once over a large catalogue. Prints how
// long each page took, what it said and the program's peak memory against
// the answer's size. The provider is a plain socket server on 127.0.0.1 that
// makes its bytes as it sends them; every stage is bounded in bytes and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr long long kMiB = 1 << 20;

// One series element shaped like a real provider's, about 600 bytes.
std::string element(int i) {
    return "{\"num\":" + std::to_string(i) + ",\"name\":\"Series Number " + std::to_string(i) +
           "\",\"series_id\":\"" + std::to_string(i) +
           "\",\"cover\":\"http://127.0.0.1/img/" + std::to_string(i) +
           ".jpg\",\"plot\":\"A long plot that goes on and on about the family, the town, the secret and the "
           "letter that nobody expected, told across many seasons with many twists and many more words than "
           "any page needs.\",\"cast\":\"Ann Example, Bo Sample, Cy Placeholder\",\"genre\":\"Drama\","
           "\"rating\":\"7.1\",\"backdrop_path\":[\"http://127.0.0.1/img/b" + std::to_string(i) +
           ".jpg\"],\"category_id\":\"20\"},";
}

// Answers every connection with an array of elements: `size` bytes with a
// Content-Length, or (size < 0) without a length and without end, until the
// peer closes or `cap` bytes went out.
class HostileProvider {
public:
    explicit HostileProvider(long long size, long long cap = 8LL << 30) : size_(size), cap_(cap) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 64);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 2000; ++i) block_ += element(i);
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileProvider() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (std::thread& t : conns_) t.join();
    }
    std::string api_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/player_api.php"; }
    int transfers() const { return transfers_; }

private:
    void serve() {
        while (!stop_) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++transfers_;
            conns_.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        char buf[4096];
        recv(c, buf, sizeof buf, 0);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
        if (size_ >= 0) head += "Content-Length: " + std::to_string(size_) + "\r\n";
        head += "\r\n[";
        bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        long long sent = 1;
        const long long want = size_ >= 0 ? size_ : cap_;
        while (ok && !stop_ && sent < want) {
            const long long left = want - sent;
            if (size_ >= 0 && left <= static_cast<long long>(block_.size()) + 64) {
                // The last bytes: one more element and the array's end, padded to the length.
                std::string tail = element(0);
                tail.back() = ']';
                tail.resize(static_cast<size_t>(left), ' ');
                ok = send(c, tail.data(), tail.size(), MSG_NOSIGNAL) > 0;
                break;
            }
            const ssize_t n = send(c, block_.data(), block_.size(), MSG_NOSIGNAL);
            ok = n > 0;
            if (ok) sent += n;
        }
        close(c);
    }
    long long size_, cap_;
    int fd_ = -1;
    int port_ = 0;
    std::string block_;
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<int> transfers_{0};
};

long kb(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string f = field;
    while (std::getline(in, line))
        if (line.compare(0, f.size(), f) == 0) return std::atol(line.c_str() + f.size());
    return -1;
}

void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// One stage: a page view (or `views` at once) against the provider; prints
// the figures and returns false when the program did not hold up.
bool stage(const char* name, long long size, long long answer_bytes, const std::string& target, int views,
           Settings settings) {
    HostileProvider provider(size);
    settings.insert(settings.end(), {{"iptv_api", provider.api_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}});
    App app(settings);
    if (!app.start()) {
        std::printf("%s: the program did not start\n", name);
        return false;
    }
    reset_peak(app.pid());
    const long before = kb(app.pid(), "VmRSS:");
    const long long t0 = now_ms();
    std::vector<HttpResult> results(static_cast<size_t>(views));
    std::vector<std::thread> clients;
    for (int i = 0; i < views; ++i)
        clients.emplace_back([&, i] { results[static_cast<size_t>(i)] = http_get(app.port, target); });
    for (std::thread& c : clients) c.join();
    const double secs = static_cast<double>(now_ms() - t0) / 1000.0;
    const long peak = kb(app.pid(), "VmHWM:");
    int answered = 0, said_too_large = 0;
    for (const HttpResult& r : results) {
        answered += r.status == 200;
        said_too_large += r.body.find("The provider's answer was too large") != std::string::npos;
    }
    const bool alive = http_get(app.port, "/").status == 200;
    std::printf("%s: %d/%d pages in %.1f s, %d said too large, %d provider transfers, RSS %.1f MB before, "
                "peak %.1f MB above it (%.2f x the %.0f MB answer), %s\n",
                name, answered, views, secs, said_too_large, provider.transfers(), before / 1024.0,
                (peak - before) / 1024.0, static_cast<double>(peak - before) * 1024.0 / static_cast<double>(answer_bytes),
                static_cast<double>(answer_bytes) / 1e6, alive ? "still serving" : "NOT SERVING");
    return alive && answered == views;
}

}  // namespace

int main() {
    bool ok = true;
    // Without an end: stopped at the default limit of 512 MiB.
    ok &= stage("endless answer", -1, 512 * kMiB, "/series/cat?id=20", 1, {});
    // Larger than a lowered limit.
    ok &= stage("600 MB answer, limit 256 MiB", 600 * kMiB, 256 * kMiB, "/search?q=number", 1,
                {{"max_api_bytes", std::to_string(256 * kMiB)}});
    // Under the limit: read whole, at a fraction of its size.
    ok &= stage("500 MB answer", 500 * kMiB, 500 * kMiB, "/search?q=number+12", 1, {});
    // Many searches at once over one catalogue: one transfer between them.
    ok &= stage("64 searches at once, 35 MB", 35 * kMiB, 35 * kMiB, "/search?q=number+7", 64, {});
    std::printf("%s\n", ok ? "provider_answers_probe: held up" : "provider_answers_probe: FAILED");
    return ok ? 0 : 1;
}
