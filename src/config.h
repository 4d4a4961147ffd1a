// config.h — the settings in force, their file and the derived paths of the
// state files. The record is private to config.cpp under g_cfg_mutex: every
// reader takes a copy with config_get (a page or a job once, at its start),
// and a save edits, writes and replaces it in one hold of the lock
// (config_update), so no reader ever sees half of one save and no save loses
// another's change. Written at start-up by config_load, then by the settings
// page; read by everyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
    char template_dir[512];     // the browser asset files
    char data_dir[512];         // history.json and notifications.json
    int64_t max_recv_speed;     // bytes per second; 0 or less: no cap
    int64_t min_free_mb;        // MiB a download leaves free on its disk; 0: no reserve
    char allowed_origins[1024];  // comma-separated origins that may read and drive the API
    char allowed_hosts[1024];    // comma-separated extra names the Host header may carry
    int32_t allow_public_clients;  // 1: serve clients outside the local networks without a password
    char auth_password_hash[256];  // crypt(3) hash (yescrypt, SHA-512); empty: no login
    char api_key[256];             // X-Api-Key that is served without a session; empty: none
    int64_t catalogue_ttl_s;    // seconds a provider list stays cached; 0: no cache
    int64_t max_api_bytes;      // the most one player-API answer may hold
    int64_t cover_cache_mb;     // bound of the on-disk cover cache in MiB; 0: covers not kept
};

// Defaults, then the first file of the search order: path (when given), else
// $REELCRATE_CONFIG, ~/.reelcrate/config.json ($HOME, else the password
// database), /etc/reelcrate/config.json. A file that can be read ends the
// search whatever it holds. The file is scanned, not parsed: a key counts
// only where it stands as a key (a quoted name outside any other string,
// then a colon), the first such place wins, and a number too large for its
// field is taken as the field's maximum.
// Returns the path of the file loaded, or "" when only defaults are in
// force. Call it before other threads use the settings.
std::string config_load(const char* path);
void config_dump();  // the file it came from and the active settings on stderr, without secrets
// Writes c to path as one key per line, owner-only (0600), atomically. ""
// when written, else the cause, naming the path.
std::string config_save(const Config& c, const char* path);
// The state files live in the data_dir in force at start-up (config_load or
// config_put): a data_dir saved later takes effect at the next start.
void config_history_path(char* buf, size_t size);  // data_dir + "/history.json"
void config_notif_path(char* buf, size_t size);    // data_dir + "/notifications.json"

// How a setting is stored in Config and in the file.
enum class ConfigKind { kText, kInt32, kInt64 };

// One row of the key table, for the settings page.
struct ConfigKey {
    const char* name;
    ConfigKind kind;
    size_t size;  // of a text field, NUL included; 0 for numbers
};
// Every setting, in the order the file holds them.
const std::vector<ConfigKey>& config_keys();
// The value of the named setting as text (numbers in decimal); "" for no such key.
std::string config_text(const Config& c, const char* name);
// Sets the named setting from text: a text that fits its field, or a number
// of digits only that fits its type. "" when set, else why not.
std::string config_set(Config& c, const char* name, std::string_view text);

// A copy of the settings in force, taken under the config lock: a page or a
// job takes one at its start and reads only that, so a save meanwhile can
// never give it half of the old and half of the new values.
Config config_get();
// The settings of start-up (config_load, or config_put): the port,
// template_dir and data_dir really in force until the next start.
Config config_startup();

// The settings file on disk against the bytes this program last read or
// wrote there.
struct ConfigFile {
    bool changed;       // edited, made or removed by someone else since
    std::string token;  // names the bytes on disk now, for config_update
    std::string error;  // what a save refused for the change says
};
ConfigFile config_file();

enum class ConfigSaved { kSaved, kChangedOnDisk, kFailed };
// One save, all of it under the lock, so that two saves at once both land:
// a file changed on disk since it was last read or written is replaced only
// when seen_token is its token now (whoever saves was warned about that
// very file); then edit runs on a copy of the settings in force, the copy is
// written to config_save_path() (owner-only, atomically) and put in force,
// so the file and the settings in force always agree. edit must be quick
// and take no lock. Unless kSaved nothing changes, and error says why
// (naming the path).
ConfigSaved config_update(const std::function<void(Config&)>& edit, const std::string& seen_token,
                          std::string& error);
// The file that was loaded, else the path given to config_load (a --config
// file that does not exist yet), else ~/.reelcrate/config.json (its
// directory is made, owner-only, by the first save).
std::string config_save_path();
// Puts c in force without saving it, as a start-up does (the state-file
// directory and the settings of start-up included; the in-process tests).
void config_put(const Config& c);
// True while the loaded file holds something a save would not keep
// (comments, unknown keys, another layout): a save rewrites it whole.
bool config_hand_written();
