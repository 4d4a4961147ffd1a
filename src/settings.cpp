// The settings page, its save and test endpoints, the interface list and the
// first-run card. Every setting comes from config_keys(); kInfo adds what
// the page shows and checks, one line per key.
#include "settings.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "http.h"
#include "iface.h"
#include "json.h"
#include "probe.h"

namespace {

using G = SettingGroup;
using R = SettingRule;

const SettingInfo kInfo[] = {
    {"iptv_api", G::kProvider, "Player API URL",
     "Your provider's player API address; it ends in /player_api.php.", R::kApiUrl},
    {"iptv_user", G::kProvider, "Account name", "The user name of your provider account.", R::kText},
    {"iptv_pass", G::kProvider, "Password", "The password of your provider account.", R::kText, true},
    {"stream_base", G::kProvider, "Stream base",
     "scheme://host[:port] under which the provider serves the files.", R::kOriginOrEmpty},
    {"catalogue_ttl_s", G::kProvider, "Catalogue kept (seconds)",
     "How long the provider's lists stay in memory before a page asks again (at most a week); 0: every page asks.",
     R::kNumber, false, false, 0, 604800},
    {"max_api_bytes", G::kProvider, "Largest provider answer (bytes)",
     "A longer answer is stopped there and the page says so (at most 16 GiB); 0: no limit.", R::kNumber, false,
     false, 0, 17179869184LL},
    {"dl_dir_tv", G::kLibraries, "Series library", "Where episodes go: Show/Season NN/Show SNNENN.ext.",
     R::kLibraryDir},
    {"dl_dir_mov", G::kLibraries, "Movie library", "Where movies go: Title/Title.ext.", R::kLibraryDir},
    {"min_free_mb", G::kLibraries, "Free space kept (MiB)",
     "A download does not start, and stops, when it would leave less free space than this; 0: no reserve.",
     R::kNumber, false, false, 0, LLONG_MAX},
    {"port", G::kNetwork, "Port", "TCP port of this web interface, on every IPv4 address.", R::kPort, false, true},
    {"bind_iface", G::kNetwork, "Download interface",
     "Every download is bound to this interface (a VPN, typically); none uses the normal route.", R::kIface},
    {"max_recv_speed", G::kNetwork, "Speed cap (bytes per second)",
     "Downloads go no faster than this; 0 turns the cap off.", R::kNumber, false, false, 0, LLONG_MAX},
    {"discord_webhook", G::kNotifications, "Chat webhook URL",
     "A message is posted here after each finished or failed download; empty: none.", R::kUrlOrEmpty, true},
    {"jellyfin_url", G::kNotifications, "Media-server rescan URL",
     "Called (an empty POST) after each finished download; put the API key into the URL.", R::kUrlOrEmpty, true},
    {"jellyfin_token", G::kNotifications, "Media-server token",
     "Kept in the file but never sent: the rescan URL carries the key.", R::kText, true},
    {"auth_password_hash", G::kSecurity, "Login password",
     "The password of the login page; only its hash is stored.", R::kHashed, true},
    {"api_key", G::kSecurity, "API key", "A request carrying X-Api-Key: KEY is served without a login; empty: none.",
     R::kText, true},
    {"allowed_origins", G::kSecurity, "Allowed origins",
     "Comma-separated origins (scheme://host[:port]) whose pages may use the JSON API; empty: only these pages.",
     R::kText},
    {"allowed_hosts", G::kSecurity, "Allowed host names",
     "Comma-separated extra names this program answers to (a reverse proxy's, a DNS name of your own).", R::kText},
    {"allow_public_clients", G::kSecurity, "Serve public clients without a password",
     "1: serve clients outside the local networks even without a login (a proxy in front decides).", R::kNumber,
     false, false, 0, 1},
    {"template_dir", G::kAdvanced, "Template directory",
     "Directory of the page frame, stylesheet and scripts, read at start-up.", R::kDir, false, true},
    {"data_dir", G::kAdvanced, "Data directory",
     "Directory of history.json, notifications.json and the cover cache, chosen at start-up.", R::kDir, false,
     true},
    {"cover_cache_mb", G::kAdvanced, "Cover cache (MiB)",
     "Cover images kept in the data directory; past this the oldest go (at most 1 TiB); 0: none kept.",
     R::kNumber, false, false, 0, 1048576},
};

struct GroupInfo {
    G group;
    const char* id;  // the section's anchor, for links such as settings#provider
    const char* title;
};
const GroupInfo kGroups[] = {
    {G::kProvider, "provider", "Provider"},       {G::kLibraries, "libraries", "Libraries"},
    {G::kNetwork, "network", "Network"},          {G::kNotifications, "notifications", "Notifications"},
    {G::kSecurity, "security", "Security"},       {G::kAdvanced, "advanced", "Advanced"},
};

const SettingInfo* find_info(const char* key) {
    for (const SettingInfo& i : kInfo) {
        if (std::strcmp(i.key, key) == 0) return &i;
    }
    return nullptr;
}

bool is_key(const std::string& key) {
    for (const ConfigKey& k : config_keys()) {
        if (key == k.name) return true;
    }
    return false;
}

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An http or https URL taken apart: problem is "" when it passes; origin is
// scheme://host[:port] with the host in lower case (no user part), rest what
// follows the host and port (path, query, fragment).
struct UrlParts {
    std::string problem;
    std::string origin;
    std::string rest;
};

UrlParts refused(const char* problem) {
    UrlParts u;
    u.problem = problem;
    return u;
}

// http:// or https://, then a host of letters, digits, dots and dashes (or
// a bracketed IPv6 address) and an optional port; no blanks anywhere.
UrlParts url_parts(const std::string& url) {
    size_t at = 0;
    if (url.rfind("http://", 0) == 0) at = 7;
    else if (url.rfind("https://", 0) == 0) at = 8;
    else return refused("must start with http:// or https://");
    if (url.find_first_of(" \t") != std::string::npos) return refused("must not contain blanks");
    const size_t end = std::min(url.find_first_of("/?#", at), url.size());
    std::string authority = url.substr(at, end - at);
    if (const size_t userinfo = authority.rfind('@'); userinfo != std::string::npos)
        authority = authority.substr(userinfo + 1);
    std::string host = authority, port;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return refused("has an unclosed [ in its host");
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return refused("has text after its host");
            has_port = true;
            port = authority.substr(close + 2);
        }
        in6_addr addr;
        if (inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &addr) != 1)
            return refused("has a bracketed host that is no IPv6 address");
    } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        has_port = true;
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return refused("needs a host");
    if (has_port && port.empty()) return refused("has an empty port");
    if (host[0] != '[' &&
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string::npos)
        return refused("has a host with characters a host cannot hold");
    if (has_port && (!all_digits(port) || port.size() > 5 || std::stol(port) < 1 || std::stol(port) > 65535))
        return refused("has a port outside 1-65535");
    return {"", url.substr(0, at) + lower(host) + (has_port ? ":" + port : ""), url.substr(end)};
}

// mkdir -p with the library's usual mode.
bool make_dirs(const std::string& dir) {
    for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == dir.size()) break;
    }
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string dir_problem(const std::string& dir, bool library, bool create) {
    if (dir.empty() || dir[0] != '/') return "must be an absolute path (starting with /)";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::string("cannot be checked: ") + std::strerror(errno);
        if (!library) return "does not exist";
        if (!create) return "does not exist";
        if (!make_dirs(dir)) return std::string("could not be created: ") + std::strerror(errno);
        if (stat(dir.c_str(), &st) != 0) return "does not exist";
    }
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (library && access(dir.c_str(), W_OK | X_OK) != 0) {
        // A service started by systemd (it sets INVOCATION_ID) may write
        // only where its unit's ReadWritePaths= allows, whatever the owner.
        if (std::getenv("INVOCATION_ID"))
            return "is not writable by this program (a systemd service: list it in ReadWritePaths= of the "
                   "unit, and let the service's user own it)";
        return "is not writable by this program";
    }
    return "";
}

// The stored form of a login password: crypt(3) with libcrypt's preferred
// method and a fresh salt; "" when libcrypt cannot make one.
std::string password_hash(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt)) return "";
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), salt, &data);
    if (!hash || hash[0] == '*') return "";
    return hash;
}

// A value of a JSON body as the text config_set takes: strings as they are,
// whole numbers in decimal; false for anything else.
bool value_text(const nlohmann::json& v, std::string& out) {
    if (v.is_string()) {
        out = v.get<std::string>();
        return true;
    }
    if (v.is_number_integer() || v.is_number_unsigned()) {
        out = v.dump();
        return true;
    }
    return false;
}

// The settings a body asks for, each checked unless check is off (a
// connection test): what failed goes into errors (key: message). A secret
// left out of the body keeps its saved value. Nothing is made or saved here.
struct Edit {
    std::vector<std::pair<std::string, std::string>> values;  // key, the text to store
    nlohmann::json errors = nlohmann::json::object();
    nlohmann::json can_create = nlohmann::json::array();
    std::vector<std::string> create;  // missing library directories to make once everything else passed
    std::string file_token;           // the file the page warned about (config_file)
};

// Keys of a body that are no settings but say how to save them.
bool is_instruction(const std::string& key) { return key == "create_dirs" || key == "file_token"; }

Edit read_body(const char* body, bool check) {
    Edit e;
    const nlohmann::json j = nlohmann::json::parse(body ? body : "", nullptr, false);
    if (!j.is_object()) {
        e.errors["request"] = "the body must be a JSON object of settings";
        return e;
    }
    std::vector<std::string> create;
    if (const auto it = j.find("create_dirs"); it != j.end() && it->is_array()) {
        for (const auto& k : *it) {
            if (k.is_string()) create.push_back(k.get<std::string>());
        }
    }
    if (const auto it = j.find("file_token"); it != j.end() && it->is_string()) e.file_token = it->get<std::string>();
    Config scratch = config_get();  // where each value is tried for its field
    for (const auto& [key, value] : j.items()) {
        if (is_instruction(key)) continue;
        if (!is_key(key)) {
            e.errors[key] = "unknown setting";
            continue;
        }
        const SettingInfo info = setting_info(key.c_str());
        std::string text;
        if (!value_text(value, text)) {
            e.errors[key] = "must be a text or a whole number";
            continue;
        }
        if (check) {
            const std::string problem = setting_check(info, text, false);
            const bool missing = problem == "does not exist" && info.rule == R::kLibraryDir;
            if (missing && std::find(create.begin(), create.end(), key) != create.end()) {
                e.create.push_back(key);
            } else if (!problem.empty()) {
                if (missing) e.can_create.push_back(key);
                e.errors[key] = problem;
                continue;
            }
            if (info.rule == R::kHashed && !text.empty()) {
                text = password_hash(text);
                if (text.empty()) {
                    e.errors[key] = "libcrypt could not hash the password";
                    continue;
                }
            }
        }
        if (const std::string problem = config_set(scratch, key.c_str(), text); !problem.empty()) {
            e.errors[key] = problem;
            continue;
        }
        e.values.emplace_back(key, text);
    }
    return e;
}

// The settings in force with the body's values laid over them.
Config with_values(Config c, const Edit& e) {
    for (const auto& [key, text] : e.values) config_set(c, key.c_str(), text);
    return c;
}

void send_json_value(int fd, const nlohmann::json& j, const char* status = nullptr) {
    // Texts from the user or a peer may hold bytes that are not UTF-8.
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (status)
        send_json_status(fd, status, text.c_str());
    else
        send_json(fd, text.c_str());
}

// A connection test: the one setting whose URL it calls, and the saved
// secret that it sends there (null: none).
struct Probe {
    ProbeResult (*run)(const Config&);
    const char* url_key;
    const char* secret_key;
};

// The URL's origin, or "" when it is no URL this program would call.
std::string origin_of(const std::string& url) {
    const UrlParts u = url_parts(url);
    return u.problem.empty() ? u.origin : "";
}

void send_probe(int fd, const char* body, const Probe& probe) {
    const Edit e = read_body(body, false);
    auto cannot = [&](const std::string& why) { send_json_value(fd, {{"ok", 0}, {"text", "cannot test: " + why}}); };
    if (!e.errors.empty())
        return cannot(std::string(setting_info(e.errors.begin().key().c_str()).label) + ": " +
                      e.errors.begin().value().get<std::string>());
    const Config saved = config_get();
    const Config next = with_values(saved, e);
    // The test calls what a save would accept, and nothing else: no other
    // scheme reaches libcurl, whatever the body or a hand-written file holds.
    const SettingInfo url = setting_info(probe.url_key);
    if (const std::string problem = setting_check(url, config_text(next, probe.url_key), false); !problem.empty())
        return cannot(std::string(url.label) + ": " + problem);
    // A saved secret goes only where it is saved for: to test another
    // server with it, the body must bring it (the page cannot show it).
    if (probe.secret_key) {
        const bool given = std::any_of(e.values.begin(), e.values.end(),
                                       [&](const auto& v) { return v.first == probe.secret_key; });
        const std::string secret = config_text(saved, probe.secret_key);
        if (!given && !secret.empty() &&
            origin_of(config_text(next, probe.url_key)) != origin_of(config_text(saved, probe.url_key)))
            return cannot(std::string("the saved ") + lower(setting_info(probe.secret_key).label) +
                          " is only sent to the saved address; type it again to test another server");
    }
    const ProbeResult r = probe.run(next);
    send_json_value(fd, {{"ok", r.ok ? 1 : 0}, {"text", r.text}});
}

void attr(StrBuf* b, const char* name, const std::string& value) {
    buf_fmt(b, " %s='", name);
    html_esc(b, value.c_str());
    buf_str(b, "'");
}

void append_iface_select(StrBuf* b, const std::string& current) {
    buf_str(b, "<select id='s-bind_iface' name='bind_iface'");
    attr(b, "data-initial", current);
    buf_fmt(b, "><option value=''%s>none (normal route)</option>", current.empty() ? " selected" : "");
    bool listed = current.empty();
    for (const NetInterface& i : net_interfaces()) {
        buf_str(b, "<option");
        attr(b, "value", i.name);
        if (i.name == current) {
            buf_str(b, " selected");
            listed = true;
        }
        buf_str(b, ">");
        html_esc(b, i.name.c_str());
        buf_str(b, i.up ? " (up)" : " (down)");
        buf_str(b, "</option>");
    }
    if (!listed) {
        // An address, or a name given the way libcurl also takes it.
        buf_str(b, "<option selected");
        attr(b, "value", current);
        buf_str(b, ">");
        html_esc(b, current.c_str());
        buf_str(b, iface_absent(current.c_str()).empty() ? "</option>" : " (not on this machine)</option>");
    }
    buf_str(b, "</select>");
}

// A field; start holds the settings of start-up, which a restart setting
// keeps in force until the next start, so a value saved since is shown as waiting.
void append_field(StrBuf* b, const ConfigKey& key, const SettingInfo& info, const Config& c, const Config& start) {
    const std::string value = config_text(c, key.name);
    buf_fmt(b, "<div class=field id='f-%s'><label for='s-%s'>", key.name, key.name);
    html_esc(b, info.label);
    buf_str(b, "</label>");
    if (info.restart) buf_str(b, " <span class=tag>restart needed</span>");
    if (const std::string running = config_text(start, key.name); info.restart && running != value) {
        buf_fmt(b, "<p class=warn id='pending-%s'>Saved, not yet in force: the program runs with ", key.name);
        html_esc(b, running.c_str());
        buf_str(b, " until it is started again.</p>");
    }
    buf_str(b, "<div class=field-in>");
    if (info.secret) {
        buf_fmt(b, "<span class=secret-state id='state-%s'>%s</span>", key.name, value.empty() ? "not set" : "set");
        buf_fmt(b,
                "<input type=password id='s-%s' name='%s' data-secret=1 autocomplete=new-password "
                "placeholder='%s' aria-describedby='h-%s err-%s'>",
                key.name, key.name, value.empty() ? "type to set" : "type to replace", key.name, key.name);
        buf_fmt(b, "<label class=clear><input type=checkbox data-clear='%s'%s> clear</label>", key.name,
                value.empty() ? " disabled" : "");
    } else if (info.rule == R::kIface) {
        append_iface_select(b, value);
    } else {
        const bool number = key.kind != ConfigKind::kText;
        buf_fmt(b, "<input id='s-%s' name='%s' type=%s", key.name, key.name, number ? "number" : "text");
        if (number) {
            const long long min = info.rule == R::kPort ? 1 : info.min;
            buf_fmt(b, " min=%lld inputmode=numeric", min);
            if (info.rule == R::kPort) buf_str(b, " max=65535");
        } else if (info.rule == R::kApiUrl || info.rule == R::kUrlOrEmpty || info.rule == R::kOriginOrEmpty) {
            buf_str(b, " inputmode=url spellcheck=false");
        }
        attr(b, "value", value);
        attr(b, "data-initial", value);
        buf_fmt(b, " aria-describedby='h-%s err-%s'>", key.name, key.name);
    }
    buf_str(b, "</div>");
    buf_fmt(b, "<p class=help id='h-%s'>", key.name);
    html_esc(b, info.help);
    buf_fmt(b, "</p><p class=err id='err-%s' role=alert></p></div>", key.name);
}

void append_test(StrBuf* b, const char* which, const char* label) {
    buf_fmt(b,
            "<div class=test><button type=button class='btn btn-s' data-test='%s'>%s</button>"
            "<span class=test-result id='test-%s' role=status></span></div>",
            which, label, which);
}

}  // namespace

SettingInfo setting_info(const char* key) {
    if (const SettingInfo* i = find_info(key)) return *i;
    return {key, G::kAdvanced, key, "", R::kText};
}

std::vector<std::string> settings_undescribed() {
    std::vector<std::string> out;
    for (const ConfigKey& k : config_keys()) {
        if (!find_info(k.name)) out.emplace_back(k.name);
    }
    return out;
}

std::string setting_check(const SettingInfo& info, const std::string& text, bool create) {
    switch (info.rule) {
        case R::kText: return "";
        case R::kApiUrl: {
            if (text.empty()) return "needed: an http:// or https:// address";
            const UrlParts u = url_parts(text);
            if (!u.problem.empty()) return u.problem;
            if (u.rest.find_first_of("?#") != std::string::npos)
                return "must not hold a query or fragment (? or #): the account is added as the query";
            return "";
        }
        case R::kUrlOrEmpty: return text.empty() ? "" : url_parts(text).problem;
        case R::kOriginOrEmpty: {
            if (text.empty()) return "";
            const UrlParts u = url_parts(text);
            if (!u.problem.empty()) return u.problem;
            if (!u.rest.empty()) return "must be scheme://host[:port] alone, with nothing after it";
            return "";
        }
        case R::kPort:
            if (!all_digits(text) || text.size() > 5 || std::stol(text) < 1 || std::stol(text) > 65535)
                return "must be a port number from 1 to 65535";
            return "";
        case R::kNumber: {
            errno = 0;
            const long long v = all_digits(text) ? std::strtoll(text.c_str(), nullptr, 10) : -1;
            if (!all_digits(text) || errno == ERANGE || v < info.min || v > info.max)
                return "must be a whole number from " + std::to_string(info.min) + " to " + std::to_string(info.max);
            return "";
        }
        case R::kLibraryDir: return dir_problem(text, true, create);
        case R::kDir: return dir_problem(text, false, false);
        case R::kIface:
            if (const std::string absent = iface_absent(text.c_str()); !absent.empty())
                return "this machine has no " + absent;
            return "";
        case R::kHashed:
            if (!text.empty() && text.size() < 8) return "must have at least 8 characters";
            return "";
    }
    return "";
}

bool provider_unset(const Config& c) { return c.iptv_user[0] == '\0'; }

void append_setup_card(StrBuf* b) {
    buf_str(b,
            "<section class='setup-card' aria-labelledby=setup-h><h2 id=setup-h>Set up your provider</h2>"
            "<p>reelcrate needs your provider's player API address and account before it can show the "
            "catalogue. It takes a minute: enter them on the settings page, test the connection, and save.</p>"
            "<p><a class='btn btn-g' href='settings#provider'>Open the settings</a></p></section>");
}

void handle_settings(int fd) {
    const Config c = config_get();
    const Config start = config_startup();
    const ConfigFile file = config_file();
    StrBuf body;
    buf_str(&body, "<h1 class=lbl>Settings</h1><p class=note>Saved to <code>");
    html_esc(&body, config_save_path().c_str());
    buf_str(&body,
            "</code>. Secrets are never shown: type a new value to replace one, or clear it. "
            "Changes apply from the next page and the next download; a setting marked \"restart needed\" "
            "takes effect when the program is started again.</p>");
    if (file.changed)
        buf_str(&body,
                "<p class=warn id=file-changed role=note>This file was changed on disk since the program read "
                "it, and those changes are not in force. Saving here replaces the file with the settings "
                "below; to use the file's instead, start the program again.</p>");
    else if (config_hand_written())
        buf_str(&body,
                "<p class=warn id=hand-written role=note>This file was written by hand. Saving rewrites it "
                "with one key per line: comments and unknown keys in it will be lost.</p>");
    // The page hands back the state of the file it was shown with, so that
    // a save replaces only a file whose change the page has told about.
    buf_str(&body, "<form id=settings-form novalidate");
    attr(&body, "data-file-token", file.token);
    buf_str(&body, ">");
    for (const GroupInfo& g : kGroups) {
        StrBuf fields;
        for (const ConfigKey& k : config_keys()) {
            const SettingInfo info = setting_info(k.name);
            if (info.group == g.group) append_field(&fields, k, info, c, start);
        }
        // A group whose settings this build does not have is left out.
        if (fields.len == 0) continue;
        buf_fmt(&body, "<fieldset class=group id='%s'><legend>%s</legend>", g.id, g.title);
        buf_append(&body, fields.data, fields.len);
        if (g.group == G::kProvider) {
            append_test(&body, "provider", "Test provider");
            append_test(&body, "stream", "Test stream base");
        } else if (g.group == G::kNotifications) {
            append_test(&body, "webhook", "Send a test message");
            append_test(&body, "media", "Test media-server rescan");
        }
        buf_str(&body, "</fieldset>");
    }
    buf_str(&body,
            "<div class=save-bar><button type=submit class='btn btn-g' id=save>Save</button>"
            "<span id=save-result role=status></span></div></form>");
    send_page(fd, "Settings", &body, "/settings.js");
}

// The answer to a save over a file changed on disk that the page did not warn about.
void send_file_changed(int fd, const std::string& error) {
    send_json_value(fd, {{"errors", {{"file", error}}}, {"file_changed", 1}, {"file_token", config_file().token}},
                    "409 Conflict");
}

void handle_api_settings(int fd, const char* body) {
    Edit e = read_body(body, true);
    // Refused before any directory is made; config_update checks again
    // under its lock.
    if (const ConfigFile file = config_file(); file.changed && e.file_token != file.token) {
        send_file_changed(fd, file.error);
        return;
    }
    // Missing library directories are made only once every other value
    // passed, so that a refused save leaves nothing behind.
    if (e.errors.empty()) {
        for (const std::string& key : e.create) {
            const auto v = std::find_if(e.values.begin(), e.values.end(), [&](const auto& kv) { return kv.first == key; });
            if (const std::string problem = setting_check(setting_info(key.c_str()), v->second, true); !problem.empty())
                e.errors[key] = problem;
        }
    }
    if (!e.errors.empty()) {
        nlohmann::json answer = {{"errors", e.errors}};
        if (!e.can_create.empty()) answer["can_create"] = e.can_create;
        send_json_value(fd, answer, "400 Bad Request");
        return;
    }
    // Only the body's values are laid over the settings in force, under the
    // config lock: a save meanwhile keeps its own changes.
    Config saved{};
    std::string error;
    const ConfigSaved r = config_update(
        [&](Config& c) {
            c = with_values(c, e);
            saved = c;
        },
        e.file_token, error);
    if (r == ConfigSaved::kChangedOnDisk) {
        send_file_changed(fd, error);
        return;
    }
    if (r != ConfigSaved::kSaved) {
        send_json_value(fd, {{"errors", {{"file", error}}}}, "400 Bad Request");
        return;
    }
    // What waits for a restart is told against the settings of start-up, so
    // an old value saved back waits for nothing.
    const Config start = config_startup();
    nlohmann::json restart = nlohmann::json::array();
    for (const ConfigKey& k : config_keys()) {
        if (setting_info(k.name).restart && config_text(saved, k.name) != config_text(start, k.name))
            restart.push_back(k.name);
    }
    send_json_value(fd, {{"ok", 1}, {"restart_needed", restart}, {"saved_to", config_save_path()}});
}

void handle_api_interfaces(int fd) {
    nlohmann::json list = nlohmann::json::array();
    for (const NetInterface& i : net_interfaces()) list.push_back({{"name", i.name}, {"up", i.up}});
    send_json_value(fd, list);
}

void handle_api_test_provider(int fd, const char* body) { send_probe(fd, body, {probe_provider, "iptv_api", "iptv_pass"}); }
void handle_api_test_stream(int fd, const char* body) { send_probe(fd, body, {probe_stream, "stream_base", nullptr}); }
void handle_api_test_webhook(int fd, const char* body) {
    send_probe(fd, body, {probe_webhook, "discord_webhook", nullptr});
}
void handle_api_test_media(int fd, const char* body) { send_probe(fd, body, {probe_media, "jellyfin_url", nullptr}); }
