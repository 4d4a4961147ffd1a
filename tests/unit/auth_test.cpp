// The access rules in-process, for what the tests cannot send over a socket:
// clients of addresses other than loopback (only loopback traffic leaves the
// tests), given to the gate as the server would give them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "auth.h"
#include "buf.h"
#include "config.h"
#include "http.h"

namespace {

struct Answer {
    bool routed;       // the gate let the request through to the routes
    std::string text;  // what it wrote instead
};

Answer gate(const char* peer, const char* path, const char* api_key = "") {
    auto req = std::make_unique<HttpRequest>();
    std::memset(req.get(), 0, sizeof *req);
    copy_field(req->method, "GET");
    copy_field(req->path, path);
    copy_field(req->host, "nas");
    copy_field(req->peer, peer);
    copy_field(req->api_key, api_key);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Answer a{auth_gate(sv[0], *req), ""};
    close(sv[0]);
    char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) a.text.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    return a;
}

// The settings each case puts in force, starting from all empty.
class AuthGate : public testing::Test {
protected:
    void SetUp() override { config_put(cfg); }
    void TearDown() override { config_put(Config{}); }
    Config cfg{};
};

TEST_F(AuthGate, WithoutAPasswordOnlyLocalNetworksAreServed) {
    struct Case {
        const char* peer;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.255.0.9", true},      {"10.0.0.1", true},
        {"10.255.255.255", true},  {"172.16.0.1", true},       {"172.31.255.255", true},
        {"192.168.0.1", true},     {"169.254.10.20", true},    {"100.64.0.1", true},
        {"100.127.255.255", true}, {"::1", true},              {"fe80::1", true},
        {"fd12:3456::1", true},    {"fc00::1", true},          {"::ffff:192.168.1.2", true},
        {"172.15.255.255", false}, {"172.32.0.1", false},      {"192.169.0.1", false},
        {"100.63.255.255", false}, {"100.128.0.1", false},     {"169.255.0.1", false},
        {"11.0.0.1", false},       {"8.8.8.8", false},         {"9.255.255.255", false},
        {"128.0.0.1", false},      {"2001:db8::1", false},     {"::ffff:8.8.8.8", false},
        {"fec0::1", false},        {"", false},                {"garbage", false},
    };
    for (const Case& c : cases) {
        const Answer page = gate(c.peer, "/downloads");
        EXPECT_EQ(page.routed, c.local) << c.peer;
        const Answer api = gate(c.peer, "/api/downloads");
        EXPECT_EQ(api.routed, c.local) << c.peer;
        if (c.local) continue;
        EXPECT_EQ(page.text.rfind("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain", 0), 0u) << c.peer;
        EXPECT_NE(page.text.find("--hash-password"), std::string::npos) << c.peer;
        EXPECT_NE(api.text.find("\r\n\r\n{\"error\":\"client not allowed: set a password\"}"), std::string::npos);
    }
}

TEST_F(AuthGate, PublicClientsAreServedOnceSomethingElseDecides) {
    // The setting for a proxy that checks clients itself.
    cfg.allow_public_clients = 1;
    config_put(cfg);
    EXPECT_TRUE(gate("203.0.113.7", "/downloads").routed);
    cfg.allow_public_clients = 0;

    // Without a password the key decides nothing: a public client with the
    // right one is refused, and a local one with a stale one is served however
    // often (it is not even counted as a wrong secret).
    copy_field(cfg.api_key, "s3cret-key-0123456789");
    config_put(cfg);
    EXPECT_FALSE(gate("203.0.113.7", "/api/downloads", "s3cret-key-0123456789").routed);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(gate("192.168.1.5", "/api/downloads", "stale-key").routed) << i;

    // With a password the login decides: the way to it, not a refusal; and
    // the right key is a login of its own.
    copy_field(cfg.auth_password_hash, "$y$j9T$abc$def");
    config_put(cfg);
    const Answer a = gate("203.0.113.9", "/downloads");
    EXPECT_FALSE(a.routed);
    EXPECT_EQ(a.text.rfind("HTTP/1.1 303 See Other\r\nLocation: /login?next=%2Fdownloads\r\n", 0), 0u) << a.text;
    EXPECT_TRUE(gate("203.0.113.9", "/api/downloads", "s3cret-key-0123456789").routed);
}

}  // namespace
