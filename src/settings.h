// settings.h — the settings page and its endpoints: every setting of the
// config key table, grouped, with a help line each; the checks a value must
// pass before it is saved; the connection tests (through probe.h); the
// machine's network interfaces; and the first-run card the catalogue pages
// show while no provider account is set. Holds no state of its own: it reads
// a snapshot with config_get and saves through config_update, which lays
// the checked values over the settings in force under the config lock.
// Called from the route table and from other pages.
#pragma once

#include <string>
#include <vector>

#include "buf.h"
#include "config.h"

// Pages and endpoints.
void handle_settings(int fd);                           // GET /settings
void handle_api_settings(int fd, const char* body);     // POST /api/settings
void handle_api_interfaces(int fd);                     // GET /api/interfaces
void handle_api_test_provider(int fd, const char* body);  // POST /api/settings/test/provider
void handle_api_test_stream(int fd, const char* body);    // POST /api/settings/test/stream
void handle_api_test_webhook(int fd, const char* body);   // POST /api/settings/test/webhook
void handle_api_test_media(int fd, const char* body);     // POST /api/settings/test/media

// What a value must be before it is saved.
enum class SettingRule {
    kText,           // any text that fits
    kApiUrl,         // http or https, with a host; no query or fragment, as the account is added as the query
    kUrlOrEmpty,     // http or https, with a host; or empty for "off"
    kOriginOrEmpty,  // scheme://host[:port] and nothing after it, or empty
    kPort,        // 1..65535
    kNumber,      // a whole number within min..max
    kLibraryDir,  // an existing directory this program may write (or one it is asked to create)
    kDir,         // an existing directory
    kIface,       // empty, or an interface of this machine
    kHashed,      // a login password: at least 8 characters, stored as its crypt(3) hash
};

enum class SettingGroup { kProvider, kLibraries, kNetwork, kNotifications, kSecurity, kAdvanced };

// What the page knows of a setting beyond the key table: where it is shown,
// its help line, its check, whether it is write-only and whether a change
// takes effect only at the next start.
struct SettingInfo {
    const char* key;
    SettingGroup group;
    const char* label;
    const char* help;
    SettingRule rule;
    bool secret = false;
    bool restart = false;
    long long min = 0;
    long long max = 0;
};

// The page's facts for a key of the table; a key nobody has described yet
// is shown under "advanced" with its name as the label.
SettingInfo setting_info(const char* key);
// Whether every key of the table has a description (the unit tests ask).
std::vector<std::string> settings_undescribed();

// "" when text passes the setting's rule, else the message shown beside the
// field. A missing library directory is made first when create is set.
std::string setting_check(const SettingInfo& info, const std::string& text, bool create);

// First run: no provider account set yet.
bool provider_unset(const Config& c);
// The card that leads to the settings page instead of a provider error.
void append_setup_card(StrBuf* b);
