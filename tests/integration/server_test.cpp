// The listener, the route table and the request reader, through the real
// program on a real socket; the reader's cuts and limits also straight over
// a socket pair, where the bytes and their timing are exact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "harness.h"
#include "http.h"
#include "server.h"
#include "standin.h"

namespace {

using namespace std::string_literals;

const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";

std::string json_response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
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

TEST(Server, RequestsWithoutTwoBlanksGetNoAnswer) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    for (const char* req : {"", "GET", "GET /iptv.css"})
        EXPECT_EQ(http_raw(s.port(), req, 5000, true), "") << req;
    // With two blanks but no line end the request is still served.
    EXPECT_EQ(http_parse(http_raw(s.port(), "GET /iptv.css HTTP/1.1", 5000, true)).body, "body{}");
}

TEST(Server, TargetIsCutBeforeItsQueryIsSplit) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    // "?" as the tenth character: the path is "/iptv.css".
    EXPECT_EQ(http_parse(http_raw(s.port(), get_request("/iptv.css?" + std::string(290, 'v')))).body, "body{}");
    // "?" beyond the 255th character: the whole cut target is the path.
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

// Silent clients, one whose headers never end and one whose body stops short
// of its length are given up at the time limit, the last two served with what
// came; meanwhile others are served, and a request that finds every
// connection thread busy waits for a free one instead of being lost.
TEST(Server, SlowClientsAreGivenUpAtTheTimeLimit) {
    Served s;
    ASSERT_TRUE(s.app->start()) << s.app->stderr_text();
    const long long start = now_ms();
    std::vector<int> silent{connect_local(s.port())};
    std::string trickle, short_body;
    std::thread trickle_client(
        [&] { trickle = http_raw(s.port(), "GET /iptv.css HTTP/1.1\r\nHost: x", 3 * kRequestTimeoutMs); });
    std::thread short_body_client([&] {
        short_body = http_raw(s.port(),
                              "POST /api/notifications/dismiss HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"ts\":1}",
                              3 * kRequestTimeoutMs);
    });
    sleep_ms(100);
    EXPECT_EQ(http_get(s.port(), "/iptv.css").body, "body{}");

    // One at a time, so that none is left waiting in the listen queue.
    while (static_cast<int>(silent.size()) < kMaxConnections - 2) silent.push_back(connect_local(s.port()));
    sleep_ms(300);
    const HttpResult waited = http_parse(http_raw(s.port(), get_request("/iptv.css"), 3 * kRequestTimeoutMs));
    EXPECT_EQ(waited.body, "body{}");
    EXPECT_GE(now_ms() - start, kRequestTimeoutMs - 1000);

    trickle_client.join();
    EXPECT_EQ(http_parse(trickle).body, "body{}");
    short_body_client.join();
    EXPECT_EQ(short_body, json_response("{\"ok\":0}"));
    for (int fd : silent) {
        EXPECT_EQ(read_to_end(fd), "");
        close(fd);
    }
}

// ---- the reader over a socket pair ----

struct Read {
    int rc;
    std::unique_ptr<HttpRequest> req;
};

// Sends the pieces with a pause between each, then (if asked) stops sending,
// while parse_request reads the other end.
Read read_pieces(const std::vector<std::string>& pieces, bool stop_after) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) sleep_ms(100);
            send_all(sv[1], pieces[i].data(), pieces[i].size());
        }
        if (stop_after) shutdown(sv[1], SHUT_WR);
    });
    Read r{0, std::make_unique<HttpRequest>()};
    r.rc = parse_request(sv[0], r.req.get());
    close(sv[0]);  // a writer still sending now fails instead of blocking
    writer.join();
    close(sv[1]);
    return r;
}

TEST(RequestReader, SplitsAndCuts) {
    const std::string long_query = "/abcdefgh?" + std::string(290, 'q');
    const std::string long_path = "/" + std::string(300, 'p') + "?q=1";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool stop_after;
        int rc;
        std::string method, path, query, body;
    };
    const Case cases[] = {
        {"plain GET", {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n"}, false, 0, "GET", "/a", "b=1", ""},
        {"two blanks after the method", {"GET  HTTP/1.1\r\n\r\n"}, false, 0, "GET", "", "", ""},
        {"method cut to seven", {"DOWNLOAD /x HTTP/1.1\r\n\r\n"}, false, 0, "DOWNLOA", "/x", "", ""},
        {"question mark as tenth character", {"GET " + long_query + " HTTP/1.1\r\n\r\n"}, false, 0, "GET",
         "/abcdefgh", std::string(245, 'q'), ""},
        {"question mark beyond the cut", {"GET " + long_path + " HTTP/1.1\r\n\r\n"}, false, 0, "GET",
         long_path.substr(0, 255), "", ""},
        {"only a first blank", {"GET /"}, true, -1, "", "", "", ""},
        {"nothing at all", {}, true, -1, "", "", "", ""},
        {"no line end", {"GET /x HTTP/1.1"}, true, 0, "GET", "/x", "", ""},
        {"second blank on a later line", {"GET /x\r\nHost: a b\r\n\r\n"}, false, 0, "GET", "/x\r\nHost:", "", ""},
        {"blank line split across reads", {"GET /a HTTP/1.1\r\nHost: x\r", "\n\r", "\nbody"}, false, 0, "GET",
         "/a", "", "body"},
        {"a NUL ends the text before the second blank", {"GET /x\0 HTTP/1.1\r\n\r\n"s}, true, -1, "", "", "", ""},
        {"a blank line after a NUL is not seen", {"POST /x HTTP/1.1\r\nA: \0\r\n\r\nbody"s}, true, 0, "POST",
         "/x", "", ""},
        {"a NUL inside the body is kept", {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "a\0b"s}, false, 0,
         "POST", "/p", "", "a\0b"s},
        {"body with the headers", {"POST /p HTTP/1.1\r\n\r\n{\"a\":1}"}, false, 0, "POST", "/p", "", "{\"a\":1}"},
        {"later body without a length", {"POST /p HTTP/1.1\r\n\r\n", "{\"a\":1}"}, false, 0, "POST", "/p", "", ""},
        {"later body with a length", {"POST /p HTTP/1.1\r\nHost: x\r\ncontent-LENGTH:  7\r\n\r\n", "{\"a\":", "1}"},
         false, 0, "POST", "/p", "", "{\"a\":1}"},
        {"shorter body than its length", {"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "abcd"}, true, 0,
         "POST", "/p", "", "abcd"},
        {"largest body kept", {"POST /p HTTP/1.1\r\nContent-Length: 65535\r\n\r\n", std::string(65535, 'b')},
         false, 0, "POST", "/p", "", std::string(65535, 'b')},
        {"one byte more is dropped", {"POST /p HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", std::string(65536, 'b')},
         false, 0, "POST", "/p", "", ""},
        {"more than the buffer holds", {"POST /p HTTP/1.1\r\nContent-Length: 200000\r\n\r\n", std::string(200000, 'b')},
         false, 0, "POST", "/p", "", ""},
    };
    for (const Case& c : cases) {
        const Read r = read_pieces(c.pieces, c.stop_after);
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
