// hostile_stream_probe — the real program against a hostile stream server:
// a stream that sends its headers and then nothing, one that never ends, a
// redirect to another scheme and a redirect loop. Each case runs in its own
// program with the settings as shipped (the full stall time), at once, and
// prints what it ended as, after how long and with how many bytes or
// requests. About a minute; only 127.0.0.1 is spoken to. Exit status 1 when
// a case ends otherwise than it must.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "standin.h"

namespace {

using nlohmann::json;

struct Result {
    std::string name, status, want, figure;
    long long ms = 0;
};

// Free MiB where the probe's temporary directories are.
long long free_mb() {
    struct statvfs st;
    const char* tmp = std::getenv("TMPDIR");
    if (statvfs(tmp && *tmp ? tmp : "/tmp", &st) != 0) return -1;
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize) / (1 << 20);
}

// Runs one movie download of shape in a program of its own until its row ends (at most limit_ms).
Result run_case(const std::string& name, const StreamSpec& shape, Settings extra, const std::string& want,
                int limit_ms, const std::function<std::string(const StandinProvider&, const json&)>& figure) {
    Result res{name, "(did not end)", want, "", 0};
    StandinProvider sp;
    sp.set_stream("1.mkv", shape);
    Settings s = {{"stream_base", sp.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}};
    s.insert(s.end(), extra.begin(), extra.end());
    App app(s);
    if (!app.start()) {
        res.status = "(program did not start)";
        return res;
    }
    const long long start = now_ms();
    http_post(app.port, "/api/download_movie", R"({"id":"1","title":"Probe","ext":"mkv"})");
    json row;
    app.wait_downloads(
        [&](const std::string& body) {
            const json rows = json::parse(body, nullptr, false);
            if (!rows.is_array() || rows.empty()) return false;
            row = rows[0];
            return row["status"] != "queued" && row["status"] != "downloading";
        },
        limit_ms);
    res.ms = now_ms() - start;
    if (row.is_object()) {
        res.status = row["status"];
        res.figure = figure(sp, row);
    }
    return res;
}

}  // namespace

int main() {
    // What an FTP client would log in to; nothing may connect.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listener");
        return 1;
    }
    StreamSpec silent;
    silent.silent = true;
    silent.size = 1 << 30;
    StreamSpec endless;
    endless.endless = true;
    StreamSpec to_ftp;
    to_ftp.redirect_to = "ftp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/film.mkv";
    StreamSpec loop;
    loop.redirect_loop = true;
    // The reserve leaves the endless stream 256 MiB to fill.
    const long long reserve = free_mb() - 256;
    if (reserve <= 0) {
        std::fputs("hostile_stream_probe: needs more than 256 MiB free in $TMPDIR\n", stderr);
        return 1;
    }

    auto bytes = [](const StandinProvider&, const json& row) {
        return std::to_string(row["downloaded"].get<long long>() / (1 << 20)) + " MiB received";
    };
    auto requests = [](const StandinProvider& sp, const json&) {
        return std::to_string(sp.requests().size()) + " requests to the stream server";
    };
    std::vector<Result> results(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = run_case("headers, then silence", silent, {}, "error: stalled", 120000, bytes); });
    threads.emplace_back([&] {
        results[1] = run_case("stream without end", endless, {{"min_free_mb", std::to_string(reserve)}},
                              "error: not enough disk space", 120000, bytes);
    });
    threads.emplace_back([&] {
        results[2] = run_case("redirect to ftp://", to_ftp, {}, "error: Unsupported protocol", 30000, requests);
    });
    threads.emplace_back([&] {
        results[3] = run_case("redirect loop", loop, {}, "error: Number of redirects hit maximum amount", 30000, requests);
    });
    for (std::thread& t : threads) t.join();

    int failed = 0;
    for (const Result& r : results) {
        const bool ok = r.status == r.want;
        failed += ok ? 0 : 1;
        const std::string note = ok ? "" : "   <-- expected " + r.want;
        std::printf("%-24s %-48s after %6.1f s, %s%s\n", r.name.c_str(), r.status.c_str(), r.ms / 1000.0,
                    r.figure.c_str(), note.c_str());
    }
    const int peer = accept(listener, nullptr, nullptr);
    const bool reached = peer >= 0 || errno != EAGAIN;
    std::printf("connections to the ftp:// target: %d\n", reached ? 1 : 0);
    return failed || reached ? 1 : 0;
}
