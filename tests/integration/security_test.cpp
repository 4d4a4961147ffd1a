// Who may drive the program, through the real binary on a real socket: raw
// requests carrying the headers a browser sends for each kind of cross-site
// attempt (a form that submits itself, a text/plain fetch, a page of another
// local port, a rebinding name) and the same requests without them; the Host
// rule; the origins listed for reading; the login, its sessions, the API key
// and the waits after wrong passwords.
#include <crypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "http.h"
#include "standin.h"

namespace {

const std::string kCrossSite = R"({"error":"cross-site request refused"})";
const std::string kHostRefused = R"({"error":"host not allowed"})";
const std::string kLoginRequired = R"({"error":"login required"})";

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\n" + headers;
    if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

std::string header_value(const HttpResult& r, const std::string& name) {
    const size_t at = r.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 4;
    return r.head.substr(from, r.head.find("\r\n", from) - from);
}

// The program against the stand-in provider, with ended rows, a notification
// and a partial file that each control endpoint would change.
class Guarded : public ::testing::Test {
protected:
    StandinProvider sp;
    std::unique_ptr<App> app;
    std::string host;  // "127.0.0.1:PORT", the Host a browser sends for the program's own pages
    std::string reader;  // headers that let state() read when a login is configured

    void start(Settings extra = {}) {
        Settings s{{"iptv_api", sp.api_url()}, {"stream_base", sp.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}};
        s.insert(s.end(), extra.begin(), extra.end());
        app = std::make_unique<App>(s);
        write_file(app->data_dir + "/history.json",
                   R"([{"id":"1.mp4","name":"A","status":"done"},{"id":"2.mp4","name":"B","status":"cancelled"},)"
                   R"({"id":"3.mp4","name":"C","status":"interrupted"}])");
        write_file(app->data_dir + "/notifications.json", R"([{"ts":1,"type":"done","msg":"kept"}])");
        ASSERT_TRUE(app->start()) << app->stderr_text();
        write_file(partial(), "x");
        host = "127.0.0.1:" + std::to_string(app->port);
    }
    std::string partial() const { return app->tv_dir + "/Show/Season 01/Show S01E01.mp4.part"; }
    HttpResult send(const std::string& raw) { return http_parse(http_raw(app->port, raw)); }
    // Everything a control endpoint could change.
    std::string state() {
        const auto get = [this](const char* target) { return send(request("GET", target, reader)).body; };
        return get("/api/downloads") + get("/api/notifications") +
               read_file(app->data_dir + "/history.json") + (file_exists(partial()) ? "partial" : "none");
    }
};

struct Endpoint {
    const char* path;
    const char* body;
};
const Endpoint kPostEndpoints[] = {
    {"/api/download", R"({"series_title":"Show","episodes":[{"id":"8"}]})"},
    {"/api/download_movie", R"({"id":"5","title":"Five"})"},
    {"/api/cancel", R"({"id":"1.mp4"})"},
    {"/api/clear", ""},
    {"/api/clear-cancelled", ""},
    {"/api/retry-interrupted", ""},
    {"/api/retry", R"({"id":"2.mp4"})"},
    {"/api/queue/top", R"({"id":"3.mp4"})"},
    {"/api/queue/remove", R"({"id":"3.mp4"})"},
    {"/api/clean-partials", ""},
    {"/api/notifications/test", ""},
    {"/api/notifications/dismiss", R"({"ts":1})"},
};

TEST_F(Guarded, CrossSiteWritesAreRefusedAndChangeNothing) {
    start();
    const std::string own = "Host: " + host + "\r\n";
    struct Attempt {
        const char* what;
        std::string headers;
        const std::string& answer;
    };
    const Attempt attempts[] = {
        {"a form on another site that submits itself",
         own + "Content-Type: text/plain\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
               "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
         kCrossSite},
        {"a text/plain fetch from another site",
         own + "Content-Type: text/plain;charset=UTF-8\r\nOrigin: http://evil.example\r\n"
               "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n",
         kCrossSite},
        {"a page on another port of this machine",
         own + "Content-Type: text/plain\r\nOrigin: http://127.0.0.1:1\r\nSec-Fetch-Site: same-site\r\n", kCrossSite},
        {"the same host over https", own + "Origin: https://" + host + "\r\n", kCrossSite},
        {"a sandboxed frame or a file", own + "Origin: null\r\nSec-Fetch-Site: cross-site\r\n", kCrossSite},
        {"a browser that sends only Origin", own + "Origin: http://evil.example\r\n", kCrossSite},
        {"another port, only Origin", own + "Origin: http://127.0.0.1:" + std::to_string(app->port + 1) + "\r\n",
         kCrossSite},
        {"a browser that sends only Sec-Fetch-Site", own + "Sec-Fetch-Site: cross-site\r\n", kCrossSite},
        {"an Origin too long for its field",
         own + "Origin: http://" + host + std::string(300, '0') + "\r\n", kCrossSite},
        {"a second Origin after the page's own",
         own + "Origin: http://" + host + "\r\nOrigin: http://evil.example\r\n", kCrossSite},
        {"a second Sec-Fetch-Site after same-origin",
         own + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", kCrossSite},
        {"a rebinding page under the attacker's name",
         "Host: evil.example:" + std::to_string(app->port) + "\r\nContent-Type: text/plain\r\nOrigin: http://evil.example:" +
             std::to_string(app->port) + "\r\nSec-Fetch-Site: same-origin\r\n",
         kHostRefused},
    };
    const std::string before = state();
    for (const Attempt& a : attempts) {
        for (const Endpoint& e : kPostEndpoints) {
            const HttpResult r = send(request("POST", e.path, a.headers, e.body));
            EXPECT_EQ(r.status, 403) << a.what << " " << e.path;
            EXPECT_EQ(r.body, a.answer) << a.what << " " << e.path;
            EXPECT_EQ(header_value(r, "Content-Type"), "application/json") << a.what;
            EXPECT_EQ(r.head.find("Access-Control-Allow-Origin"), std::string::npos) << a.what;
        }
    }
    EXPECT_EQ(state(), before);

    // The same writes without those headers (curl, scripts) or from the
    // program's own pages are served.
    const std::string served[] = {
        "",
        own,
        own + "Content-Type: application/json\r\nOrigin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n",
        own + "Sec-Fetch-Site: none\r\n",
        "Host: LocalHost:" + std::to_string(app->port) + "\r\nOrigin: http://localhost:" +
            std::to_string(app->port) + "\r\n",
        "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:80\r\n",
        "Host: 127.0.0.1:80\r\nOrigin: http://127.0.0.1\r\n",
    };
    for (const std::string& headers : served) {
        const HttpResult r = send(request("POST", "/api/notifications/test", headers));
        EXPECT_EQ(r.status, 200) << headers;
        EXPECT_EQ(r.body, R"({"ok":1,"added":2})") << headers;
    }
    EXPECT_EQ(send(request("POST", "/api/clean-partials", own)).status, 200);
    EXPECT_FALSE(file_exists(partial()));
}

TEST_F(Guarded, OnlyNamesNoRebindingPageCanTakeAreServed) {
    start({{"allowed_hosts", "media.example.com, Other.Example:8443"}});
    const std::string served[] = {
        host, "localhost", "LOCALHOST:1", "nas", "nas.local", "box.lan", "box.home.arpa", "pi.internal",
        "192.168.1.10:8787", "[::1]:8787", "[fe80::1]", "media.example.com", "MEDIA.example.com:443",
        "other.example",
        // The same names with the root's dot written out.
        "localhost.", "nas.", "nas.local.:8787", "media.example.com.",
    };
    for (const std::string& h : served) {
        EXPECT_EQ(send(request("GET", "/downloads", "Host: " + h + "\r\n")).status, 200) << h;
        EXPECT_EQ(send(request("GET", "/api/downloads", "Host: " + h + "\r\n")).status, 200) << h;
    }
    // HTTP/1.0 tools send no Host at all, or an empty one.
    EXPECT_EQ(send("GET /api/downloads HTTP/1.0\r\n\r\n").status, 200);
    EXPECT_EQ(send("GET /api/downloads HTTP/1.0\r\nHost:\r\n\r\n").status, 200);
    // Two names, or an empty one where HTTP/1.1 requires one, leave nothing
    // to check, whichever comes first.
    const std::string bad[] = {
        "Host: " + host + "\r\nHost: evil.example\r\n",
        "Host: evil.example\r\nHost: " + host + "\r\n",
        "Host: " + host + "\r\nhost: " + host + "\r\n",
        "Host:\r\n",
        "Host: \r\nHost: " + host + "\r\n",
    };
    for (const std::string& h : bad) {
        const HttpResult api = send(request("GET", "/api/downloads", h));
        EXPECT_EQ(api.status, 400) << h;
        EXPECT_EQ(api.body, R"({"error":"bad host header"})") << h;
        const HttpResult page = send(request("GET", "/downloads", h));
        EXPECT_EQ(page.status, 400) << h;
        EXPECT_EQ(header_value(page, "Content-Type"), "text/plain; charset=utf-8") << h;
    }

    const std::string refused[] = {
        "evil.example", "evil.example:" + std::to_string(app->port), "127.0.0.1.evil.example",
        "localhost.evil.example", "nas.local.evil.example", "nas.local..", ".", "evil.example.",
        "media.example.com.evil.example",
        "sub.media.example.com", "a b", "[::1", "[not-v6]", ":80", "evil.example:abc", "evil.example:99999",
        std::string(300, 'a') + ".local",  // longer than the field: never seen as its cut form
    };
    for (const std::string& h : refused) {
        const HttpResult api = send(request("GET", "/api/downloads", "Host: " + h + "\r\n"));
        EXPECT_EQ(api.status, 403) << h;
        EXPECT_EQ(api.body, kHostRefused) << h;
        const HttpResult page = send(request("GET", "/downloads", "Host: " + h + "\r\n"));
        EXPECT_EQ(page.status, 403) << h;
        EXPECT_EQ(header_value(page, "Content-Type"), "text/plain; charset=utf-8") << h;
        EXPECT_NE(page.body.find("allowed_hosts"), std::string::npos) << h;
        // Not even the login page or the stylesheet.
        EXPECT_EQ(send(request("GET", "/iptv.css", "Host: " + h + "\r\n")).status, 403) << h;
    }
}

TEST_F(Guarded, OnlyListedOriginsMayReadAndDrive) {
    start({{"allowed_origins", "http://127.0.0.1:3000, http://Dash.lan:8080/"}});
    const std::string own = "Host: " + host + "\r\n";
    struct Case {
        std::string origin;
        std::string allowed;  // the Access-Control-Allow-Origin expected; "" for none
    };
    const Case cases[] = {
        {"", ""},
        {"http://" + host, ""},
        {"http://evil.example", ""},
        {"http://127.0.0.1:3001", ""},
        {"https://127.0.0.1:3000", ""},
        {"null", ""},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"http://dash.lan:8080", "http://dash.lan:8080"},
    };
    for (const Case& c : cases) {
        const std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
        for (const char* target : {"/api/downloads", "/api/notifications"}) {
            const HttpResult r = send(request("GET", target, own + origin));
            EXPECT_EQ(r.status, 200) << c.origin;
            EXPECT_EQ(header_value(r, "Access-Control-Allow-Origin"), c.allowed) << c.origin;
            EXPECT_EQ(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
        }
        // A dashboard's write comes as same-site or cross-site: served only when listed.
        const HttpResult w = send(request("POST", "/api/notifications/test",
                                          own + origin + "Content-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n"));
        EXPECT_EQ(w.status, c.allowed.empty() ? 403 : 200) << c.origin;
        // Its preflight is answered; nobody else's.
        const HttpResult pre = send(request("OPTIONS", "/api/download", own + origin +
                                            "Access-Control-Request-Method: POST\r\n"
                                            "Access-Control-Request-Headers: content-type, x-api-key\r\n"));
        if (c.allowed.empty()) {
            EXPECT_NE(pre.status, 204) << c.origin;
            EXPECT_EQ(pre.head.find("Access-Control"), std::string::npos) << c.origin;
        } else {
            EXPECT_EQ(pre.status, 204) << c.origin;
            EXPECT_EQ(header_value(pre, "Access-Control-Allow-Origin"), c.allowed);
            EXPECT_EQ(header_value(pre, "Access-Control-Allow-Methods"), "GET, POST");
            EXPECT_EQ(header_value(pre, "Access-Control-Allow-Headers"), "Content-Type, X-Api-Key");
            EXPECT_EQ(header_value(pre, "Vary"), "Origin");
        }
    }
    // No page may be framed by another site, where a click would be a same-origin write.
    const HttpResult page = send(request("GET", "/downloads", own));
    EXPECT_EQ(header_value(page, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header_value(page, "Content-Security-Policy"), "frame-ancestors 'none'");
}

// The client's own address is loopback here; what a proxy in front says it
// forwarded for counts as well. (Clients of other addresses are in the
// module's own test: only loopback traffic is sent from the tests.)
TEST_F(Guarded, ClientsAProxyForwardedFromOutsideAreRefusedWithoutAPassword) {
    start();
    struct Case {
        const char* header;
        int status;
    };
    const Case cases[] = {
        {"X-Forwarded-For: 203.0.113.9", 403},
        {"X-Forwarded-For: 10.0.0.2, 203.0.113.9", 403},
        {"X-Forwarded-For: 203.0.113.9, 10.0.0.2", 403},
        {"X-Real-IP: 198.51.100.1", 403},
        {"Forwarded: for=\"[2001:db8::1]:4711\";proto=https", 403},
        {"Forwarded: for=unknown", 403},
        {"X-Forwarded-For: 10.0.0.2, 192.168.1.20", 200},
        {"Forwarded: for=192.168.1.5:5000;proto=http, for=\"[fd00::5]\"", 200},
        {"Forwarded: proto=https;host=nas", 200},
    };
    for (const Case& c : cases) {
        const HttpResult page = send(request("GET", "/downloads", "Host: nas\r\n" + std::string(c.header) + "\r\n"));
        EXPECT_EQ(page.status, c.status) << c.header;
        const HttpResult api = send(request("GET", "/api/downloads", "Host: nas\r\n" + std::string(c.header) + "\r\n"));
        EXPECT_EQ(api.status, c.status) << c.header;
        if (c.status == 403) {
            EXPECT_NE(page.body.find("auth_password_hash"), std::string::npos) << page.body;
            EXPECT_EQ(api.body, R"({"error":"client not allowed: set a password"})");
        }
    }
}

// A request that fills the reader before its header block ends is refused
// before any rule: a long target would otherwise push the headers the rules
// look at (Origin, Sec-Fetch-Site, Host, X-Forwarded-For) past what is read.
// Each attempt is sent twice, padded so that `kept` bytes of its headers are
// read, and so that all of them and the blank line just fit.
TEST_F(Guarded, HeaderBlocksCutAtTheReadersLimitAreRefused) {
    start();
    const auto padded = [](const std::string& target, const std::string& headers, size_t kept) {
        const std::string line = target + "?" + " HTTP/1.1\r\n";
        return target + "?" + std::string(kMaxRequestBytes - line.size() - kept, 'a') + " HTTP/1.1\r\n" + headers +
               "\r\n";
    };
    const std::string port = std::to_string(app->port);
    const std::string form = "Host: " + host + "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n";
    const std::string fetch_headers = "Origin: http://evil.example\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                                      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n";
    struct Attempt {
        const char* what;
        std::string target;  // with the method
        std::string headers;
        size_t kept;         // bytes of the headers read when the reader is full
        int whole_status;    // the answer when the whole header block fits
        bool page;           // a plain page, not JSON
    };
    const Attempt attempts[] = {
        {"a text/plain fetch, cut before its Origin", "POST /api/clear-cancelled", form + fetch_headers, form.size(),
         403, false},
        {"a text/plain fetch, cut before its blank line", "POST /api/clear-cancelled", form + fetch_headers,
         form.size() + fetch_headers.size(), 403, false},
        {"a rebinding page, cut before its Host", "GET /downloads",
         "Host: evil.example:" + port + "\r\nSec-Fetch-Site: same-origin\r\n", 0, 403, true},
        {"a public client behind a proxy, cut before its X-Forwarded-For", "GET /api/downloads",
         "Host: nas\r\nX-Forwarded-For: 203.0.113.9\r\n", 11, 403, false},
    };
    const std::string before = state();
    for (const Attempt& a : attempts) {
        const HttpResult cut = send(padded(a.target, a.headers, a.kept));
        EXPECT_EQ(cut.status, 431) << a.what;
        if (a.page) {
            EXPECT_EQ(header_value(cut, "Content-Type"), "text/plain; charset=utf-8") << a.what;
        } else {
            EXPECT_EQ(cut.body, R"({"error":"request header fields too large"})") << a.what;
        }
        EXPECT_EQ(send(padded(a.target, a.headers, a.headers.size() + 2)).status, a.whole_status) << a.what;
    }
    // Cut inside the target there is no request line at all.
    EXPECT_EQ(http_raw(app->port, "POST /api/clear?" + std::string(kMaxRequestBytes, 'a') + " HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(state(), before);

    // A large body after a whole header block is served as ever.
    const std::string body = R"({"ts":1,"pad":")" + std::string(65535 - 17, 'p') + "\"}";
    ASSERT_EQ(body.size(), 65535u);
    EXPECT_EQ(send(request("POST", "/api/notifications/dismiss", "Host: " + host + "\r\n", body)).body, R"({"ok":1})");
}

// ---- the login ----

const char kPassword[] = "correct horse";
const char kKey[] = "k3y-0123456789abcdef";
const char kDashboard[] = "http://127.0.0.1:3000";

class Login : public Guarded {
protected:
    std::string hash;
    void SetUp() override {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt), nullptr);
        hash = crypt(kPassword, salt);
        start({{"auth_password_hash", hash}, {"api_key", kKey}, {"allowed_origins", kDashboard}});
        reader = std::string("X-Api-Key: ") + kKey + "\r\n";
    }
    std::string own() const { return "Host: " + host + "\r\n"; }
    HttpResult login(const std::string& password, const std::string& next = "") {
        const std::string body = "next=" + next + "&password=" + password;
        return send(request("POST", "/login", own() + "Content-Type: application/x-www-form-urlencoded\r\n"
                                              "Origin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n", body));
    }
    // The session cookie's value from a Set-Cookie header.
    static std::string session_of(const HttpResult& r) {
        const std::string cookie = header_value(r, "Set-Cookie");
        const std::string name = "reelcrate_session=";
        if (cookie.rfind(name, 0) != 0) return "";
        return cookie.substr(name.size(), cookie.find(';') - name.size());
    }
    std::string with_cookie(const std::string& token) const {
        return own() + "Cookie: theme=dark; reelcrate_session=" + token + "; other=1\r\n";
    }
};

TEST_F(Login, WithoutASessionOnlyTheLoginPageAndTheStylesheetAreReached) {
    const char* pages[] = {"/", "/series", "/series/cat?id=1", "/movies", "/search?q=a", "/downloads",
                           "/iptv.js", "/downloads.js", "/no-such-page"};
    for (const char* target : pages) {
        const HttpResult r = send(request("GET", target, own()));
        EXPECT_EQ(r.status, 303) << target;
        const std::string location = header_value(r, "Location");
        EXPECT_EQ(location.rfind("/login", 0), 0u) << target;
        EXPECT_EQ(r.body, "") << target;
    }
    EXPECT_EQ(header_value(send(request("GET", "/", own())), "Location"), "/login");
    EXPECT_EQ(header_value(send(request("GET", "/search?q=a b", own())), "Location"), "/login?next=%2Fsearch%3Fq%3Da");
    for (const char* target : {"/api/downloads", "/api/notifications"}) {
        const HttpResult r = send(request("GET", target, own()));
        EXPECT_EQ(r.status, 401) << target;
        EXPECT_EQ(r.body, kLoginRequired) << target;
    }
    const std::string before = state();
    for (const Endpoint& e : kPostEndpoints) {
        const HttpResult r = send(request("POST", e.path, own(), e.body));
        EXPECT_EQ(r.status, 401) << e.path;
        EXPECT_EQ(r.body, kLoginRequired) << e.path;
    }
    EXPECT_EQ(state(), before);

    EXPECT_EQ(send(request("GET", "/iptv.css", own())).status, 200);
    const HttpResult page = send(request("GET", "/login?next=/downloads", own()));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form method=\"post\" action=\"/login\""), std::string::npos);
    EXPECT_NE(page.body.find("name=\"next\" value=\"/downloads\""), std::string::npos);
    EXPECT_NE(page.body.find("<link rel=\"stylesheet\" href=\"/iptv.css\">"), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(header_value(page, "X-Frame-Options"), "DENY");
    EXPECT_EQ(page.body.find(hash), std::string::npos);
    EXPECT_EQ(page.body.find(kKey), std::string::npos);
}

TEST_F(Login, ARightPasswordOpensASessionUntilLogout) {
    std::string seen;  // every answer, searched for the secrets at the end
    const auto keep = [&seen](const HttpResult& r) { seen += r.raw; return r; };

    const HttpResult wrong = keep(login("wrong"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_NE(wrong.body.find("Wrong password."), std::string::npos);
    EXPECT_EQ(header_value(wrong, "Set-Cookie"), "");

    const HttpResult ok = keep(login("correct+horse", "%2Fdownloads"));
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(header_value(ok, "Location"), "/downloads");
    const std::string token = session_of(ok);
    ASSERT_EQ(token.size(), 32u) << ok.head;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(header_value(ok, "Set-Cookie"),
              "reelcrate_session=" + token + "; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(session_of(keep(login("correct+horse"))), token);

    const HttpResult page = keep(send(request("GET", "/downloads", with_cookie(token))));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form class=\"logout\" method=\"post\" action=\"logout\">"), std::string::npos);
    EXPECT_EQ(keep(send(request("GET", "/api/downloads", with_cookie(token)))).status, 200);
    const std::string same_origin = "Origin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n";
    EXPECT_EQ(keep(send(request("POST", "/api/notifications/test", with_cookie(token) + same_origin))).body,
              R"({"ok":1,"added":2})");
    std::string forged = token;
    forged.back() = forged.back() == '0' ? '1' : '0';
    for (const std::string& t : {forged, token.substr(0, 31), token + "0", std::string()})
        EXPECT_EQ(keep(send(request("GET", "/api/downloads", with_cookie(t)))).status, 401) << t;
    // Cookies of the same name that another program on this host planted (for
    // a longer path, so the browser sends them first) do not hide the session.
    const std::string cookie = "reelcrate_session=";
    for (const std::string& planted :
         {"Cookie: " + cookie + "planted; " + cookie + token + "\r\n",
          "Cookie: " + cookie + std::string(32, 'a') + "\r\nCookie: a=1; " + cookie + token + "\r\n",
          "Cookie: " + cookie + std::string(100, 'x') + "; " + cookie + token + "\r\n",
          "Cookie: " + cookie + "1; " + cookie + "2; " + cookie + "3; " + cookie + "4; " + cookie + token + "\r\n"})
        EXPECT_EQ(keep(send(request("GET", "/api/downloads", own() + planted))).status, 200) << planted;

    // Logging in or out from another site's page is refused like any write.
    const std::string evil = "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n";
    const HttpResult csrf_login = keep(send(request("POST", "/login", own() + evil, "password=correct+horse")));
    EXPECT_EQ(csrf_login.status, 403);
    EXPECT_EQ(header_value(csrf_login, "Set-Cookie"), "");
    EXPECT_EQ(keep(send(request("POST", "/logout", with_cookie(token) + evil))).status, 403);
    EXPECT_EQ(keep(send(request("GET", "/api/downloads", with_cookie(token)))).status, 200);

    const HttpResult out = keep(send(request("POST", "/logout", with_cookie(token) + same_origin)));
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(header_value(out, "Location"), "/login");
    EXPECT_EQ(header_value(out, "Set-Cookie"), "reelcrate_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(keep(send(request("GET", "/api/downloads", with_cookie(token)))).status, 401);

    // After the login the browser goes back only to a path of this program.
    struct Next {
        const char* sent;
        const char* location;
    };
    for (const Next& n : {Next{"%2Fseries%3Fx%3D1", "/series?x=1"}, Next{"%2F%2Fevil.example", "/"},
                          Next{"%2F%5Cevil.example", "/"}, Next{"http%3A%2F%2Fevil.example", "/"},
                          Next{"%2Fa%0D%0ASet-Cookie%3A+x", "/"}, Next{"", "/"}})
        EXPECT_EQ(header_value(keep(login("correct+horse", n.sent)), "Location"), n.location) << n.sent;

    EXPECT_EQ(seen.find(hash), std::string::npos);
    EXPECT_EQ(seen.find(kKey), std::string::npos);
}

TEST_F(Login, TheApiKeyIsServedWithoutASession) {
    const std::string key = std::string("X-Api-Key: ") + kKey + "\r\n";
    EXPECT_EQ(send(request("GET", "/api/downloads", own() + key)).status, 200);
    EXPECT_EQ(send(request("GET", "/downloads", own() + key)).status, 200);
    EXPECT_EQ(send(request("GET", "/api/notifications", own() + "x-api-key:   " + kKey + "  \r\n")).status, 200);
    EXPECT_EQ(send(request("POST", "/api/notifications/test", own() + key)).body, R"({"ok":1,"added":2})");
    const std::string k = kKey;
    for (const std::string& wrong : {k.substr(0, k.size() - 1), k + "0", std::string(300, 'k'), std::string("K") + k.substr(1)}) {
        const HttpResult r = send(request("GET", "/api/downloads", own() + "X-Api-Key: " + wrong + "\r\n"));
        EXPECT_EQ(r.status, 401) << wrong;
        EXPECT_EQ(r.body, kLoginRequired) << wrong;
    }
    // The key does not make another site's write a same-origin one.
    const HttpResult evil = send(request("POST", "/api/clear", own() + key + "Origin: http://evil.example\r\n"));
    EXPECT_EQ(evil.status, 403);
}

TEST_F(Login, WrongSecretsFromOneAddressAreSlowedDown) {
    // A key where none is needed, next to a session, is not even looked at:
    // a script's stale key never begins the waits.
    const std::string token = session_of(login("correct+horse"));
    ASSERT_EQ(token.size(), 32u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(send(request("GET", "/api/downloads", with_cookie(token) + "X-Api-Key: stale\r\n")).status, 200) << i;
    // A dashboard polling with the right key between the wrong passwords
    // takes back its own tries only.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(login("wrong").status, 401) << i;
        if (i < 4) {
            EXPECT_EQ(send(request("GET", "/api/downloads", own() + reader)).status, 200) << i;
        }
    }
    // The sixth try comes too soon: not even a right password is looked at.
    const HttpResult held = login("correct+horse");
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(header_value(held, "Retry-After"), "1");
    EXPECT_NE(held.body.find("Try again in 1 s."), std::string::npos);
    EXPECT_EQ(header_value(held, "Set-Cookie"), "");
    sleep_ms(1100);
    EXPECT_EQ(login("wrong").status, 401);
    // Now two seconds; a key is a secret like the password. The answer is
    // JSON, readable by a listed dashboard.
    const HttpResult key_held = send(request("GET", "/api/downloads", own() + reader + "Origin: " + kDashboard + "\r\n"));
    EXPECT_EQ(key_held.status, 429);
    EXPECT_EQ(header_value(key_held, "Retry-After"), "2");
    EXPECT_EQ(header_value(key_held, "Content-Type"), "application/json");
    EXPECT_EQ(key_held.body, R"({"error":"too many wrong tries: try again later"})");
    EXPECT_EQ(header_value(key_held, "Access-Control-Allow-Origin"), kDashboard);
    sleep_ms(2100);
    EXPECT_EQ(login("correct+horse").status, 303);
    // The right one took back only its own try: the wrong ones still count.
    EXPECT_EQ(login("wrong").status, 401);
    const HttpResult again = login("wrong");
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(header_value(again, "Retry-After"), "4");
}

TEST_F(Guarded, AHashLibcryptCannotReadIsWarnedAboutAndMatchesNothing) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt), nullptr);
    const std::string hash = crypt("plain", salt);
    struct Case {
        std::string hash;
        const char* warning;  // "" for none
    };
    const Case cases[] = {
        {"plain", "reelcrate: warning: auth_password_hash is neither a yescrypt"},
        {hash + " ", "reelcrate: warning: auth_password_hash is not a hash libcrypt can read"},
        {hash, ""},
    };
    for (const Case& c : cases) {
        start({{"auth_password_hash", c.hash}});
        const std::string err = app->stderr_text();
        if (c.warning[0] != '\0')
            EXPECT_NE(err.find(c.warning), std::string::npos) << c.hash << "\n" << err;
        else
            EXPECT_EQ(err.find("warning: auth_password_hash"), std::string::npos) << err;
        const HttpResult r = send(request("POST", "/login", "Host: " + host + "\r\n", "password=plain"));
        EXPECT_EQ(r.status, c.warning[0] != '\0' ? 401 : 303) << c.hash;
        EXPECT_EQ(send(request("GET", "/api/downloads", "Host: " + host + "\r\n")).status, 401) << c.hash;
    }
}

}  // namespace
