#include "discord.h"

#include <curl/curl.h>

#include <memory>

#include "config.h"
#include "iptv_api.h"
#include "json.h"

namespace {


constexpr const char* kAvatarUrl = "https://assets.reelcrate.example/avatar.png";
constexpr size_t kBodyMax = 1023;

}  // namespace

void discord_body(StrBuf* b, const char* msg) {
    const size_t start = b->len;
    buf_str(b, "{\"username\":\"Reelcrate\",\"avatar_url\":\"");
    buf_str(b, kAvatarUrl);
    // buf_json_str's quotes are the content's own, so the one escaping rule
    // of the system's JSON writer is used as it is.
    buf_str(b, "\",\"content\":");
    buf_json_str(b, msg);
    buf_str(b, "}");
    if (b->len - start > kBodyMax) {
        b->len = start + kBodyMax;
        b->data[b->len] = '\0';
    }
}

void discord_notify(const char* msg) {
    if (!g_cfg.discord_webhook[0]) return;
    CurlHandle h(curl_easy_init());
    if (!h) return;
    StrBuf body;
    discord_body(&body, msg);
    CurlHeaders headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h.get(), CURLOPT_URL, g_cfg.discord_webhook);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 10L);
    // The webhook's answer goes to standard output, the library's default.
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
    curl_easy_perform(h.get());
}
