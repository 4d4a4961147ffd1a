#include "http.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "config.h"
#include "file.h"

namespace {

// One of the page scripts, served from memory.
struct StaticAsset {
    const char* url_path;          // request path; null in the terminating row
    const char* file_name;         // file under template_dir
    std::unique_ptr<char[]> data;  // the bytes and a NUL; null when not loaded
    int32_t len;
};

StaticAsset g_js[6] = {
    {"/iptv.js", "iptv.js", nullptr, 0},
    {"/downloads.js", "downloads.js", nullptr, 0},
    {"/series_show.js", "series_show.js", nullptr, 0},
    {"/settings.js", "settings.js", nullptr, 0},
    {"/search.js", "search.js", nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

std::unique_ptr<char[]> g_header, g_footer, g_css;
int32_t g_header_len, g_footer_len, g_css_len;


constexpr int32_t kMaxBody = 65535;

// No origin but the page's own may read an answer unless it is listed in
// allowed_origins; the access rules name it here, per thread, per request.
thread_local char t_cors_origin[256];

constexpr char kLogoutForm[] =
    "<form class=\"logout\" method=\"post\" action=\"logout\">"
    "<button type=\"submit\" class=\"btn btn-sm\">Log out</button></form>";
constexpr char k404[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";

bool lower_equals(const char* s, size_t n, const char* lower) {
    for (size_t i = 0; i < n; ++i) {
        if (lower[i] == '\0') return false;
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return lower[n] == '\0';
}

// Calls fn(name, name_len, value) for each header line of [head, end) after
// the request line, the value trimmed of blanks and the line's CR.
template <class Fn>
void each_header(const char* head, const char* end, Fn fn) {
    const char* line = static_cast<const char*>(std::memchr(head, '\n', end - head));
    while (line != nullptr && line < end) {
        ++line;
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', end - line));
        if (eol == nullptr) eol = end;
        const char* colon = static_cast<const char*>(std::memchr(line, ':', eol - line));
        if (colon != nullptr) {
            size_t name_len = static_cast<size_t>(colon - line);
            while (name_len > 0 && (line[name_len - 1] == ' ' || line[name_len - 1] == '\t')) --name_len;
            const char* v = colon + 1;
            const char* v_end = eol;
            while (v < v_end && (*v == ' ' || *v == '\t')) ++v;
            while (v_end > v && (v_end[-1] == '\r' || v_end[-1] == ' ' || v_end[-1] == '\t')) --v_end;
            fn(line, name_len, std::string_view(v, static_cast<size_t>(v_end - v)));
        }
        line = eol;
    }
}

// The value of the first Content-Length header in the header block
// [head, end), or -1 when there is none or it is not a number. Values beyond
// what the reader can hold are clamped: more could never be kept.
long long content_length(const char* head, const char* end) {
    long long v = -1;
    bool seen = false;
    each_header(head, end, [&](const char* name, size_t name_len, std::string_view value) {
        if (seen || !lower_equals(name, name_len, "content-length")) return;
        seen = true;
        if (value.empty() || value[0] < '0' || value[0] > '9') return;
        v = 0;
        for (size_t i = 0; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
            if (v <= static_cast<long long>(kMaxRequestBytes)) v = v * 10 + (value[i] - '0');
    });
    return v;
}

// A header that may come only once: the first value is kept (one that does
// not fit becomes "!"), and a second one, empty or not, turns it into "!".
template <size_t N>
void keep_only(char (&field)[N], bool* seen, std::string_view value) {
    if (*seen)
        copy_field(field, "!");
    else
        copy_field(field, value.size() < N ? value : std::string_view("!"));
    *seen = true;
}

// Adds the values of the session cookie in one Cookie header ("a=1; b=2"),
// keeping the last kSessionCandidates of the request: a browser sends the
// cookies of longer paths first, so the program's own (Path=/) comes after
// any that another program on the same host planted for a path of its own.
void add_session_cookies(std::string_view cookies, HttpRequest* req) {
    const std::string_view name = kSessionCookie;
    while (!cookies.empty()) {
        const size_t semi = cookies.find(';');
        std::string_view pair = cookies.substr(0, semi);
        cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() <= name.size() + 1 || pair.substr(0, name.size()) != name || pair[name.size()] != '=')
            continue;
        const std::string_view value = pair.substr(name.size() + 1);
        int slot = 0;
        while (slot < kSessionCandidates && req->sessions[slot][0] != '\0') ++slot;
        if (slot == kSessionCandidates) {
            std::memmove(req->sessions[0], req->sessions[1], sizeof req->sessions[0] * (kSessionCandidates - 1));
            slot = kSessionCandidates - 1;
        }
        copy_field(req->sessions[slot], value.size() < sizeof req->sessions[slot] ? value : std::string_view("!"));
    }
}

// Whether the request line of the header block [head, end) names HTTP/1.0,
// the one version a request may come without a Host in.
bool http_1_0(const char* head, const char* end) {
    const char* eol = static_cast<const char*>(std::memchr(head, '\n', end - head));
    std::string_view line(head, static_cast<size_t>((eol != nullptr ? eol : end) - head));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kVersion = " HTTP/1.0";
    return line.size() >= kVersion.size() && line.substr(line.size() - kVersion.size()) == kVersion;
}

void send_header_and_body(int fd, const char* fmt, long long len, const char* body) {
    char head[256];
    const int n = std::snprintf(head, sizeof head, fmt, len);
    send_parts(fd, {std::string_view(head, static_cast<size_t>(n)), std::string_view(body, static_cast<size_t>(len))});
}

// Paths beyond 511 characters are cut, like every path of this system; the
// open then fails and says which path it tried.
void asset_path(char (&out)[512], const char* dir, const char* name) {
    fmt_cut(out, sizeof out, "%s/%s", dir, name);
}

// Reads a whole file into text (one NUL behind its bytes); prints
// "reelcrate: cannot open ..." when it cannot be opened. 1 loaded, 0 not.
int load_file(const char* path, std::unique_ptr<char[]>& text, int32_t& len) {
    FileHandle f(std::fopen(path, "rb"));
    if (!f) {
        std::fprintf(stderr, "reelcrate: cannot open %s: %s\n", path, std::strerror(errno));
        return 0;
    }
    // A directory or a failed read is no template: served, it would be an
    // empty or cut page frame.
    std::string bytes;
    if (!file_read_all(f.get(), bytes) || bytes.size() > INT32_MAX - 1) return 0;
    std::unique_ptr<char[]> data(new (std::nothrow) char[bytes.size() + 1]);
    if (!data) return 0;
    std::memcpy(data.get(), bytes.c_str(), bytes.size() + 1);
    text = std::move(data);
    len = static_cast<int32_t>(bytes.size());
    return 1;
}

}  // namespace

void request_feed(RequestReader* r, const char* data, size_t n) {
    const size_t before = r->bytes.size();
    r->bytes.append(data, n);
    // Only the new bytes (and the three before them, for a marker split
    // across reads) are searched, so a client sending a byte at a time costs
    // no more than one sending it all at once. Once a NUL has come the text
    // is over and no marker can follow.
    if (r->marker >= 0 || r->text_len != before) return;
    const void* nul = std::memchr(data, '\0', n);
    r->text_len = before + (nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : n);
    const size_t from = before < 3 ? 0 : before - 3;
    const size_t at = std::string_view(r->bytes.data(), r->text_len).find("\r\n\r\n", from);
    if (at == std::string_view::npos) return;
    r->marker = static_cast<long long>(at);
    r->want_body = content_length(r->bytes.data(), r->bytes.data() + at + 2);
}

size_t request_room(const RequestReader& r) {
    return r.bytes.size() < kMaxRequestBytes ? kMaxRequestBytes - r.bytes.size() : 0;
}

bool request_complete(const RequestReader& r) {
    if (request_room(r) == 0) return true;
    if (r.marker < 0) return false;
    const size_t body_have = r.bytes.size() - static_cast<size_t>(r.marker + 4);
    return r.want_body < 0 || body_have >= static_cast<size_t>(r.want_body);
}

int parse_request(std::string_view bytes, HttpRequest* req) {
    std::memset(req, 0, sizeof *req);
    // The request line and headers are text: they end at the first NUL.
    const std::string_view text = bytes.substr(0, bytes.find('\0'));
    const size_t sp1 = text.find(' ');
    if (sp1 == std::string_view::npos) return -1;
    const size_t sp2 = text.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return -1;
    copy_field(req->method, text.substr(0, sp1));

    // Path and query are cut each to its own field: a cover link carries
    // the image's whole address in its query.
    const std::string_view target = text.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    copy_field(req->path, target.substr(0, q));
    if (q != std::string_view::npos) copy_field(req->query, target.substr(q + 1));

    const size_t marker = text.find("\r\n\r\n");
    http_read_headers(text.data(), text.data() + (marker == std::string_view::npos ? text.size() : marker + 2), req);
    if (marker == std::string_view::npos) {
        req->head_end = bytes.size() >= kMaxRequestBytes ? HeadEnd::too_large : HeadEnd::unfinished;
        return 0;
    }
    const std::string_view body = bytes.substr(marker + 4);
    // An oversize body is dropped whole: a cut JSON text could still scan
    // as a different, valid request.
    if (body.size() >= 1 && body.size() <= static_cast<size_t>(kMaxBody)) {
        std::memcpy(req->body, body.data(), body.size());
        req->body_len = static_cast<int32_t>(body.size());
    }
    return 0;
}

void http_read_headers(const char* head, const char* end, HttpRequest* req) {
    // Empty ones count: "Origin:" and then "Origin: x" is two of them.
    bool host_seen = false, origin_seen = false, site_seen = false;
    const bool host_optional = http_1_0(head, end);
    each_header(head, end, [&](const char* name, size_t n, std::string_view value) {
        if (lower_equals(name, n, "host")) {
            // Two names, or none where one is required, leave nothing to check.
            if (host_seen || (value.empty() && !host_optional)) req->host_fault = true;
            keep_only(req->host, &host_seen, value);
        } else if (lower_equals(name, n, "origin")) {
            keep_only(req->origin, &origin_seen, value);
        } else if (lower_equals(name, n, "sec-fetch-site")) {
            keep_only(req->sec_fetch_site, &site_seen, value);
        } else if (lower_equals(name, n, "x-api-key")) {
            if (req->api_key[0] == '\0' && !value.empty())
                copy_field(req->api_key, value.size() < sizeof req->api_key ? value : std::string_view("!"));
        } else if (lower_equals(name, n, "cookie")) {
            add_session_cookies(value, req);
        } else if (lower_equals(name, n, "x-forwarded-for") || lower_equals(name, n, "forwarded") ||
                   lower_equals(name, n, "x-real-ip")) {
            // Every value counts, so that no header can hide another.
            const size_t have = std::strlen(req->forwarded);
            if (have == 1 && req->forwarded[0] == '!') return;
            if (have + (have ? 1 : 0) + value.size() >= sizeof req->forwarded) {
                copy_field(req->forwarded, "!");
                return;
            }
            if (have) req->forwarded[have] = ',';
            std::memcpy(req->forwarded + have + (have ? 1 : 0), value.data(), value.size());
        }
    });
}

void send_all(int fd, const char* data, size_t len) { send_parts(fd, {std::string_view(data, len)}); }

void send_views(int fd, const std::string_view* parts, size_t count) {
    // The parts go out in one call, so the kernel sends full segments: a
    // small head segment alone, then the body, would wait out the peer's
    // delayed acknowledgement before the body's last segment could leave.
    // More parts than one call takes (send_parts never hands on more) go
    // in calls of kMaxSendParts each.
    for (; count > kMaxSendParts; parts += kMaxSendParts, count -= kMaxSendParts)
        send_views(fd, parts, kMaxSendParts);
    iovec vec[kMaxSendParts];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) vec[n++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    iovec* at = vec;
    while (n > 0) {
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = n;
        const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        // Past what was sent, part by part.
        size_t done = static_cast<size_t>(sent);
        while (n > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --n;
        }
        if (n > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
}

void http_set_cors_origin(const char* origin) { copy_field(t_cors_origin, origin); }

namespace {

void json_answer(int fd, const char* status, const char* json, size_t len, const char* extra = "") {
    char head[1024];
    char cors[512] = "";
    if (t_cors_origin[0] != '\0')
        std::snprintf(cors, sizeof cors,
                      "Access-Control-Allow-Origin: %s\r\nAccess-Control-Allow-Credentials: true\r\n"
                      "Vary: Origin\r\n",
                      t_cors_origin);
    const int n = std::snprintf(head, sizeof head,
                                "HTTP/1.1 %s\r\nContent-Type: application/json\r\n%s%s"
                                "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                                status, cors, extra, len);
    send_parts(fd, {std::string_view(head, static_cast<size_t>(n)), std::string_view(json, len)});
}

}  // namespace

void send_json_status(int fd, const char* status, const char* json, const char* extra) {
    json_answer(fd, status, json, std::strlen(json), extra);
}

void send_json(int fd, const char* json) { json_answer(fd, "200 OK", json, std::strlen(json)); }

void send_json_buf(int fd, const StrBuf* body) { json_answer(fd, "200 OK", body->data, body->len); }

void send_json_400(int fd, const char* json) { json_answer(fd, "400 Bad Request", json, std::strlen(json)); }

void send_404(int fd) { send_all(fd, k404, sizeof k404 - 1); }

int http_load_templates() {
    // Read once: a template_dir saved later takes effect at the next start.
    const Config c = config_get();
    char path[512];
    asset_path(path, c.template_dir, "header.html");
    if (!load_file(path, g_header, g_header_len)) return 0;
    asset_path(path, c.template_dir, "footer.html");
    if (!load_file(path, g_footer, g_footer_len)) return 0;
    asset_path(path, c.template_dir, "iptv.css");
    if (!load_file(path, g_css, g_css_len)) return 0;
    for (StaticAsset* a = g_js; a->url_path != nullptr; ++a) {
        asset_path(path, c.template_dir, a->file_name);
        load_file(path, a->data, a->len);
    }
    std::fprintf(stderr, "reelcrate: templates loaded (header=%d footer=%d css=%d bytes)\n",
                 g_header_len, g_footer_len, g_css_len);
    return 1;
}

void send_page(int fd, const char* title, const StrBuf* body, const char* script) {
    // The frame around the body is built apart and the three go out in one
    // write: a list page's body can be large, and is not copied again.
    StrBuf head;
    // No other site may frame a page: inside a frame a click of the user's
    // would be a same-origin request that no origin rule can tell apart. A
    // page shows what is in the library and the download list as it is sent;
    // one kept for the Back button would show an old state.
    buf_str(&head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    // Placeholders are looked for in the template only, never in what was
    // put in for one: a title may hold any text.
    const char* header = g_header ? g_header.get() : "";
    bool title_done = false;
    for (const char* at; (at = std::strstr(header, "{{")) != nullptr;) {
        buf_append(&head, header, static_cast<size_t>(at - header));
        if (!title_done && std::strncmp(at, "{{TITLE}}", 9) == 0) {
            buf_str(&head, title);
            title_done = true;
            header = at + 9;
        } else if (std::strncmp(at, "{{LOGOUT}}", 10) == 0) {
            if (config_get().auth_password_hash[0] != '\0') buf_str(&head, kLogoutForm);
            header = at + 10;
        } else {
            buf_append(&head, at, 2);
            header = at + 2;
        }
    }
    buf_str(&head, header);
    StrBuf tail;
    if (script != nullptr && script[0] != '\0') buf_fmt(&tail, "<script src=\"%s\"></script>", script);
    buf_str(&tail, g_footer ? g_footer.get() : "");
    send_parts(fd, {std::string_view(head.data, head.len), std::string_view(body->data, body->len),
                    std::string_view(tail.data, tail.len)});
}

void send_fragment(int fd, const StrBuf* body) {
    send_header_and_body(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                         "Content-Length: %lld\r\nConnection: close\r\n\r\n",
                         static_cast<long long>(body->len), body->data);
}

void send_see_other(int fd, const std::string& location, const char* extra) {
    StrBuf head;
    buf_fmt(&head, "HTTP/1.1 303 See Other\r\nLocation: %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n",
            location.c_str(), extra);
    send_all(fd, head.data, head.len);
}

void send_css(int fd) {
    send_header_and_body(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: %lld\r\n"
                         "Connection: close\r\n\r\n",
                         g_css_len, g_css ? g_css.get() : "");
}

void send_static_js(int fd, const char* path) {
    for (const StaticAsset* a = g_js; a->url_path != nullptr; ++a) {
        if (std::strcmp(a->url_path, path) != 0) continue;
        if (!a->data) break;
        send_header_and_body(fd,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                             "Content-Length: %lld\r\nConnection: close\r\n\r\n",
                             a->len, a->data.get());
        return;
    }
    send_404(fd);
}
