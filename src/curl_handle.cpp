#include "curl_handle.h"

void curl_http_only(CURL* h) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void curl_set_post(CURL* h, const char* url, const char* body, curl_slist* headers) {
    curl_easy_setopt(h, CURLOPT_URL, url);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
}

void post_and_forget(const char* url, const char* body, const char* header) {
    CurlHandle h(curl_easy_init());
    if (!h) return;
    CurlHeaders headers(header ? curl_slist_append(nullptr, header) : nullptr);
    curl_http_only(h.get());
    curl_set_post(h.get(), url, body, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
    curl_easy_perform(h.get());
}
