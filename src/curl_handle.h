// curl_handle.h — libcurl, loaded at the first transfer; owners for its easy
// handles and header lists; the protocol limit every outbound transfer has;
// and the one fire-and-forget POST of the chat webhook and the media-server
// rescan. The only state is the loaded library's function table, set once.
//
// libcurl brings some thirty libraries (TLS, Kerberos, LDAP, SSH, IDN): a
// program that has not talked to anyone yet (the idle server, the settings
// page, the downloads list) does not carry them. The program therefore does
// not link libcurl but loads it with the first handle it asks for, and calls
// it through the functions below, never libcurl's own.
#pragma once

#include <curl/curl.h>

#include <memory>

// libcurl's functions, from the loaded library.
struct CurlLib {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// The library, loaded at the first call (any thread); null when it cannot
// be, which the first call says on standard error.
const CurlLib* curl_lib();

// A new easy handle; null when libcurl cannot be loaded or gives none.
CURL* curl_open();

// What curl_easy_setopt, curl_easy_getinfo and curl_easy_perform do. Only
// a handle from curl_open reaches them, so the library is loaded by then.
template <class T>
CURLcode curl_opt(CURL* h, CURLoption option, T value) {
    return curl_lib()->easy_setopt(h, option, value);
}
template <class T>
CURLcode curl_info(CURL* h, CURLINFO info, T* out) {
    return curl_lib()->easy_getinfo(h, info, out);
}
CURLcode curl_run(CURL* h);

// libcurl's text for code; when the library could not be loaded, that.
const char* curl_error_text(CURLcode code);

// list with line appended (a new list for null); null when that fails.
curl_slist* curl_headers_add(curl_slist* list, const char* line);

struct CurlDeleter {
    void operator()(CURL* h) const { curl_lib()->easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_lib()->slist_free_all(l); }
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
