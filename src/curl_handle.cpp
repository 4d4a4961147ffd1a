/*
 * Resolves libcurl's functions at run time into one table and makes the program's transfers
 * through it. The first caller of curl_lib triggers load, and the outcome, table or null, is what
 * every later call gets. A transfer starts with curl_open, whose null result stops it there;
 * options are then set on the handle and curl_run performs it, as post_and_forget does from start
 * to end.
 */
#include "curl_handle.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

// libcurl's soname: the ABI these headers describe, the same since 2006.
constexpr const char* kLibcurl = "libcurl.so.4";

// F is deduced from the table field, so the cast gives the symbol the type that field declares.
template <class F>
bool take_symbol(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

const CurlLib* load() {
    static CurlLib api;
    // Loaded once for the life of the process and never closed: handles
    // and libcurl's global state live until the process ends.
    void* lib = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "reelcrate: cannot load %s, no transfer can run: %s\n", kLibcurl, dlerror());
        return nullptr;
    }
    // The chain stops at the first missing name, so dlerror below describes that one.
    if (!take_symbol(lib, "curl_easy_init", api.easy_init) ||
        !take_symbol(lib, "curl_easy_setopt", api.easy_setopt) ||
        !take_symbol(lib, "curl_easy_getinfo", api.easy_getinfo) ||
        !take_symbol(lib, "curl_easy_perform", api.easy_perform) ||
        !take_symbol(lib, "curl_easy_cleanup", api.easy_cleanup) ||
        !take_symbol(lib, "curl_easy_strerror", api.easy_strerror) ||
        !take_symbol(lib, "curl_slist_append", api.slist_append) ||
        !take_symbol(lib, "curl_slist_free_all", api.slist_free_all)) {
        std::fprintf(stderr, "reelcrate: %s lacks a function this program calls: %s\n", kLibcurl, dlerror());
        return nullptr;
    }
    return &api;
}

}  // namespace

const CurlLib* curl_lib() {
    // Initialisation of a local static runs once even when threads race here; a failed load is
    // kept too, so it is not tried again before a restart.
    static const CurlLib* const lib = load();
    return lib;
}

CURL* curl_open() {
    const CurlLib* lib = curl_lib();
    return lib ? lib->easy_init() : nullptr;
}

CURLcode curl_run(CURL* h) { return curl_lib()->easy_perform(h); }

const char* curl_error_text(CURLcode code) {
    const CurlLib* lib = curl_lib();
    return lib ? lib->easy_strerror(code) : "libcurl could not be loaded";
}

// On null the old list is unchanged and still the caller's to free.
curl_slist* curl_headers_add(curl_slist* list, const char* line) {
    const CurlLib* lib = curl_lib();
    return lib ? lib->slist_append(list, line) : nullptr;
}

void curl_http_only(CURL* h) {
    curl_opt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_opt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void curl_set_post(CURL* h, const char* url, const char* body, curl_slist* headers) {
    curl_opt(h, CURLOPT_URL, url);
    if (body) {
        // libcurl keeps only the pointer and measures the text with strlen, so body must be
        // NUL-terminated and outlive the transfer; the header list must outlive it too.
        curl_opt(h, CURLOPT_POSTFIELDS, body);
    } else {
        curl_opt(h, CURLOPT_POST, 1L);
        // Without a size of 0 libcurl would ask its read callback for the body, by default from
        // standard input.
        curl_opt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
    if (headers) curl_opt(h, CURLOPT_HTTPHEADER, headers);
}

void post_and_forget(const char* url, const char* body, const char* header) {
    CurlHandle h(curl_open());
    if (!h) return;
    CurlHeaders headers(header ? curl_headers_add(nullptr, header) : nullptr);
    curl_http_only(h.get());
    curl_set_post(h.get(), url, body, headers.get());
    curl_opt(h.get(), CURLOPT_TIMEOUT, 10L);
    curl_opt(h.get(), CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
    curl_run(h.get());
}
