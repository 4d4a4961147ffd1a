#include "config.h"

#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "buf.h"
#include "file.h"
#include "json.h"

Config g_cfg;
char g_cfg_path[512];

namespace {

void set_defaults() {
    std::memset(&g_cfg, 0, sizeof g_cfg);
    g_cfg.port = 8787;
    copy_field(g_cfg.bind_iface, "wg0-mullvad");
    copy_field(g_cfg.iptv_api, "http://provider.example/player_api.php");
    copy_field(g_cfg.dl_dir_tv, "/mnt/media/TV");
    copy_field(g_cfg.dl_dir_mov, "/mnt/media/Movies");
    copy_field(g_cfg.template_dir, "/usr/local/share/reelcrate");
    copy_field(g_cfg.data_dir, "/var/lib/reelcrate");
    g_cfg.max_recv_speed = 20971520;
}

// Where the value of key would start: after the first occurrence of the quoted
// key and any run of blanks and colons. Null when the quoted key is absent.
const char* value_start(const char* text, const char* key) {
    const std::string pattern = std::string("\"") + key + "\"";
    const char* p = std::strstr(text, pattern.c_str());
    if (!p) return nullptr;
    p += pattern.size();
    while (*p == ' ' || *p == ':') ++p;
    return p;
}

template <std::size_t N>
void cfg_read_str(const char* text, const char* key, char (&field)[N]) {
    const char* p = value_start(text, key);
    if (!p || *p != '"') return;
    ++p;
    std::string value;
    while (*p && *p != '"') {
        // Any escaped byte stands for itself (\n is the letter n); a backslash
        // that ends the file is kept as it is.
        if (*p == '\\' && p[1]) ++p;
        value += *p++;
    }
    copy_field(field, value);
}

// Digits only: a sign, a quote or a letter keeps the value. A number too large
// for the field saturates at its maximum instead of wrapping.
template <typename Int>
void cfg_read_num(const char* text, const char* key, Int& field) {
    const char* p = value_start(text, key);
    if (!p || *p < '0' || *p > '9') return;
    constexpr Int max = std::numeric_limits<Int>::max();
    Int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const Int digit = *p - '0';
        value = value > (max - digit) / 10 ? max : static_cast<Int>(value * 10 + digit);
    }
    field = value;
}

bool try_load(const char* path) {
    std::string text;
    if (!file_read_all(path, text)) return false;
    const char* t = text.c_str();
    cfg_read_str(t, "bind_iface", g_cfg.bind_iface);
    cfg_read_str(t, "iptv_api", g_cfg.iptv_api);
    cfg_read_str(t, "iptv_user", g_cfg.iptv_user);
    cfg_read_str(t, "iptv_pass", g_cfg.iptv_pass);
    cfg_read_str(t, "stream_base", g_cfg.stream_base);
    cfg_read_str(t, "dl_dir_tv", g_cfg.dl_dir_tv);
    cfg_read_str(t, "dl_dir_mov", g_cfg.dl_dir_mov);
    cfg_read_str(t, "discord_webhook", g_cfg.discord_webhook);
    cfg_read_str(t, "jellyfin_url", g_cfg.jellyfin_url);
    cfg_read_str(t, "jellyfin_token", g_cfg.jellyfin_token);
    cfg_read_str(t, "template_dir", g_cfg.template_dir);
    cfg_read_str(t, "data_dir", g_cfg.data_dir);
    cfg_read_num(t, "port", g_cfg.port);
    cfg_read_num(t, "max_recv_speed", g_cfg.max_recv_speed);
    copy_field(g_cfg_path, path);
    return true;
}

const char* home_dir() {
    if (const char* home = std::getenv("HOME")) return home;
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_dir : nullptr;
}

void save_str(FILE* f, const char* key, const char* value) {
    std::fprintf(f, "  \"%s\": ", key);
    fwrite_json_str(f, value);
    std::fputs(",\n", f);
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
                 "  max_recv_speed=%" PRId64 " B/s\n",
                 g_cfg.port, g_cfg.bind_iface, g_cfg.iptv_api, g_cfg.iptv_user, g_cfg.stream_base,
                 g_cfg.dl_dir_tv, g_cfg.dl_dir_mov, g_cfg.template_dir, g_cfg.data_dir,
                 g_cfg.max_recv_speed);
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
    std::fprintf(f, "{\n  \"port\": %" PRId32 ",\n", g_cfg.port);
    save_str(f, "bind_iface", g_cfg.bind_iface);
    save_str(f, "iptv_api", g_cfg.iptv_api);
    save_str(f, "iptv_user", g_cfg.iptv_user);
    save_str(f, "iptv_pass", g_cfg.iptv_pass);
    save_str(f, "stream_base", g_cfg.stream_base);
    save_str(f, "dl_dir_tv", g_cfg.dl_dir_tv);
    save_str(f, "dl_dir_mov", g_cfg.dl_dir_mov);
    save_str(f, "discord_webhook", g_cfg.discord_webhook);
    save_str(f, "jellyfin_url", g_cfg.jellyfin_url);
    save_str(f, "jellyfin_token", g_cfg.jellyfin_token);
    save_str(f, "template_dir", g_cfg.template_dir);
    save_str(f, "data_dir", g_cfg.data_dir);
    std::fprintf(f, "  \"max_recv_speed\": %" PRId64 "\n}\n", g_cfg.max_recv_speed);
    if (!out.commit()) std::perror("config_save");
}

void config_history_path(char* buf, size_t size) {
    std::snprintf(buf, size, "%s/history.json", g_cfg.data_dir);
}

void config_notif_path(char* buf, size_t size) {
    std::snprintf(buf, size, "%s/notifications.json", g_cfg.data_dir);
}
