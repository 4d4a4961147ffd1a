#include "iptv_api.h"

#include <cstdio>
#include <string>

#include "config.h"
#include "curl_handle.h"
#include "json.h"

namespace {

// Never refuses data: a partial answer is still read for its whole elements.
size_t curl_write_buf(char* bytes, size_t size, size_t count, void* target) {
    buf_append(static_cast<StrBuf*>(target), bytes, size * count);
    return size * count;
}

std::string encoded(const char* text) {
    StrBuf b;
    url_encode(&b, text);
    return std::string(b.data, b.len);
}

}  // namespace

CText api_get_from(const Config& c, const char* action, const char* extra, std::string* error, long timeout_s) {
    StrBuf answer;
    CurlHandle h(curl_easy_init());
    CURLcode rc = CURLE_FAILED_INIT;
    char why[CURL_ERROR_SIZE] = "";
    long status = 0;
    if (h) {
        // The account goes into a query, where "&", "#", "?", "%" or a space
        // would otherwise change what the provider reads.
        char url[1024];
        std::snprintf(url, sizeof url, "%s?username=%s&password=%s%s%s%s", c.iptv_api,
                      encoded(c.iptv_user).c_str(), encoded(c.iptv_pass).c_str(),
                      action ? "&action=" : "", action ? action : "", extra ? extra : "");
        curl_http_only(h.get());
        curl_easy_setopt(h.get(), CURLOPT_URL, url);
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, curl_write_buf);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeout_s);
        curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, why);
        rc = curl_easy_perform(h.get());
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    if (error) {
        // libcurl's own buffer names the host or the cause; its code's text
        // is the fallback. Neither holds the URL, so no password is shown.
        if (rc != CURLE_OK)
            *error = why[0] ? why : curl_easy_strerror(rc);
        else if (status >= 400)
            *error = "HTTP " + std::to_string(status);
        else
            error->clear();
    }
    return CText(buf_take(&answer));
}

void iptv_stream_url(const Config& c, char* out, size_t size, int is_movie, const char* job_id) {
    // The provider expects the account in the path as it is, unencoded.
    std::snprintf(out, size, "%s/%s/%s/%s/%s", c.stream_base, is_movie ? "movie" : "series", c.iptv_user,
                  c.iptv_pass, job_id);
}
