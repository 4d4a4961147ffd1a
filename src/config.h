// config.h — the one settings record g_cfg, its file and the derived paths of
// the state files. g_cfg and g_cfg_path are written only by config_load on the
// main thread before any other thread exists, and read without locks after.
#pragma once

#include <cstddef>
#include <cstdint>

struct Config {
    int32_t port;               // web server port (8787)
    char bind_iface[64];        // interface downloads are bound to; empty: unbound
    char iptv_api[512];         // player-API endpoint URL
    char iptv_user[128];
    char iptv_pass[128];
    char stream_base[512];      // scheme://host[:port] of the stream server
    char dl_dir_tv[512];        // series library root
    char dl_dir_mov[512];       // movie library root
    char discord_webhook[512];  // empty: no chat post
    char jellyfin_url[512];     // empty: no rescan call
    char jellyfin_token[256];   // kept and saved; never sent
    char template_dir[512];     // the six browser asset files
    char data_dir[512];         // history.json and notifications.json
    int64_t max_recv_speed;     // bytes per second; 0 or less: no cap
    int64_t min_free_mb;        // MiB a download leaves free on its disk; 0: no reserve
    char allowed_origins[1024];  // comma-separated origins that may read and drive the API
    char allowed_hosts[1024];    // comma-separated extra names the Host header may carry
    int32_t allow_public_clients;  // 1: serve clients outside the local networks without a password
    char auth_password_hash[256];  // crypt(3) hash (yescrypt, SHA-512); empty: no login
    char api_key[256];             // X-Api-Key that is served without a session; empty: none
};

extern Config g_cfg;
extern char g_cfg_path[512];  // the file that was loaded; empty when none

// Defaults, then the first file of the search order: path (when given), else
// $REELCRATE_CONFIG, ~/.reelcrate/config.json ($HOME, else the password
// database), /etc/reelcrate/config.json. A file that can be read ends the
// search whatever it holds. The file is scanned, not parsed: a key counts
// only where it stands as a key (a quoted name outside any other string,
// then a colon), the first such place wins, and a number too large for its
// field is taken as the field's maximum.
// Returns g_cfg_path, or null when only defaults are in force.
const char* config_load(const char* path);
void config_dump();  // the active settings on stderr, without secrets
void config_save();  // rewrites g_cfg_path atomically, mode 0600
void config_history_path(char* buf, size_t size);  // data_dir + "/history.json"
void config_notif_path(char* buf, size_t size);    // data_dir + "/notifications.json"
