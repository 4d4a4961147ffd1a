#include "auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "buf.h"
#include "config.h"
#include "json.h"

namespace {

using std::string_view;

constexpr int kSessionLifetimeS = 30 * 24 * 3600;
constexpr int kMaxSessions = 1024;
constexpr int kMaxFailureRows = 1024;
constexpr int kFreeTries = 5;       // wrong passwords from one address before the waits begin
constexpr int kMaxWaitS = 30;       // the wait doubles from 1 s up to this
constexpr long long kForgetMs = 15 * 60 * 1000;  // a quiet address starts again from nothing

struct Session {
    char token[33];  // 32 hex digits; empty: a free row
    long long expires_ms;
};

struct Failures {
    char addr[48];      // the client's address; empty: a free row
    int count;          // its wrong tries, and those still under way
    long long last_ms;  // when the last of them began
    uint64_t last_try;  // which try that was (g_tries)
};

// A try counted in advance as wrong, to be taken back if its secret is right.
struct Try {
    long long before_ms;  // the row's last_ms before it
    uint64_t serial;
};

std::mutex auth_mutex;
Session g_sessions[kMaxSessions];
Failures g_failures[kMaxFailureRows];
uint64_t g_tries = 0;  // tries begun, as a serial number for each

// Each hash costs tens of milliseconds and megabytes of memory: at most four
// are worked out at once, whatever a flood of logins asks for.
std::counting_semaphore<4> g_hash_slots(4);

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq(string_view a, string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool iends_with(string_view s, string_view suffix) {
    return s.size() > suffix.size() && ieq(s.substr(s.size() - suffix.size()), suffix);
}

string_view trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Secrets are compared in a time that depends neither on where they differ
// nor on their lengths: both are put into zero-filled fields of Width bytes,
// which are compared whole. Width is that of the fields the secrets come
// from, so none is ever longer (one that were would simply not match).
template <size_t Width>
bool same_secret(string_view a, string_view b) {
    if (a.size() > Width || b.size() > Width) return false;
    unsigned char x[Width] = {};
    unsigned char y[Width] = {};
    std::copy(a.begin(), a.end(), x);
    std::copy(b.begin(), b.end(), y);
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < Width; ++i) diff |= static_cast<unsigned>(x[i] ^ y[i]);
    return diff == 0;
}
constexpr size_t kTokenWidth = 32;
constexpr size_t kSecretWidth = sizeof Config::api_key;
static_assert(sizeof Config::auth_password_hash <= kSecretWidth && sizeof HttpRequest::api_key <= kSecretWidth);

// True when match(entry) holds for a trimmed, non-empty entry of a
// comma-separated setting.
template <class Match>
bool list_has(const char* list, Match match) {
    string_view rest = list;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const string_view entry = trim(rest.substr(0, comma));
        rest = comma == string_view::npos ? string_view() : rest.substr(comma + 1);
        if (!entry.empty() && match(entry)) return true;
    }
    return false;
}

// ---- addresses and names ----

struct HostPort {
    string_view name;  // without the brackets of an IPv6 literal
    bool ipv6;
    long port;  // 80 when none is given: the program speaks plain HTTP
};

// "name", "name:port", "[v6]" or "[v6]:port"; false for anything else.
bool split_host(string_view s, HostPort* out) {
    out->ipv6 = !s.empty() && s.front() == '[';
    string_view port;
    if (out->ipv6) {
        const size_t close = s.find(']');
        if (close == string_view::npos) return false;
        out->name = s.substr(1, close - 1);
        const string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        const size_t colon = s.find(':');
        out->name = s.substr(0, colon);
        if (colon != string_view::npos) {
            port = s.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (out->name.empty() || port.size() > 5) return false;
    out->port = port.empty() ? 80 : 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        out->port = out->port * 10 + (c - '0');
    }
    return out->port <= 65535;
}

template <size_t N>
bool to_cstr(char (&out)[N], string_view s) {
    if (s.size() >= N) return false;
    copy_field(out, s);
    return true;
}

bool is_ipv4(string_view s) {
    char text[16];
    in_addr a{};
    return to_cstr(text, s) && inet_pton(AF_INET, text, &a) == 1;
}

bool is_ipv6(string_view s) {
    char text[48];
    in6_addr a{};
    return to_cstr(text, s) && inet_pton(AF_INET6, text, &a) == 1;
}

bool ipv4_local(uint32_t a) {
    struct Net { uint32_t base; int bits; };
    constexpr Net kLocal[] = {
        {0x7f000000u, 8},   // loopback
        {0x0a000000u, 8},   // private
        {0xac100000u, 12},  // private
        {0xc0a80000u, 16},  // private
        {0xa9fe0000u, 16},  // link-local
        {0x64400000u, 10},  // shared (carrier-grade NAT)
    };
    for (const Net& n : kLocal)
        if ((a >> (32 - n.bits)) == (n.base >> (32 - n.bits))) return true;
    return false;
}

// An address of the loopback, private, link-local or shared ranges; IPv6
// loopback, link-local, unique-local and IPv4-mapped forms of the above. A
// port or the brackets of a forwarded address are passed over; whatever is
// not an address (a forwarder's "unknown") is not local.
bool addr_local(string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    if (!s.empty() && s.front() == '[') {
        HostPort hp;
        if (!split_host(s, &hp)) return false;
        s = hp.name;
    } else if (s.find(':') == s.rfind(':') && s.find(':') != string_view::npos) {
        s = s.substr(0, s.find(':'));  // a.b.c.d:port
    }
    char text[48];
    if (!to_cstr(text, s)) return false;
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return ipv4_local(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) != 1) return false;
    const unsigned char* b = v6.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
        return ipv4_local(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                          static_cast<uint32_t>(b[14]) << 8 | b[15]);
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || (b[0] & 0xfe) == 0xfc;
}

// The client and every address a proxy says it forwarded for are local. A
// client can add entries of its own but not remove the one its proxy adds,
// so this can only refuse more, never less.
bool client_local(const HttpRequest& req) {
    if (!addr_local(req.peer)) return false;
    return !list_has(req.forwarded, [](string_view element) {
        // Forwarded: "for=1.2.3.4;proto=https"; the others: bare addresses.
        bool foreign = false;
        bool any = false;
        string_view rest = element;
        while (!rest.empty()) {
            const size_t semi = rest.find(';');
            const string_view part = trim(rest.substr(0, semi));
            rest = semi == string_view::npos ? string_view() : rest.substr(semi + 1);
            const size_t eq = part.find('=');
            if (eq == string_view::npos) {
                any = true;
                foreign = foreign || !addr_local(part);
            } else if (ieq(trim(part.substr(0, eq)), "for")) {
                any = true;
                foreign = foreign || !addr_local(trim(part.substr(eq + 1)));
            }
        }
        return any && foreign;
    });
}

// "nas.local." is the name "nas.local" with the root's dot written out.
string_view without_root_dot(string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// The names a rebinding page cannot take: literals, names that only the
// local network resolves, and those the user listed.
bool host_allowed(const Config& cfg, string_view host) {
    HostPort hp;
    if (!split_host(host, &hp)) return false;
    if (hp.ipv6) return is_ipv6(hp.name);
    const string_view name = without_root_dot(hp.name);
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_'))
            return false;
    if (is_ipv4(name) || ieq(name, "localhost") || name.find('.') == string_view::npos) return true;
    for (const char* suffix : {".local", ".lan", ".home.arpa", ".internal"})
        if (iends_with(name, suffix)) return true;
    return list_has(cfg.allowed_hosts, [name](string_view entry) {
        HostPort listed;
        return split_host(entry, &listed) && ieq(without_root_dot(listed.name), name);
    });
}

// The Origin a browser sends for a page of this program: http://HOST.
bool same_origin(string_view origin, string_view host) {
    constexpr string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || !ieq(origin.substr(0, kScheme.size()), kScheme)) return false;
    HostPort o, h;
    return split_host(origin.substr(kScheme.size()), &o) && split_host(host, &h) && o.ipv6 == h.ipv6 &&
           ieq(o.name, h.name) && o.port == h.port;
}

bool origin_listed(const Config& cfg, string_view origin) {
    if (origin.empty() || origin == "null") return false;
    return list_has(cfg.allowed_origins, [origin](string_view entry) {
        if (entry.back() == '/') entry.remove_suffix(1);
        return ieq(entry, origin);
    });
}

// A write a page of another site asked the browser for.
bool cross_site(const HttpRequest& req) {
    if (req.origin[0] != '\0' && !same_origin(req.origin, req.host)) return true;
    const string_view site = req.sec_fetch_site;
    return !site.empty() && !ieq(site, "same-origin") && !ieq(site, "none");
}

bool is_api(const HttpRequest& req) { return std::strncmp(req.path, "/api/", 5) == 0; }

// ---- answers ----

void send_text(int fd, const char* status, const std::string& text, const char* extra = "") {
    StrBuf out;
    buf_fmt(&out,
            "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "%sContent-Length: %zu\r\nConnection: close\r\n\r\n",
            status, extra, text.size());
    buf_append(&out, text.data(), text.size());
    send_all(fd, out.data, out.len);
}

void refuse_host(int fd, const HttpRequest& req) {
    if (is_api(req)) {
        send_json_status(fd, "403 Forbidden", "{\"error\":\"host not allowed\"}");
        return;
    }
    send_text(fd, "403 Forbidden",
              std::string("reelcrate does not answer to the name \"") + req.host +
                  "\".\n\nTo reach it under this name (through a reverse proxy, or a name of your own),\n"
                  "add the name to allowed_hosts in its configuration file and restart it.\n"
                  "It always answers to IP addresses, localhost, names without a dot and names\n"
                  "ending in .local, .lan, .home.arpa or .internal.\n");
}

// A request whose header block was cut at the reader's limit (the only kind
// of unfinished one the server passes on), or that names two hosts.
void refuse_head(int fd, const HttpRequest& req) {
    if (req.head_end != HeadEnd::whole) {
        if (is_api(req))
            send_json_status(fd, "431 Request Header Fields Too Large",
                             "{\"error\":\"request header fields too large\"}");
        else
            send_text(fd, "431 Request Header Fields Too Large",
                      "The request's target and headers are longer than reelcrate reads.\n");
        return;
    }
    if (is_api(req))
        send_json_status(fd, "400 Bad Request", "{\"error\":\"bad host header\"}");
    else
        send_text(fd, "400 Bad Request", "The request must carry one Host header, with a name.\n");
}

void refuse_public(int fd, const HttpRequest& req) {
    if (is_api(req)) {
        send_json_status(fd, "403 Forbidden", "{\"error\":\"client not allowed: set a password\"}");
        return;
    }
    send_text(fd, "403 Forbidden",
              "reelcrate serves clients outside the local network only once a password is set.\n\n"
              "Run `reelcrate --hash-password`, put the hash it prints into auth_password_hash\n"
              "in the configuration file and restart it. If a proxy in front of it already\n"
              "decides who may come in, set allow_public_clients to 1 instead.\n");
}

// A path of this program to go back to after the login: "/..." but not
// "//host" or "/\host", which a browser would take for another site; plain
// printable bytes only, so it can go into a Location header as it is.
std::string safe_next(const char* next) {
    if (next == nullptr || next[0] != '/' || next[1] == '/' || next[1] == '\\') return "/";
    if (std::strlen(next) > 255) return "/";
    for (const char* p = next; *p; ++p)
        if (*p <= ' ' || *p > '~') return "/";
    return next;
}

constexpr char kLoginHead[] =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"dark\">\n<meta name=\"theme-color\" content=\"#0e1014\">\n"
    "<title>Log in · reelcrate</title>\n<link rel=\"stylesheet\" href=\"/iptv.css\">\n</head>\n<body>\n"
    "<header class=\"top\">\n  <div class=\"top-in\">\n"
    "    <span class=\"brand\"><span class=\"brand-mark\" aria-hidden=\"true\"></span>"
    "<span>reel<b>crate</b></span></span>\n  </div>\n</header>\n<main id=\"main\" class=\"wrap\">\n"
    "<h1 class=\"lbl\">Log in</h1>\n"
    "<form method=\"post\" action=\"/login\" class=\"sform\">\n<input type=\"hidden\" name=\"next\" value=\"";

// The login page, on its own: the site script and the notification panel
// of the other pages would only ask for what needs a login.
void send_login_page(int fd, const char* status, const std::string& next, const char* message,
                     const char* extra = "") {
    StrBuf body;
    buf_str(&body, kLoginHead);
    html_esc(&body, next.c_str());
    buf_str(&body,
            "\">\n<label for=\"password\" class=\"note\">Password</label>\n"
            "<input class=\"search\" id=\"password\" type=\"password\" name=\"password\" "
            "autocomplete=\"current-password\" required autofocus>\n"
            "<button type=\"submit\" class=\"btn btn-s\">Log in</button>\n</form>\n");
    if (message != nullptr) buf_fmt(&body, "<p class=\"note\" role=\"alert\">%s</p>\n", message);
    buf_str(&body, "</main>\n</body>\n</html>\n");
    StrBuf out;
    buf_fmt(&out,
            "HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
            "%sContent-Length: %zu\r\nConnection: close\r\n\r\n",
            status, extra, body.len);
    buf_append(&out, body.data, body.len);
    send_all(fd, out.data, out.len);
}

// ---- secrets ----

bool hash_supported(const char* hash) {
    return std::strncmp(hash, "$y$", 3) == 0 || std::strncmp(hash, "$6$", 3) == 0;
}

struct HashSlot {
    HashSlot() { g_hash_slots.acquire(); }
    ~HashSlot() { g_hash_slots.release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};

bool password_matches(const Config& cfg, const char* password) {
    const char* hash = cfg.auth_password_hash;
    if (!hash_supported(hash)) return false;
    // crypt_r's work area is 32 KiB: not on a connection thread's stack.
    auto data = std::make_unique<crypt_data>();
    HashSlot slot;
    const char* out = crypt_r(password, hash, data.get());
    return out != nullptr && out[0] != '*' && same_secret<kSecretWidth>(out, hash);
}

bool key_matches(const Config& cfg, const char* key) {
    return cfg.api_key[0] != '\0' && same_secret<kSecretWidth>(key, cfg.api_key);
}

// 128 bits from the system's random source, as 32 hex digits.
bool new_token(char (&out)[33]) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

// ---- the two tables ----

// A new session, in a free row, else in the one that would end first.
bool session_start(char (&token)[33]) {
    if (!new_token(token)) return false;
    const long long now = steady_ms();
    std::lock_guard<std::mutex> lock(auth_mutex);
    Session* row = &g_sessions[0];
    for (Session& s : g_sessions) {
        if (s.token[0] == '\0' || s.expires_ms <= now) {
            row = &s;
            break;
        }
        if (s.expires_ms < row->expires_ms) row = &s;
    }
    copy_field(row->token, token);
    row->expires_ms = now + kSessionLifetimeS * 1000LL;
    return true;
}

// Every row is compared, each in constant time, so that the answer's time
// tells nothing about how much of a guessed token was right.
bool session_valid(string_view token) {
    if (token.size() != 32) return false;
    const long long now = steady_ms();
    bool found = false;
    std::lock_guard<std::mutex> lock(auth_mutex);
    for (Session& s : g_sessions) {
        if (s.token[0] == '\0') continue;
        if (s.expires_ms <= now) {
            s.token[0] = '\0';
            continue;
        }
        if (same_secret<kTokenWidth>(s.token, token)) found = true;
    }
    return found;
}

void session_end(string_view token) {
    if (token.size() != 32) return;
    std::lock_guard<std::mutex> lock(auth_mutex);
    for (Session& s : g_sessions)
        if (s.token[0] != '\0' && same_secret<kTokenWidth>(s.token, token)) s.token[0] = '\0';
}

int wait_ms_after(int count) {
    if (count < kFreeTries) return 0;
    const int doublings = count - kFreeTries;
    return doublings >= 5 ? kMaxWaitS * 1000 : 1000 << doublings;
}

// Seconds that addr must still wait before its next secret is tried; 0 when
// this try may go on, as *t. A try is counted as wrong from the start, in the
// same step as the check, so that many tries sent at once cannot all slip in
// before the first of them is found wrong.
int failures_try(const char* addr, Try* t) {
    if (addr[0] == '\0') addr = "?";  // an empty name would look like a free row
    const long long now = steady_ms();
    std::lock_guard<std::mutex> lock(auth_mutex);
    Failures* row = nullptr;
    Failures* spare = &g_failures[0];
    for (Failures& f : g_failures) {
        if (f.addr[0] != '\0' && now - f.last_ms > kForgetMs) f.addr[0] = '\0';
        if (f.addr[0] != '\0' && std::strcmp(f.addr, addr) == 0) row = &f;
        if (spare->addr[0] != '\0' && (f.addr[0] == '\0' || f.last_ms < spare->last_ms)) spare = &f;
    }
    if (row == nullptr) {
        row = spare;
        copy_field(row->addr, addr);
        row->count = 0;
        row->last_ms = now;
    } else {
        const long long left = wait_ms_after(row->count) - (now - row->last_ms);
        if (left > 0) return static_cast<int>((left + 999) / 1000);
    }
    *t = Try{row->last_ms, ++g_tries};
    ++row->count;
    row->last_ms = now;
    row->last_try = t->serial;
    return 0;
}

// A right secret takes back its own try, and nothing else: behind a shared
// address (a proxy, a household's NAT) a dashboard polling with the right key
// must not wipe out someone else's wrong passwords, nor, by starting the
// wait again at each poll, keep itself waiting. When no other try came
// since, the row is as it was before this one.
void failures_take_back(const char* addr, const Try& t) {
    if (addr[0] == '\0') addr = "?";
    std::lock_guard<std::mutex> lock(auth_mutex);
    for (Failures& f : g_failures) {
        if (f.addr[0] == '\0' || std::strcmp(f.addr, addr) != 0) continue;
        if (f.last_try == t.serial) f.last_ms = t.before_ms;
        if (f.count > 0) --f.count;
        if (f.count == 0) f.addr[0] = '\0';
    }
}

void send_too_many(int fd, const HttpRequest& req, int wait_s, const std::string& next) {
    char retry[64];
    std::snprintf(retry, sizeof retry, "Retry-After: %d\r\n", wait_s);
    if (is_api(req)) {
        send_json_status(fd, "429 Too Many Requests", "{\"error\":\"too many wrong tries: try again later\"}", retry);
        return;
    }
    if (std::strcmp(req.path, "/login") != 0) {
        send_text(fd, "429 Too Many Requests", "too many wrong tries: try again later\n", retry);
        return;
    }
    char message[128];
    std::snprintf(message, sizeof message, "Too many wrong passwords. Try again in %d s.", wait_s);
    send_login_page(fd, "429 Too Many Requests", next, message, retry);
}

// ---- the login routes ----

void handle_login(int fd, const HttpRequest& req, const Config& cfg) {
    const CText password = qparam(req.body, "password");
    const CText next_param = qparam(req.body, "next");
    const std::string next = safe_next(next_param.get());
    Try t;
    const int wait_s = failures_try(req.peer, &t);
    if (wait_s > 0) {
        send_too_many(fd, req, wait_s, next);
        return;
    }
    if (!password || !password_matches(cfg, password.get())) {
        send_login_page(fd, "401 Unauthorized", next, "Wrong password.");
        return;
    }
    failures_take_back(req.peer, t);
    char token[33];
    if (!session_start(token)) {
        send_text(fd, "500 Internal Server Error", "no random numbers for a session: try again\n");
        return;
    }
    char cookie[160];
    std::snprintf(cookie, sizeof cookie, "Set-Cookie: %s=%s; Max-Age=%d; Path=/; HttpOnly; SameSite=Strict\r\n",
                  kSessionCookie, token, kSessionLifetimeS);
    send_see_other(fd, next, cookie);
}

void handle_logout(int fd, const HttpRequest& req) {
    for (const char* token : req.sessions) session_end(token);
    char cookie[128];
    std::snprintf(cookie, sizeof cookie, "Set-Cookie: %s=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict\r\n",
                  kSessionCookie);
    send_see_other(fd, "/login", cookie);
}

// Where a page that needs the login sends the browser: the login page, with
// the way back.
void send_to_login(int fd, const HttpRequest& req) {
    std::string back = req.path[0] == '\0' ? "/" : req.path;
    if (req.query[0] != '\0') back = back + "?" + req.query;
    if (back == "/") {
        send_see_other(fd, "/login");
        return;
    }
    StrBuf location;
    buf_str(&location, "/login?next=");
    url_encode(&location, back.c_str());
    send_see_other(fd, location.data);
}

void send_preflight(int fd, const char* origin) {
    StrBuf out;
    buf_fmt(&out,
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: %s\r\n"
            "Access-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Methods: GET, POST\r\n"
            "Access-Control-Allow-Headers: Content-Type, X-Api-Key\r\nAccess-Control-Max-Age: 600\r\n"
            "Vary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            origin);
    send_all(fd, out.data, out.len);
}

bool is(const HttpRequest& req, const char* method, const char* path) {
    return std::strcmp(req.method, method) == 0 && std::strcmp(req.path, path) == 0;
}

}  // namespace

bool auth_gate(int fd, const HttpRequest& req) {
    // Before any rule: a header block that never ended may have lost the very
    // headers a rule looks at (a long target pushes Origin and Host past the
    // end of what is read), and of two Hosts no rule can tell which counts.
    if (req.head_end != HeadEnd::whole || req.host_fault) {
        http_set_cors_origin("");
        refuse_head(fd, req);
        return false;
    }
    // One copy for the whole request: a save meanwhile cannot give it half
    // of the old rules and half of the new.
    const Config cfg = config_get();
    const bool listed = origin_listed(cfg, req.origin);
    http_set_cors_origin(listed ? req.origin : "");
    // The Host rule comes first: a rebinding page gets nothing, the login
    // page included.
    if (req.host[0] != '\0' && !host_allowed(cfg, req.host)) {
        refuse_host(fd, req);
        return false;
    }
    const bool login = cfg.auth_password_hash[0] != '\0';
    if (!login && cfg.allow_public_clients == 0 && !client_local(req)) {
        refuse_public(fd, req);
        return false;
    }
    if (listed && std::strcmp(req.method, "OPTIONS") == 0) {
        send_preflight(fd, req.origin);
        return false;
    }
    if (!listed && std::strcmp(req.method, "GET") != 0 && cross_site(req)) {
        send_json_status(fd, "403 Forbidden", "{\"error\":\"cross-site request refused\"}");
        return false;
    }
    if (!login) return true;
    if (is(req, "GET", "/login")) {
        const CText next = qparam(req.query, "next");
        send_login_page(fd, "200 OK", safe_next(next.get()), nullptr);
        return false;
    }
    if (is(req, "POST", "/login")) {
        handle_login(fd, req, cfg);
        return false;
    }
    if (is(req, "POST", "/logout")) {
        handle_logout(fd, req);
        return false;
    }
    if (is(req, "GET", "/iptv.css")) return true;
    for (const char* token : req.sessions)
        if (session_valid(token)) return true;
    // Only now is the key looked at, and counted: a script's stale key next
    // to a session must not end in waits.
    if (req.api_key[0] != '\0' && cfg.api_key[0] != '\0') {
        Try t;
        const int wait_s = failures_try(req.peer, &t);
        if (wait_s > 0) {
            send_too_many(fd, req, wait_s, "/");
            return false;
        }
        if (key_matches(cfg, req.api_key)) {
            failures_take_back(req.peer, t);
            return true;
        }
    }
    if (is_api(req))
        send_json_status(fd, "401 Unauthorized", "{\"error\":\"login required\"}");
    else
        send_to_login(fd, req);
    return false;
}

void auth_check_config() {
    const Config cfg = config_get();
    const char* hash = cfg.auth_password_hash;
    if (hash[0] == '\0') return;
    if (!hash_supported(hash)) {
        std::fputs("reelcrate: warning: auth_password_hash is neither a yescrypt ($y$) nor a SHA-512 crypt ($6$) "
                   "hash; no password will be accepted\n",
                   stderr);
        return;
    }
    // A hash libcrypt cannot read (a stray blank or another character where
    // none belongs, from copying it) makes crypt answer "*0" for every password.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r("", hash, data.get());
    if (out == nullptr || out[0] == '*')
        std::fputs("reelcrate: warning: auth_password_hash is not a hash libcrypt can read (a stray blank or "
                   "character?); no password will be accepted\n",
                   stderr);
}

int auth_hash_password() {
    // On a terminal the password is typed without echo; from a pipe it is
    // read as it comes.
    struct EchoOff {
        termios saved{};
        bool on = false;
        EchoOff() {
            if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
                termios quiet = saved;
                quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
                on = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
                std::fputs("Password: ", stderr);
            }
        }
        ~EchoOff() {
            if (on) {
                tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
                std::fputs("\n", stderr);
            }
        }
    };
    std::string password;
    {
        EchoOff quiet;
        for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) password += static_cast<char>(c);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        std::fputs("reelcrate: no password on standard input\n", stderr);
        return 1;
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    auto data = std::make_unique<crypt_data>();
    const char* hash = nullptr;
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) != nullptr)
        hash = crypt_r(password.c_str(), salt, data.get());
    if (hash == nullptr || hash[0] == '*') {
        std::perror("reelcrate: crypt");
        return 1;
    }
    std::printf("%s\n", hash);
    return 0;
}
