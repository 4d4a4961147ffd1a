// The listener, the route table and the request reader, through the real
// program on a real socket; the reader's cuts and limits also fed straight,
// piece by piece, where the bytes and their pacing are exact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"
#include "http.h"
#include "server.h"
#include "standin.h"

namespace {

using namespace std::string_literals;

const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";

std::string json_response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A template directory of its own, so that these tests do not depend on the
// look of the shipped assets.
void write_templates(const std::string& dir) {
    write_file(dir + "/header.html", "<html><title>{{TITLE}}</title><body>");
    write_file(dir + "/footer.html", "</body></html>");
    write_file(dir + "/iptv.css", "body{}");
    write_file(dir + "/iptv.js", "function filter(){}");
}

// The program against the stand-in provider, with templates of its own.
struct Served {
    StandinProvider provider;
    TempDir templates;
    std::unique_ptr<App> app;
    Served() {
        write_templates(templates.path);
        app = std::make_unique<App>(Settings{{"template_dir", templates.path},
                                             {"iptv_api", provider.api_url()},
                                             {"stream_base", provider.base_url()},
                                             {"iptv_user", "u"},
                                             {"iptv_pass", "p"}});
    }
    int port() const { return app->port; }
};

std::string get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

int connect_local(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Everything the peer sends until it closes.
std::string read_to_end(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST(Server, ReadyLineNamesPortAndDirectories) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    EXPECT_NE(s.app->stderr_text().find("reelcrate :" + std::to_string(s.port()) + " (template_dir=" +
                                        s.templates.path + " data_dir=" + s.app->data_dir + ")\n"),
              std::string::npos)
        << s.app->stderr_text();
}

TEST(Server, EveryListedRouteReachesItsHandler) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    const char* pages[] = {"/", "", "/?x=1", "?x=1", "/series", "/series/cat?id=1", "/series/show?id=1",
                           "/movies", "/movies/cat?id=1", "/search?q=a", "/downloads"};
    for (const char* target : pages) {
        const HttpResult r = http_parse(http_raw(s.port(), get_request(target)));
        EXPECT_EQ(r.status, 200) << "GET '" << target << "'";
        EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << target;
        EXPECT_NE(r.body.find("<title>"), std::string::npos) << target;
    }
    for (const char* target : {"/api/downloads", "/api/notifications"}) {
        const HttpResult r = http_get(s.port(), target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos) << target;
    }
    struct Post {
        const char* path;
        const char* body;
        const char* answer;  // null: any JSON answer
    };
    const Post posts[] = {
        {"/api/download", "{}", "{\"queued\":0}"},
        {"/api/download_movie", "{\"id\":\"5\",\"title\":\"Five\"}", "{\"queued\":1}"},
        {"/api/cancel", "{\"id\":\"none.mp4\"}", nullptr},
        {"/api/clear", "", nullptr},
        {"/api/clear-cancelled", "", nullptr},
        {"/api/retry-interrupted", "", nullptr},
        {"/api/retry", "{\"id\":\"none.mp4\"}", "{\"retried\":0,\"reason\":\"no such download\"}"},
        {"/api/queue/top", "{\"id\":\"none.mp4\"}", "{\"moved\":0,\"reason\":\"no such download\"}"},
        {"/api/queue/remove", "{\"id\":\"none.mp4\"}", "{\"removed\":0,\"reason\":\"no such download\"}"},
        {"/api/clean-partials", "", nullptr},
        {"/api/notifications/test", "", "{\"ok\":1,\"added\":2}"},
        {"/api/notifications/dismiss", "{\"ts\":1}", "{\"ok\":0}"},
    };
    for (const Post& p : posts) {
        const HttpResult r = http_post(s.port(), p.path, p.body);
        if (p.answer != nullptr) {
            EXPECT_EQ(r.raw, json_response(p.answer)) << p.path;
        } else {
            EXPECT_EQ(r.status, 200) << p.path;
            EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos) << p.path;
        }
    }
}

TEST(Server, UnlistedMethodsAndPathsGetTheFixed404) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    const std::string cases[] = {
        get_request("/series/"),
        get_request("/Series"),
        get_request("/seriesx"),
        get_request("/iptv.css/"),
        get_request("/api/cancel"),
        get_request("/api/notifications/test"),
        get_request("/downloads.js"),  // not in this template directory
        "HEAD / HTTP/1.1\r\n\r\n",
        "get / HTTP/1.1\r\n\r\n",
        "PUT /api/clear HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "OPTIONS /api/download HTTP/1.1\r\n\r\n",
        "POST /api/notifications HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "POST /api/downloads HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "GETTING / HTTP/1.1\r\n\r\n",           // seven characters: "GETTING"
        "POSTPOST /api/clear HTTP/1.1\r\n\r\n",  // cut to "POSTPOS"
    };
    for (const std::string& req : cases) EXPECT_EQ(http_raw(s.port(), req), k404) << req;
}

// Nor does a request line whose header block has not ended by the peer's
// end: the headers it lacks may be those the access rules look at.
TEST(Server, RequestsWithoutTwoBlanksOrABlankLineGetNoAnswer) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    for (const char* req : {"", "GET", "GET /iptv.css", "GET /iptv.css HTTP/1.1", "GET /iptv.css HTTP/1.1\r\nHost: x\r\n"})
        EXPECT_EQ(http_raw(s.port(), req, 5000, true), "") << req;
}

TEST(Server, TargetIsCutBeforeItsQueryIsSplit) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    // "?" as the tenth character: the path is "/iptv.css".
    EXPECT_EQ(http_parse(http_raw(s.port(), get_request("/iptv.css?" + std::string(290, 'v')))).body, "body{}");
    // A path past its 255 bytes is cut, and is no route.
    EXPECT_EQ(http_raw(s.port(), get_request("/iptv.css" + std::string(250, 'v') + "?x")), k404);
}

TEST(Server, HeadersAreNotInterpreted) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    const std::string raw = http_raw(
        s.port(), "GET /iptv.css HTTP/1.1\r\nConnection: keep-alive\r\nAccept: */*\r\nX-Odd: a b c\r\n\r\n");
    EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 6\r\nConnection: close\r\n\r\nbody{}");
}

TEST(Server, BodyInALaterPacketIsReadUpToItsLength) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    ASSERT_EQ(http_post(s.port(), "/api/notifications/test", "").status, 200);
    const std::string list = http_get(s.port(), "/api/notifications").body;
    const size_t at = list.find("\"ts\":");
    ASSERT_NE(at, std::string::npos) << list;
    const std::string body = "{\"ts\":" + std::to_string(std::atoll(list.c_str() + at + 5)) + "}";

    // The headers and the body go out as two writes with a pause between.
    const int fd = connect_local(s.port());
    const std::string head = "POST /api/notifications/dismiss HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    send_all(fd, head.data(), head.size());
    sleep_ms(300);
    send_all(fd, body.data(), body.size());
    EXPECT_EQ(read_to_end(fd), json_response("{\"ok\":1}"));
    close(fd);
}

// A request larger than the reader takes is cut and still answered (its
// oversize body dropped), and what the client sends after the cut is drained
// before the close, so the answer is not destroyed by a reset.
TEST(Server, OversizeRequestIsAnsweredAndDrained) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    const std::string body = "{\"ts\":1" + std::string(200000, ' ') + "}";
    const std::string raw = http_raw(s.port(), "POST /api/notifications/dismiss HTTP/1.1\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(raw, json_response("{\"ok\":0}"));
}

// Holds a request that never completes: its request line, then one more
// header byte at a time until the connection is readable (answered or closed).
struct Trickler {
    int fd;
    long long answered_at = 0;  // when it became readable
};

// Thousands of silent connections and a hundred trickling ones neither
// delay nor break others: every normal request beside them is answered. The
// slow ones are still given up at the time limit, not before: a body short of
// its length is served with what came; the silent, and the tricklers whose
// header block never ended, are closed unanswered.
TEST(Server, SlowClientsDelayNoOneAndAreGivenUpAtTheTimeLimit) {
    constexpr int kSilent = 2000;
    constexpr int kTrickling = 100;
    ASSERT_GE(raise_fd_limit(), kSilent + kTrickling + 100);
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    const long long start = now_ms();

    std::string short_body;
    std::thread short_body_client([&] {
        short_body = http_raw(s.port(),
                              "POST /api/notifications/dismiss HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"ts\":1}",
                              3 * kRequestTimeoutMs);
    });
    std::vector<Trickler> tricklers;
    for (int i = 0; i < kTrickling; ++i) {
        tricklers.push_back({connect_local(s.port())});
        send_all(tricklers.back().fd, "GET /iptv.css HTTP/1.1\r\nX-Pad: ", 31);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (Trickler& t : tricklers) {
                if (t.answered_at != 0) continue;
                pollfd p{t.fd, POLLIN, 0};
                if (poll(&p, 1, 0) > 0)
                    t.answered_at = now_ms();
                else
                    send_all(t.fd, "a", 1);
            }
            sleep_ms(100);
        }
    });
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) silent.push_back(connect_local(s.port()));

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(http_parse(http_raw(s.port(), get_request("/iptv.css"), 5000)).body, "body{}") << i;
        EXPECT_EQ(http_raw(s.port(), get_request("/api/downloads"), 5000), json_response("[]")) << i;
    }
    EXPECT_LT(now_ms() - start, kRequestTimeoutMs - 1000) << "the normal requests came too late to prove anything";

    for (int fd : silent) {
        EXPECT_EQ(read_to_end(fd), "");
        close(fd);
    }
    short_body_client.join();
    EXPECT_EQ(short_body, json_response("{\"ok\":0}"));
    while (now_ms() - start < kRequestTimeoutMs + 3000) sleep_ms(100);
    stop = true;
    trickle.join();
    for (const Trickler& t : tricklers) {
        EXPECT_GE(t.answered_at - start, kRequestTimeoutMs - 1000);
        EXPECT_EQ(read_to_end(t.fd), "");
        close(t.fd);
    }
}

// Many connections each sending a large request that never ends hold no
// more than kMaxHeldRequestBytes between them: those whose bytes would pass
// it are closed unanswered. The room comes back as requests are served and
// connections closed, so more than the bound's worth of large requests, one
// after another, are all answered afterwards.
TEST(Server, LargeUnfinishedRequestsHoldABoundedAmount) {
    constexpr size_t kSize = 100000;  // short of what the reader takes, so never complete by itself
    const int over = 40;
    const int count = static_cast<int>(kMaxHeldRequestBytes / kSize) + over;
    ASSERT_GE(raise_fd_limit(), count + 100);
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    const std::string unfinished = "GET /iptv.css HTTP/1.1\r\nX-Pad: " + std::string(kSize - 31, 'p');
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        held.push_back(connect_local(s.port()));
        send_all(held.back(), unfinished.data(), unfinished.size());
    }
    std::vector<bool> closed(held.size(), false);
    int closed_count = 0;
    for (const long long end = now_ms() + 10000; closed_count < over && now_ms() < end; sleep_ms(50)) {
        for (size_t i = 0; i < held.size(); ++i) {
            pollfd p{held[i], POLLIN, 0};
            if (closed[i] || poll(&p, 1, 0) <= 0) continue;
            EXPECT_EQ(read_to_end(held[i]), "") << "a large unfinished request was answered before its limit";
            closed[i] = true;
            ++closed_count;
        }
    }
    EXPECT_GE(closed_count, over);
    for (int fd : held) close(fd);

    const std::string finished = unfinished + "\r\n\r\n";
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(http_parse(http_raw(s.port(), finished, 5000)).body, "body{}") << i;
}

// Milliseconds of CPU time process pid has used so far.
long long cpu_ms(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // utime and stime are the 12th and 13th fields after the ")" that ends the name.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && in >> field; ++i) {
        if (i == 12) utime = std::atoll(field.c_str());
        if (i == 13) stime = std::atoll(field.c_str());
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

int open_descriptors(int pid) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Clients holding every connection they can neither make the program spin
// nor take the descriptors its handlers need: it stops accepting short of its
// limit, and takes the waiting connections once the held ones are given up.
TEST(Server, ConnectionsStopShortOfTheDescriptorLimit) {
    constexpr int kLimit = 128;
    Served s;
    s.app->fd_limit = kLimit;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    std::vector<int> held;
    for (int i = 0; i < kLimit; ++i) held.push_back(connect_local(s.port()));
    sleep_ms(300);
    const long long cpu_before = cpu_ms(s.app->pid());
    sleep_ms(1000);
    EXPECT_LT(cpu_ms(s.app->pid()) - cpu_before, 300) << "the program spins while it cannot accept";
    EXPECT_LE(open_descriptors(s.app->pid()), kLimit - 16);
    EXPECT_EQ(http_raw(s.port(), get_request("/api/downloads"), 3 * kRequestTimeoutMs), json_response("[]"));
    for (int fd : held) close(fd);
}

// Catalogue pages waiting on a slow provider hold only their own handler
// threads: with more of them waiting than there are handler threads in all,
// the downloads list is still answered before any of them.
TEST(Server, SlowProviderDoesNotHoldUpOtherRequests) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    s.provider.set_api_delay_ms(3000);
    std::vector<int> waiting;
    for (int i = 0; i < kProviderHandlers + kLocalHandlers + 4; ++i) {
        waiting.push_back(connect_local(s.port()));
        const std::string req = get_request("/series/cat?id=" + std::to_string(i));
        send_all(waiting.back(), req.data(), req.size());
    }
    // The stand-in answers 16 at a time: once that many have reached it, every
    // catalogue request has long been read and the provider's pool is full.
    const long long end = now_ms() + 10000;
    while (s.provider.requests().size() < 16 && now_ms() < end) sleep_ms(20);
    ASSERT_GE(s.provider.requests().size(), 16u);

    EXPECT_EQ(http_raw(s.port(), get_request("/api/downloads")), json_response("[]"));
    int answered = 0;
    for (int fd : waiting) {
        pollfd p{fd, POLLIN, 0};
        answered += poll(&p, 1, 0) > 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, 0);
    for (int fd : waiting) close(fd);
}

// ---- the reader, fed the way the event loop reads ----

struct Read {
    bool complete;  // whether the reader stopped by itself (no peer's end or time limit needed)
    int rc;
    std::unique_ptr<HttpRequest> req;
};

// Each piece is what has arrived by one wake-up; it is read while the reader
// wants more, in reads no larger than the room it has left, as the event
// loop does. Then the request is parsed from what was taken.
Read read_pieces(const std::vector<std::string>& pieces) {
    RequestReader reader;
    for (const std::string& piece : pieces) {
        for (size_t at = 0; at < piece.size() && !request_complete(reader);) {
            const size_t n = std::min(piece.size() - at, request_room(reader));
            request_feed(&reader, piece.data() + at, n);
            at += n;
        }
    }
    Read r{request_complete(reader), 0, std::make_unique<HttpRequest>()};
    r.rc = parse_request(reader.bytes, r.req.get());
    return r;
}

// Every part arrives in order, however many there are and however short
// the socket's buffer: more than one call takes go in several.
TEST(SendViews, EveryPartArrivesInOrder) {
    for (size_t count : {1u, 4u, 9u}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::vector<std::string> parts;
        std::string want;
        for (size_t i = 0; i < count; ++i) {
            parts.push_back(std::string(30000 + i, static_cast<char>('a' + i)));
            want += parts.back();
        }
        std::vector<std::string_view> views(parts.begin(), parts.end());
        std::thread writer([&] {
            send_views(sv[0], views.data(), views.size());
            ::close(sv[0]);
        });
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        writer.join();
        ::close(sv[1]);
        EXPECT_TRUE(got == want) << count << " parts: " << got.size() << " of " << want.size() << " bytes";
    }
}

TEST(RequestReader, SplitsAndCuts) {
    const std::string long_query = "/abcdefgh?" + std::string(290, 'q');
    const std::string long_path = "/" + std::string(300, 'p') + "?q=1";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool complete;
        int rc;
        std::string method, path, query, body;
    };
    const Case cases[] = {
        {"plain GET", {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n"}, true, 0, "GET", "/a", "b=1", ""},
        {"two blanks after the method", {"GET  HTTP/1.1\r\n\r\n"}, true, 0, "GET", "", "", ""},
        {"method cut to seven", {"DOWNLOAD /x HTTP/1.1\r\n\r\n"}, true, 0, "DOWNLOA", "/x", "", ""},
        // Path and query are each cut to their own field.
        {"question mark as tenth character", {"GET " + long_query + " HTTP/1.1\r\n\r\n"}, true, 0, "GET",
         "/abcdefgh", std::string(290, 'q'), ""},
        {"question mark past the path's field", {"GET " + long_path + " HTTP/1.1\r\n\r\n"}, true, 0, "GET",
         long_path.substr(0, 255), "q=1", ""},
        {"query past its field", {"GET /c?" + std::string(1500, 'u') + " HTTP/1.1\r\n\r\n"}, true, 0, "GET",
         "/c", std::string(1023, 'u'), ""},
        {"only a first blank", {"GET /"}, false, -1, "", "", "", ""},
        {"nothing at all", {}, false, -1, "", "", "", ""},
        {"no line end", {"GET /x HTTP/1.1"}, false, 0, "GET", "/x", "", ""},
        {"second blank on a later line", {"GET /x\r\nHost: a b\r\n\r\n"}, true, 0, "GET", "/x\r\nHost:", "", ""},
        {"blank line split across reads", {"GET /a HTTP/1.1\r\nHost: x\r", "\n\r", "\nbody"}, true, 0, "GET",
         "/a", "", "body"},
        {"blank line a byte at a time", {"GET /a HTTP/1.1", "\r", "\n", "\r", "\n", "b"}, true, 0, "GET", "/a", "",
         ""},
        {"a NUL ends the text before the second blank", {"GET /x\0 HTTP/1.1\r\n\r\n"s}, false, -1, "", "", "",
         ""},
        {"a blank line after a NUL is not seen", {"POST /x HTTP/1.1\r\nA: \0\r\n\r\nbody"s}, false, 0, "POST",
         "/x", "", ""},
        {"a NUL inside the body is kept", {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "a\0b"s}, true, 0,
         "POST", "/p", "", "a\0b"s},
        {"body with the headers", {"POST /p HTTP/1.1\r\n\r\n{\"a\":1}"}, true, 0, "POST", "/p", "", "{\"a\":1}"},
        {"later body without a length", {"POST /p HTTP/1.1\r\n\r\n", "{\"a\":1}"}, true, 0, "POST", "/p", "", ""},
        {"later body with a length", {"POST /p HTTP/1.1\r\nHost: x\r\ncontent-LENGTH:  7\r\n\r\n", "{\"a\":", "1}"},
         true, 0, "POST", "/p", "", "{\"a\":1}"},
        {"more than its length in the same read", {"POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcd", "ef"},
         true, 0, "POST", "/p", "", "abcd"},
        {"a length that is no number", {"POST /p HTTP/1.1\r\nContent-Length: x\r\n\r\nab", "cd"}, true, 0, "POST",
         "/p", "", "ab"},
        {"shorter body than its length", {"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "abcd"}, false, 0,
         "POST", "/p", "", "abcd"},
        {"largest body kept", {"POST /p HTTP/1.1\r\nContent-Length: 65535\r\n\r\n", std::string(65535, 'b')},
         true, 0, "POST", "/p", "", std::string(65535, 'b')},
        {"one byte more is dropped", {"POST /p HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", std::string(65536, 'b')},
         true, 0, "POST", "/p", "", ""},
        {"more than the reader holds", {"POST /p HTTP/1.1\r\nContent-Length: 200000\r\n\r\n", std::string(200000, 'b')},
         true, 0, "POST", "/p", "", ""},
        {"headers that never end fill the reader", {"GET /h HTTP/1.1\r\nX: " + std::string(200000, 'h')}, true, 0,
         "GET", "/h", "", ""},
    };
    for (const Case& c : cases) {
        const Read r = read_pieces(c.pieces);
        EXPECT_EQ(r.complete, c.complete) << c.what;
        EXPECT_EQ(r.rc, c.rc) << c.what;
        if (c.rc != 0) continue;
        EXPECT_EQ(r.req->method, c.method) << c.what;
        EXPECT_EQ(r.req->path, c.path) << c.what;
        EXPECT_EQ(r.req->query, c.query) << c.what;
        EXPECT_EQ(r.req->body_len, static_cast<int32_t>(c.body.size())) << c.what;
        EXPECT_EQ(std::string(r.req->body, static_cast<size_t>(r.req->body_len)), c.body) << c.what;
        EXPECT_EQ(r.req->body[r.req->body_len], '\0') << c.what;
    }
}

// However the bytes are paced, the reader stops on the same request: fed a
// byte at a time or all at once, a complete request parses the same.
TEST(RequestReader, PacingDoesNotChangeTheRequest) {
    const std::string requests[] = {
        "GET /series/cat?id=12 HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /api/cancel HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"id\":\"a\"}x",
        "POST /p HTTP/1.1\r\nA: \0\r\n\r\nbody"s,
    };
    for (const std::string& req : requests) {
        std::vector<std::string> bytes;
        for (char c : req) bytes.emplace_back(1, c);
        const Read whole = read_pieces({req});
        const Read paced = read_pieces(bytes);
        EXPECT_EQ(paced.complete, whole.complete) << req;
        EXPECT_EQ(std::memcmp(paced.req.get(), whole.req.get(), sizeof(HttpRequest)), 0) << req;
    }
}

TEST(Responses, JsonCarriesItsExactLength) {
    for (const std::string text : {"{\"a\":12}", ""}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        send_json(sv[0], text.c_str());
        close(sv[0]);
        std::string got;
        char buf[1024];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(sv[1]);
        EXPECT_EQ(got, json_response(text));
    }
}

}  // namespace
