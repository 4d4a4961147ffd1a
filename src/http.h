// http.h — the HTTP layer: the request reader and parser, the fixed
// responses (JSON, 404), and the page frame, stylesheet and scripts loaded
// from template_dir at start-up. The loaded texts are private to http.cpp,
// written only by http_load_templates before any other thread exists and
// read without locks after. Every response says "Connection: close"; the dispatcher closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "buf.h"

// How the header block ended. Only a whole one is routed: in any other, the
// headers the access rules look at may be among those that never came.
enum class HeadEnd : uint8_t {
    whole,       // its blank line came
    too_large,   // the bytes filled the reader before its blank line
    unfinished,  // the peer ended, or the time ran out, before its blank line
};

// How many values of the session cookie are kept: another program on the
// same host can plant cookies of that name (with a longer Path, sent first).
constexpr int kSessionCandidates = 4;

struct HttpRequest {
    char method[8];     // at most 7 characters
    char path[256];     // the target up to its first '?'
    char query[1024];   // the target after its first '?'
    char body[65536];   // the body when it is 1..65535 bytes; else empty
    int32_t body_len;
    HeadEnd head_end;
    // What the access rules (auth.h) look at, trimmed. A value too long for
    // its field is kept as "!", which no rule accepts, so that a cut value can
    // never pass for a shorter one; so is a second Origin or Sec-Fetch-Site,
    // so that no header can hide another.
    bool host_fault;  // a second Host, or an empty one in a request that is not HTTP/1.0
    char host[256];
    char origin[256];
    char sec_fetch_site[16];
    char api_key[256];  // X-Api-Key, the first
    // The last kSessionCandidates values of the kSessionCookie cookie, in
    // every Cookie header; unused ones empty. The program's own (Path=/) is
    // sent after those of longer paths.
    char sessions[kSessionCandidates][64];
    char forwarded[512];  // every X-Forwarded-For, Forwarded and X-Real-IP value, comma-joined
    char peer[48];        // the client's address as text; set by the server, not by the reader
};

// The cookie that carries a login session.
constexpr char kSessionCookie[] = "reelcrate_session";

// The request reader, fed the bytes of one connection as they arrive (the
// server's event loop does the reading, within kRequestTimeoutMs for the
// whole request). It only decides when a request is whole; parse_request
// then turns the bytes into an HttpRequest. It holds nothing but what came,
// so a silent connection costs a few dozen bytes.
struct RequestReader {
    std::string bytes;         // everything received, at most kMaxRequestBytes
    size_t text_len = 0;       // received bytes before the first NUL: the searchable text
    long long marker = -1;     // offset of the blank line, once seen
    long long want_body = -1;  // Content-Length, when the headers carry one
};
// Most bytes read for one request; what follows is never read.
constexpr size_t kMaxRequestBytes = 131071;
// The time limit on one whole request, in milliseconds.
constexpr int kRequestTimeoutMs = 15000;

// Adds the bytes of one read (at most request_room of them).
void request_feed(RequestReader* r, const char* data, size_t n);
// How many more bytes the reader takes; 0 once it is full.
size_t request_room(const RequestReader& r);
// True once nothing more is to be read: the blank line has come and the body
// as far as Content-Length asks (no length: what came with the blank line),
// or the reader is full.
bool request_complete(const RequestReader& r);

// Fills req from the bytes received for one request, whether it ended
// complete, at the time limit or at the peer's end: 0 when a request line was
// found (head_end says whether its header block ended), -1 when nothing
// usable arrived. A pure function of the bytes.
int parse_request(std::string_view bytes, HttpRequest* req);
// Fills the header fields above from the header block [head, end) as it came
// (request line first, which is passed over).
void http_read_headers(const char* head, const char* end, HttpRequest* req);

void send_json(int fd, const char* json);        // 200, application/json
void send_json_buf(int fd, const StrBuf* body);  // the same for a built buffer (len bytes)
void send_json_400(int fd, const char* json);    // the same with 400 Bad Request
// status: "403 Forbidden"; extra: more header lines, each ending in CRLF.
void send_json_status(int fd, const char* status, const char* json, const char* extra = "");
// The origin that JSON answers written by this thread name as allowed to read
// them (Access-Control-Allow-Origin); "" for none. Set for every request by
// the access rules before any handler runs, so a thread that serves many
// connections never carries one request's origin into the next.
void http_set_cors_origin(const char* origin);
void send_404(int fd);                           // the fixed 73 bytes
void send_all(int fd, const char* data, size_t len);  // writes until done or the peer is gone
// n parts (1..kMaxSendParts) in order as one write (one sendmsg of them all
// while the socket takes it all), until done or the peer is gone.
constexpr size_t kMaxSendParts = 4;
void send_views(int fd, const std::string_view* parts, size_t n);
// The same for a list of parts whose count the compiler checks:
// send_parts(fd, {head, body}).
template <size_t N>
void send_parts(int fd, const std::string_view (&parts)[N]) {
    static_assert(N >= 1 && N <= kMaxSendParts, "one write takes 1 to kMaxSendParts parts");
    send_views(fd, parts, N);
}

// header.html, footer.html, iptv.css (required, in this order) and the scripts.
int http_load_templates();

// Header (its "{{TITLE}}" and "{{LOGOUT}}" filled: the log-out button only
// while a login is configured), body, optional script tag, footer; one write.
void send_page(int fd, const char* title, const StrBuf* body, const char* script);
// 200, an HTML fragment (no frame), not to be cached.
void send_fragment(int fd, const StrBuf* body);
// 303 to location, a path of this program made of printable bytes; extra
// is whole header lines (each ending in CRLF) set before the length.
void send_see_other(int fd, const std::string& location, const char* extra = "");
void send_css(int fd);
void send_static_js(int fd, const char* path);  // one of the loaded scripts, or the 404 response
