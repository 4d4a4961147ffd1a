#include "iptv_api.h"

#include <cstdio>
#include <string>

#include "buf.h"
#include "config.h"
#include "curl_handle.h"
#include "json.h"

namespace {

struct Receiver {
    const ApiSink& take;
    int64_t limit;  // 0 or less: none
    int64_t got = 0;
    bool too_large = false;
};

size_t receive(char* bytes, size_t size, size_t count, void* target) {
    auto* r = static_cast<Receiver*>(target);
    const size_t n = size * count;
    // Refusing bytes ends the transfer: an answer that never ends, or one
    // larger than any catalogue, cannot grow the process without bound. The
    // bytes up to the limit are still handed on.
    if (r->limit > 0 && static_cast<int64_t>(n) > r->limit - r->got) {
        r->take(bytes, static_cast<size_t>(r->limit - r->got));
        r->got = r->limit;
        r->too_large = true;
        return 0;
    }
    r->got += static_cast<int64_t>(n);
    r->take(bytes, n);
    return n;
}

std::string encoded(const char* text) {
    StrBuf b;
    url_encode(&b, text);
    return std::string(b.data, b.len);
}

}  // namespace

ApiEnd api_fetch(const Config& c, const char* action, const char* extra, const ApiSink& take, std::string* error,
                 long timeout_s) {
    CurlHandle h(curl_open());
    if (!h) {
        if (error) *error = curl_error_text(CURLE_FAILED_INIT);
        return ApiEnd::kFailed;
    }
    // The account goes into a query, where "&", "#", "?", "%" or a space
    // would otherwise change what the provider reads.
    // Built whole: a long address and an encoded account can pass any fixed
    // buffer, and a cut one would ask for something else.
    std::string url = std::string(c.iptv_api) + "?username=" + encoded(c.iptv_user) + "&password=" + encoded(c.iptv_pass);
    if (action) url.append("&action=").append(action);
    if (extra) url.append(extra);
    Receiver r{take, c.max_api_bytes};
    char why[CURL_ERROR_SIZE] = "";
    curl_http_only(h.get());
    curl_opt(h.get(), CURLOPT_URL, url.c_str());
    curl_opt(h.get(), CURLOPT_WRITEFUNCTION, receive);
    curl_opt(h.get(), CURLOPT_WRITEDATA, &r);
    curl_opt(h.get(), CURLOPT_TIMEOUT, timeout_s);
    curl_opt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // The request carries the account: a bounded number of redirects, as
    // for the streams (curl_http_only keeps them to HTTP and HTTPS).
    curl_opt(h.get(), CURLOPT_MAXREDIRS, 10L);
    curl_opt(h.get(), CURLOPT_ERRORBUFFER, why);
    const CURLcode rc = curl_run(h.get());
    long status = 0;
    curl_info(h.get(), CURLINFO_RESPONSE_CODE, &status);
    ApiEnd end = ApiEnd::kFailed;
    if (r.too_large)
        end = ApiEnd::kTooLarge;
    else if (rc == CURLE_OK && status >= 200 && status < 300)
        end = ApiEnd::kDone;
    if (error) {
        // libcurl's own buffer names the host or the cause; its code's text
        // is the fallback. Neither holds the URL, so no password is shown.
        if (end == ApiEnd::kTooLarge)
            *error = "the answer is larger than max_api_bytes (" + std::to_string(c.max_api_bytes) + " bytes)";
        else if (rc != CURLE_OK)
            *error = why[0] ? why : curl_error_text(rc);
        else if (end == ApiEnd::kFailed)
            *error = "HTTP " + std::to_string(status);
        else
            error->clear();
    }
    return end;
}

CText api_get_from(const Config& c, const char* action, const char* extra, std::string* error, long timeout_s) {
    StrBuf answer;
    api_fetch(
        c, action, extra, [&](const char* bytes, size_t n) { buf_append(&answer, bytes, n); }, error, timeout_s);
    return CText(buf_take(&answer));
}

void iptv_stream_url(const Config& c, char* out, size_t size, int is_movie, const char* job_id) {
    // The provider expects the account in the path as it is, unencoded.
    std::snprintf(out, size, "%s/%s/%s/%s/%s", c.stream_base, is_movie ? "movie" : "series", c.iptv_user,
                  c.iptv_pass, job_id);
}
