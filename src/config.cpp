#include "config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "buf.h"
#include "file.h"
#include "json.h"

namespace {

using Kind = ConfigKind;

// The settings in force and the file they came from, guarded by g_cfg_mutex
// with everything below it; the lock also orders saves.
Config g_cfg;
std::string g_cfg_path;  // the file that was loaded (or saved); empty when none
std::mutex g_cfg_mutex;
// The settings of start-up: the port, template_dir and data_dir in force
// until the next start, against which a save tells what waits for a restart.
Config g_start;
// The data_dir of start-up: the state files stay there until the next start.
char g_state_dir[512];
// The loaded file holds more or other text than a save would write.
bool g_hand_written;
// The bytes of the settings file as this program last read or wrote them;
// none while it has done neither. A file on disk that differs was changed by
// someone else meanwhile.
std::optional<std::string> g_file_seen;
// The path given with --config, kept when it could not be read: the next
// start reads that path, so the first save must land there.
std::string g_cfg_asked;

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
    {"catalogue_ttl_s", Kind::kInt64, offsetof(Config, catalogue_ttl_s), 0, nullptr, 900},
    {"max_api_bytes", Kind::kInt64, offsetof(Config, max_api_bytes), 0, nullptr, 536870912},
    {"cover_cache_mb", Kind::kInt64, offsetof(Config, cover_cache_mb), 0, nullptr, 256},
};

char* text_field(Config& c, const Key& k) { return reinterpret_cast<char*>(&c) + k.offset; }

const char* text_field(const Config& c, const Key& k) { return reinterpret_cast<const char*>(&c) + k.offset; }

template <typename Int>
Int& num_field(Config& c, const Key& k) {
    return *reinterpret_cast<Int*>(reinterpret_cast<char*>(&c) + k.offset);
}

template <typename Int>
Int num_field(const Config& c, const Key& k) {
    return *reinterpret_cast<const Int*>(reinterpret_cast<const char*>(&c) + k.offset);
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

const Key* find_key(const char* name) {
    for (const Key& k : kKeys) {
        if (std::strcmp(k.name, name) == 0) return &k;
    }
    return nullptr;
}

// The file as config_save writes it: one key per line, in table order.
std::string file_text(const Config& c) {
    std::string out = "{\n";
    for (const Key& k : kKeys) {
        out += std::string("  \"") + k.name + "\": ";
        if (k.kind == Kind::kText) {
            out += '"';
            out += json_escaped(text_field(c, k));
            out += '"';
        } else {
            out += config_text(c, k.name);
        }
        out += &k == &kKeys[std::size(kKeys) - 1] ? "\n}\n" : ",\n";
    }
    return out;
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
    g_cfg_path = path;
    g_hand_written = text != file_text(g_cfg);
    g_file_seen = std::move(text);
    return true;
}

const char* home_dir() {
    if (const char* home = std::getenv("HOME")) return home;
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_dir : nullptr;
}

void load_locked(const char* path) {
    set_defaults();
    g_cfg_path.clear();
    g_hand_written = false;
    g_file_seen.reset();
    g_cfg_asked = path ? path : "";
    if (path && *path) {
        if (try_load(path)) return;
        std::fprintf(stderr, "reelcrate: warning: cannot read config '%s', using defaults\n", path);
        return;
    }
    const char* env = std::getenv("REELCRATE_CONFIG");
    if (env && *env && try_load(env)) return;
    if (const char* home = home_dir()) {
        if (try_load((std::string(home) + "/.reelcrate/config.json").c_str())) return;
    }
    if (try_load("/etc/reelcrate/config.json")) return;
    std::fputs("reelcrate: no config file found, using built-in defaults\n", stderr);
}

std::string save_path_locked() {
    if (!g_cfg_path.empty()) return g_cfg_path;
    if (!g_cfg_asked.empty()) return g_cfg_asked;
    const char* home = home_dir();
    return std::string(home ? home : "") + "/.reelcrate/config.json";
}

// The file's bytes as they are now; none when it cannot be read (missing).
std::string changed_error(const std::string& path) { return path + " was changed on disk since this program read it"; }

std::optional<std::string> disk_text(const std::string& path) {
    std::string text;
    if (!file_read_all(path.c_str(), text)) return std::nullopt;
    return text;
}

// Names a state of the file for the page to hand back: its bytes' length
// and hash, or "none" for no file. Only compared within this process.
std::string file_token(const std::optional<std::string>& text) {
    if (!text) return "none";
    char out[48];
    std::snprintf(out, sizeof out, "%zu-%zx", text->size(), std::hash<std::string>{}(*text));
    return out;
}

}  // namespace

std::string config_load(const char* path) {
    std::lock_guard lock(g_cfg_mutex);
    load_locked(path);
    copy_field(g_state_dir, g_cfg.data_dir);
    g_start = g_cfg;
    return g_cfg_path;
}

std::string config_save(const Config& c, const char* path) {
    // Owner-only: the file holds the provider password.
    AtomicFile out(path, 0600);
    const std::string text = file_text(c);
    if (!out.get() || std::fputs(text.c_str(), out.get()) < 0 || !out.commit())
        return std::string("cannot write ") + path + ": " + std::strerror(errno);
    return "";
}

void config_dump() {
    std::lock_guard lock(g_cfg_mutex);
    if (!g_cfg_path.empty())
        std::fprintf(stderr, "reelcrate config: loaded from %s\n", g_cfg_path.c_str());
    else
        std::fputs("reelcrate config: no file loaded, built-in defaults\n", stderr);
    std::fprintf(stderr,
                 "  port=%" PRId32 " bind_iface=%s\n  iptv_api=%s user=%s\n"
                 "  stream_base=%s\n  dl_dir_tv=%s dl_dir_mov=%s\n  template_dir=%s data_dir=%s\n"
                 "  max_recv_speed=%" PRId64 " B/s min_free_mb=%" PRId64 "\n"
                 "  catalogue_ttl_s=%" PRId64 " max_api_bytes=%" PRId64 " cover_cache_mb=%" PRId64 "\n"
                 "  allowed_origins=%s allowed_hosts=%s allow_public_clients=%" PRId32 "\n"
                 "  login=%s api_key=%s\n",
                 g_cfg.port, g_cfg.bind_iface, g_cfg.iptv_api, g_cfg.iptv_user, g_cfg.stream_base,
                 g_cfg.dl_dir_tv, g_cfg.dl_dir_mov, g_cfg.template_dir, g_cfg.data_dir,
                 g_cfg.max_recv_speed, g_cfg.min_free_mb, g_cfg.catalogue_ttl_s, g_cfg.max_api_bytes,
                 g_cfg.cover_cache_mb, g_cfg.allowed_origins, g_cfg.allowed_hosts,
                 g_cfg.allow_public_clients, g_cfg.auth_password_hash[0] ? "on" : "off",
                 g_cfg.api_key[0] ? "set" : "none");
}

const std::vector<ConfigKey>& config_keys() {
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> out;
        for (const Key& k : kKeys) out.push_back({k.name, k.kind, k.size});
        return out;
    }();
    return keys;
}

std::string config_text(const Config& c, const char* name) {
    const Key* k = find_key(name);
    if (!k) return "";
    switch (k->kind) {
        case Kind::kText: return text_field(c, *k);
        case Kind::kInt32: return std::to_string(num_field<int32_t>(c, *k));
        case Kind::kInt64: return std::to_string(num_field<int64_t>(c, *k));
    }
    return "";
}

std::string config_set(Config& c, const char* name, std::string_view text) {
    const Key* k = find_key(name);
    if (!k) return "unknown setting";
    if (k->kind == Kind::kText) {
        if (text.size() >= k->size) return "at most " + std::to_string(k->size - 1) + " bytes";
        // The reader stops a text at its first quote-less line end; the
        // writer drops control bytes. Refused here so that what is saved
        // reads back as it was typed.
        for (const char ch : text) {
            if (static_cast<unsigned char>(ch) < 32) return "no control characters";
        }
        set_text(c, *k, text);
        return "";
    }
    const int64_t max = k->kind == Kind::kInt32 ? std::numeric_limits<int32_t>::max()
                                                : std::numeric_limits<int64_t>::max();
    if (text.empty()) return "a whole number is needed";
    int64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return "a whole number is needed";
        const int digit = ch - '0';
        if (value > (max - digit) / 10) return "too large";
        value = value * 10 + digit;
    }
    if (k->kind == Kind::kInt32)
        num_field<int32_t>(c, *k) = static_cast<int32_t>(value);
    else
        num_field<int64_t>(c, *k) = value;
    return "";
}

Config config_get() {
    std::lock_guard lock(g_cfg_mutex);
    return g_cfg;
}

Config config_startup() {
    std::lock_guard lock(g_cfg_mutex);
    return g_start;
}

std::string config_save_path() {
    std::lock_guard lock(g_cfg_mutex);
    return save_path_locked();
}

bool config_hand_written() {
    std::lock_guard lock(g_cfg_mutex);
    return g_hand_written;
}

ConfigFile config_file() {
    // Read under the lock, as config_update reads and writes: read outside
    // it, a save of this program in between would look like someone else's
    // change and a save from the page would be refused for it.
    std::lock_guard lock(g_cfg_mutex);
    const std::string path = save_path_locked();
    const std::optional<std::string> now = disk_text(path);
    return {now != g_file_seen, file_token(now), changed_error(path)};
}

ConfigSaved config_update(const std::function<void(Config&)>& edit, const std::string& seen_token,
                          std::string& error) {
    std::lock_guard lock(g_cfg_mutex);
    const std::string path = save_path_locked();
    const std::optional<std::string> now = disk_text(path);
    if (now != g_file_seen && seen_token != file_token(now)) {
        error = changed_error(path);
        return ConfigSaved::kChangedOnDisk;
    }
    if (g_cfg_path.empty() && g_cfg_asked.empty()) {
        // The first save of a program that ran on the defaults makes its
        // directory; owner-only like the file it will hold.
        const std::string dir = path.substr(0, path.rfind('/'));
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + dir + ": " + std::strerror(errno);
            return ConfigSaved::kFailed;
        }
    }
    Config next = g_cfg;
    edit(next);
    error = config_save(next, path.c_str());
    if (!error.empty()) return ConfigSaved::kFailed;
    g_cfg = next;
    g_cfg_path = path;
    g_hand_written = false;
    g_file_seen = file_text(next);
    return ConfigSaved::kSaved;
}

void config_put(const Config& c) {
    std::lock_guard lock(g_cfg_mutex);
    g_cfg = c;
    g_start = c;
    copy_field(g_state_dir, c.data_dir);
}

void config_history_path(char* buf, size_t size) {
    std::lock_guard lock(g_cfg_mutex);
    std::snprintf(buf, size, "%s/history.json", g_state_dir);
}

void config_notif_path(char* buf, size_t size) {
    std::lock_guard lock(g_cfg_mutex);
    std::snprintf(buf, size, "%s/notifications.json", g_state_dir);
}
