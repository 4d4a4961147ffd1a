// http.h — the HTTP layer: reading one request into an HttpRequest, the fixed
// responses (JSON, 404), and the page frame, stylesheet and scripts loaded
// from template_dir at start-up. The loaded texts are private to http.cpp,
// written only by http_load_templates before any other thread exists and
// read without locks after. Every response says "Connection: close"; the dispatcher closes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buf.h"

struct HttpRequest {
    char method[8];     // at most 7 characters
    char path[256];     // the target up to its first '?'
    char query[1024];   // the target after its first '?' (at most 254 in practice)
    char body[65536];   // the body when it is 1..65535 bytes; else empty
    int32_t body_len;
};

// Fills req from one request on fd: headers up to the blank line, then the
// body as far as Content-Length asks (within a total time limit). 0 when a
// request line was found, -1 when nothing usable arrived. Never writes or closes fd.
int parse_request(int fd, HttpRequest* req);
// The request reader's time limit on one whole request, in milliseconds.
constexpr int kRequestTimeoutMs = 15000;

void send_json(int fd, const char* json);        // 200, application/json, CORS *
void send_json_buf(int fd, const StrBuf* body);  // the same for a built buffer (len bytes)
void send_json_400(int fd, const char* json);    // the same with 400 Bad Request
void send_404(int fd);                           // the fixed 73 bytes
void send_all(int fd, const char* data, size_t len);  // writes until done or the peer is gone

// header.html, footer.html, iptv.css (required, in this order) and the scripts.
int http_load_templates();

// Header (first "{{TITLE}}" replaced), body, optional script tag, footer; one write.
void send_page(int fd, const char* title, const StrBuf* body, const char* script);
void send_css(int fd);
void send_static_js(int fd, const char* path);  // one of the loaded scripts, or the 404 response
