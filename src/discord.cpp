#include "discord.h"

#include <string>
#include <string_view>

#include "config.h"
#include "curl_handle.h"
#include "json.h"

namespace {

constexpr const char* kAvatarUrl = "https://assets.reelcrate.example/avatar.png";
constexpr size_t kBodyMax = 1023;

// The longest start of an escaped text that fits in max bytes, cut between
// characters and never inside an escape, so that what is kept is still one
// valid JSON string's contents.
size_t escaped_cut(std::string_view escaped, size_t max) {
    size_t i = 0;
    while (i < escaped.size()) {
        const size_t step = escaped[i] == '\\' ? 2 : utf8_char(escaped.substr(i)).len;
        if (i + step > max) break;
        i += step;
    }
    return i;
}

}  // namespace

void discord_body(StrBuf* b, const char* msg) {
    const std::string head =
        std::string("{\"username\":\"Reelcrate\",\"avatar_url\":\"") + kAvatarUrl + "\",\"content\":\"";
    // No title may ping anyone: an empty parse list turns every @mention
    // (everyone, here, users, roles) into plain text.
    const std::string tail = "\",\"allowed_mentions\":{\"parse\":[]}}";
    // The content is cut, not the body: a body cut anywhere else is not JSON.
    std::string content = json_escaped(msg);
    content.resize(escaped_cut(content, kBodyMax - head.size() - tail.size()));
    buf_str(b, head.c_str());
    buf_append(b, content.data(), content.size());
    buf_str(b, tail.c_str());
}

void discord_notify(const Config& c, const char* msg) {
    if (!c.discord_webhook[0]) return;
    StrBuf body;
    discord_body(&body, msg);
    post_and_forget(c.discord_webhook, body.data, "Content-Type: application/json");
}
