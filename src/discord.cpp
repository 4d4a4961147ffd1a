#include "discord.h"

#include "config.h"
#include "curl_handle.h"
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
    StrBuf body;
    discord_body(&body, msg);
    post_and_forget(g_cfg.discord_webhook, body.data, "Content-Type: application/json");
}
