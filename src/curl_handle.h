// curl_handle.h — owners for libcurl's easy handles and header lists, the
// protocol limit every outbound transfer has, and the one fire-and-forget
// POST of the chat webhook and the media-server rescan. No shared state.
#pragma once

#include <curl/curl.h>

#include <memory>

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// HTTP and HTTPS only, also after a redirect: a URL from the settings (or a
// provider's redirect) must never make libcurl read a local file or send raw
// bytes to another kind of server (file://, dict://, gopher://).
void curl_http_only(CURL* h);

// Makes h a POST of body (an empty one when null) to url, with headers when given.
void curl_set_post(CURL* h, const char* url, const char* body, curl_slist* headers);

// POSTs body (null: an empty body) to url with the one extra header (null:
// none), within 10 s. The answer goes to standard output, libcurl's default,
// and no failure is reported: the caller has nothing to do about one.
void post_and_forget(const char* url, const char* body, const char* header);
