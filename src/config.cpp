#include "config.h"

#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <iterator>
#include <string>
#include <string_view>

#include "buf.h"
#include "file.h"
#include "json.h"

Config g_cfg;
char g_cfg_path[512];

namespace {

// How a setting is stored in Config and in the file.
enum class Kind { kText, kInt32, kInt64 };

struct Key {
    const char* name;
    Kind kind;
    size_t offset;          // of the field in Config
    size_t size;            // of a text field, NUL included
    const char* text_default;
    int64_t num_default;
};

constexpr Key text_key(const char* name, size_t offset, size_t size, const char* def = "") {
    return {name, Kind::kText, offset, size, def, 0};
}

// Every setting, in the order config_save writes them; defaults, reading and
// saving all go through this one table.
const Key kKeys[] = {
    {"port", Kind::kInt32, offsetof(Config, port), 0, nullptr, 8787},
    text_key("bind_iface", offsetof(Config, bind_iface), sizeof Config::bind_iface, "wg0-mullvad"),
    text_key("iptv_api", offsetof(Config, iptv_api), sizeof Config::iptv_api,
             "http://provider.example/player_api.php"),
    text_key("iptv_user", offsetof(Config, iptv_user), sizeof Config::iptv_user),
    text_key("iptv_pass", offsetof(Config, iptv_pass), sizeof Config::iptv_pass),
    text_key("stream_base", offsetof(Config, stream_base), sizeof Config::stream_base),
    text_key("dl_dir_tv", offsetof(Config, dl_dir_tv), sizeof Config::dl_dir_tv, "/mnt/media/TV"),
    text_key("dl_dir_mov", offsetof(Config, dl_dir_mov), sizeof Config::dl_dir_mov, "/mnt/media/Movies"),
    text_key("discord_webhook", offsetof(Config, discord_webhook), sizeof Config::discord_webhook),
    text_key("jellyfin_url", offsetof(Config, jellyfin_url), sizeof Config::jellyfin_url),
    text_key("jellyfin_token", offsetof(Config, jellyfin_token), sizeof Config::jellyfin_token),
    text_key("template_dir", offsetof(Config, template_dir), sizeof Config::template_dir,
             "/usr/local/share/reelcrate"),
    text_key("data_dir", offsetof(Config, data_dir), sizeof Config::data_dir, "/var/lib/reelcrate"),
    {"max_recv_speed", Kind::kInt64, offsetof(Config, max_recv_speed), 0, nullptr, 20971520},
    {"min_free_mb", Kind::kInt64, offsetof(Config, min_free_mb), 0, nullptr, 1024},
    text_key("allowed_origins", offsetof(Config, allowed_origins), sizeof Config::allowed_origins),
    text_key("allowed_hosts", offsetof(Config, allowed_hosts), sizeof Config::allowed_hosts),
    {"allow_public_clients", Kind::kInt32, offsetof(Config, allow_public_clients), 0, nullptr, 0},
    text_key("auth_password_hash", offsetof(Config, auth_password_hash), sizeof Config::auth_password_hash),
    text_key("api_key", offsetof(Config, api_key), sizeof Config::api_key),
};

char* text_field(Config& c, const Key& k) { return reinterpret_cast<char*>(&c) + k.offset; }

template <typename Int>
Int& num_field(Config& c, const Key& k) {
    return *reinterpret_cast<Int*>(reinterpret_cast<char*>(&c) + k.offset);
}

// A text into a field of the table, cut and zero-filled like copy_field.
void set_text(Config& c, const Key& k, std::string_view value) {
    char* field = text_field(c, k);
    const size_t n = value.size() < k.size - 1 ? value.size() : k.size - 1;
    std::memcpy(field, value.data(), n);
    std::memset(field + n, 0, k.size - n);
}

void set_defaults() {
    std::memset(&g_cfg, 0, sizeof g_cfg);
    for (const Key& k : kKeys) {
        switch (k.kind) {
            case Kind::kText: set_text(g_cfg, k, k.text_default); break;
            case Kind::kInt32: num_field<int32_t>(g_cfg, k) = static_cast<int32_t>(k.num_default); break;
            case Kind::kInt64: num_field<int64_t>(g_cfg, k) = k.num_default; break;
        }
    }
}

// The end of the string whose contents start at s: its closing quote, or
// the text's end when it is never closed. A backslash takes the byte after
// it with it, so an escaped quote does not close.
const char* string_close(const char* s) {
    while (*s && *s != '"') {
        if (*s == '\\' && s[1]) ++s;
        ++s;
    }
    return s;
}

// Where the value of key starts: after the first place where the key stands
// as a key — a quoted name that is not inside another string, followed by a
// run of blanks and colons that holds a colon — and after that run. Null
// when it stands nowhere. Following the strings from the start is what tells
// a key from a value that happens to spell a key's name.
const char* value_start(const char* text, const char* key) {
    const size_t len = std::strlen(key);
    for (const char* open = std::strchr(text, '"'); open; ) {
        const char* close = string_close(open + 1);
        if (!*close) return nullptr;
        const char* p = close + 1;
        if (static_cast<size_t>(close - open - 1) == len && std::memcmp(open + 1, key, len) == 0) {
            bool colon = false;
            for (; *p == ' ' || *p == ':'; ++p) colon = colon || *p == ':';
            if (colon) return p;
        }
        open = std::strchr(p, '"');
    }
    return nullptr;
}

void read_text(const char* text, const Key& k) {
    const char* p = value_start(text, k.name);
    if (!p || *p != '"') return;
    ++p;
    std::string value;
    for (const char* end = string_close(p); p < end; ++p) {
        // Any escaped byte stands for itself (\n is the letter n); a backslash
        // that ends the file is kept as it is.
        if (*p == '\\' && p + 1 < end) ++p;
        value += *p;
    }
    set_text(g_cfg, k, value);
}

// Digits only: a sign, a quote or a letter keeps the value. A number too large
// for the field saturates at its maximum instead of wrapping.
template <typename Int>
void read_num(const char* text, const Key& k) {
    const char* p = value_start(text, k.name);
    if (!p || *p < '0' || *p > '9') return;
    constexpr Int max = std::numeric_limits<Int>::max();
    Int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const Int digit = *p - '0';
        value = value > (max - digit) / 10 ? max : static_cast<Int>(value * 10 + digit);
    }
    num_field<Int>(g_cfg, k) = value;
}

bool try_load(const char* path) {
    std::string text;
    if (!file_read_all(path, text)) return false;
    for (const Key& k : kKeys) {
        switch (k.kind) {
            case Kind::kText: read_text(text.c_str(), k); break;
            case Kind::kInt32: read_num<int32_t>(text.c_str(), k); break;
            case Kind::kInt64: read_num<int64_t>(text.c_str(), k); break;
        }
    }
    copy_field(g_cfg_path, path);
    return true;
}

const char* home_dir() {
    if (const char* home = std::getenv("HOME")) return home;
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_dir : nullptr;
}

}  // namespace

const char* config_load(const char* path) {
    set_defaults();
    g_cfg_path[0] = 0;
    if (path && *path) {
        if (try_load(path)) return g_cfg_path;
        std::fprintf(stderr, "reelcrate: warning: cannot read config '%s', using defaults\n", path);
        return nullptr;
    }
    const char* env = std::getenv("REELCRATE_CONFIG");
    if (env && *env && try_load(env)) return g_cfg_path;
    if (const char* home = home_dir()) {
        char candidate[512];
        std::snprintf(candidate, sizeof candidate, "%s/.reelcrate/config.json", home);
        if (try_load(candidate)) return g_cfg_path;
    }
    if (try_load("/etc/reelcrate/config.json")) return g_cfg_path;
    std::fputs("reelcrate: no config file found, using built-in defaults\n", stderr);
    return nullptr;
}

void config_dump() {
    std::fprintf(stderr,
                 "reelcrate config:\n  port=%" PRId32 " bind_iface=%s\n  iptv_api=%s user=%s\n"
                 "  stream_base=%s\n  dl_dir_tv=%s dl_dir_mov=%s\n  template_dir=%s data_dir=%s\n"
                 "  max_recv_speed=%" PRId64 " B/s min_free_mb=%" PRId64 "\n"
                 "  allowed_origins=%s allowed_hosts=%s allow_public_clients=%" PRId32 "\n"
                 "  login=%s api_key=%s\n",
                 g_cfg.port, g_cfg.bind_iface, g_cfg.iptv_api, g_cfg.iptv_user, g_cfg.stream_base,
                 g_cfg.dl_dir_tv, g_cfg.dl_dir_mov, g_cfg.template_dir, g_cfg.data_dir,
                 g_cfg.max_recv_speed, g_cfg.min_free_mb, g_cfg.allowed_origins, g_cfg.allowed_hosts,
                 g_cfg.allow_public_clients, g_cfg.auth_password_hash[0] ? "on" : "off",
                 g_cfg.api_key[0] ? "set" : "none");
}

void config_save() {
    if (!g_cfg_path[0]) {
        std::fputs("reelcrate: no config path set, cannot save\n", stderr);
        return;
    }
    // Owner-only: the file holds the provider password.
    AtomicFile out(g_cfg_path, 0600);
    FILE* f = out.get();
    if (!f) {
        std::perror("config_save");
        return;
    }
    std::fputs("{\n", f);
    for (const Key& k : kKeys) {
        std::fprintf(f, "  \"%s\": ", k.name);
        switch (k.kind) {
            case Kind::kText: fwrite_json_str(f, text_field(g_cfg, k)); break;
            case Kind::kInt32: std::fprintf(f, "%" PRId32, num_field<int32_t>(g_cfg, k)); break;
            case Kind::kInt64: std::fprintf(f, "%" PRId64, num_field<int64_t>(g_cfg, k)); break;
        }
        std::fputs(&k == &kKeys[std::size(kKeys) - 1] ? "\n}\n" : ",\n", f);
    }
    if (!out.commit()) std::perror("config_save");
}

void config_history_path(char* buf, size_t size) {
    std::snprintf(buf, size, "%s/history.json", g_cfg.data_dir);
}

void config_notif_path(char* buf, size_t size) {
    std::snprintf(buf, size, "%s/notifications.json", g_cfg.data_dir);
}
