/*
 * Checks how settings are searched for, scanned, dumped, edited and saved. The fixture points HOME
 * at a temporary directory, and a test then loads text or a file and looks at the outcome through
 * config_get(), a dump on stderr or the bytes on disk. The settings in force belong to the process
 * and outlast a test, so each test begins with a load of its own. Saves are driven in two ways:
 * config_save() writes a given Config to a given path, while config_update() also checks the file
 * on disk and puts the new values in force.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "buf.h"
#include "config.h"
#include "harness.h"

namespace {

// Keeps the two variables the search order reads and puts them back afterwards.
class ConfigTest : public testing::Test {
protected:
    // Reads both variables before changing them. With HOME inside dir, the home file of the search
    // order is one that the test itself wrote, or is absent.
    void SetUp() override {
        saved_config_ = get("REELCRATE_CONFIG");
        saved_home_ = get("HOME");
        unsetenv("REELCRATE_CONFIG");
        setenv("HOME", dir.path.c_str(), 1);
    }
    void TearDown() override {
        put("REELCRATE_CONFIG", saved_config_);
        put("HOME", saved_home_);
    }

    // Loads text as the explicit file; returns what was written on stderr.
    std::string load(const std::string& text, const char* name = "config.json") {
        // The same name can be loaded again and again within a test; each call overwrites the file
        // before it is read.
        const std::string path = dir.sub(name);
        write_file(path, text);
        // googletest allows a single stderr capture at a time, so load() must not be called while
        // a test has its own capture open.
        testing::internal::CaptureStderr();
        const std::string got = config_load(path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        // A readable explicit file is both the one reported as loaded and the one the next save
        // goes to. Checking it here covers it for each test that uses the helper.
        EXPECT_EQ(got, path);
        EXPECT_EQ(config_save_path(), path);
        return err;
    }

    // Created before SetUp() and removed after TearDown(), so HOME never names a removed directory
    // while a test runs.
    TempDir dir;

private:
    // Copies the value at once, because a later setenv() or unsetenv() may invalidate the pointer
    // from getenv(). nullopt keeps an unset variable apart from an empty one.
    static std::optional<std::string> get(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    }
    std::optional<std::string> saved_config_, saved_home_;
};

// Puts c in force through a save, as the settings page does.
bool save_all(const Config& c, std::string& error) {
    // The empty token claims no knowledge of a changed file, so the save is refused if the file on
    // disk differs from what was last read or written. Any outcome but kSaved comes back as false.
    return config_update([&](Config& in) { in = c; }, "", error) == ConfigSaved::kSaved;
}

// Turns a setting into text so that one table can hold numbers and strings alike. A table that
// uses another key needs a line here, or the test fails by name.
std::string field(const std::string& name) {
    const Config g_cfg = config_get();
    if (name == "port") return std::to_string(g_cfg.port);
    if (name == "max_recv_speed") return std::to_string(g_cfg.max_recv_speed);
    if (name == "catalogue_ttl_s") return std::to_string(g_cfg.catalogue_ttl_s);
    if (name == "bind_iface") return g_cfg.bind_iface;
    if (name == "iptv_api") return g_cfg.iptv_api;
    if (name == "iptv_user") return g_cfg.iptv_user;
    if (name == "iptv_pass") return g_cfg.iptv_pass;
    if (name == "data_dir") return g_cfg.data_dir;
    if (name == "template_dir") return g_cfg.template_dir;
    if (name == "discord_webhook") return g_cfg.discord_webhook;
    // Records the failure without leaving the function, hence the return after it.
    ADD_FAILURE() << "no field " << name;
    return "";
}

// Joins settings into one string so that two states compare in a single check. A setting takes
// part in the round trip test only if it is listed here.
std::string all_fields() {
    const Config c = config_get();
    std::string out = std::to_string(c.port) + "|" + std::to_string(c.max_recv_speed) + "|" +
                      std::to_string(c.min_free_mb) + "|" + std::to_string(c.allow_public_clients);
    // The pointers lead into the arrays of the local copy c, which must outlive the loop. The
    // separator goes in even before an empty value, so fields keep their places.
    for (const char* f : {c.bind_iface, c.iptv_api, c.iptv_user, c.iptv_pass, c.stream_base, c.dl_dir_tv,
                          c.dl_dir_mov, c.discord_webhook, c.jellyfin_url, c.jellyfin_token, c.template_dir,
                          c.data_dir, c.allowed_origins, c.allowed_hosts, c.auth_password_hash, c.api_key}) {
        out += std::string("|") + f;
    }
    return out;
}

// The dump of the defaults after its first line, which names the file.
const char kDefaultDump[] =
    "  port=8787 bind_iface=wg0-mullvad\n"
    "  iptv_api=http://provider.example/player_api.php user=\n"
    "  stream_base=\n"
    "  dl_dir_tv=/mnt/media/TV dl_dir_mov=/mnt/media/Movies\n"
    "  template_dir=/usr/local/share/reelcrate data_dir=/var/lib/reelcrate\n"
    "  max_recv_speed=20971520 B/s min_free_mb=1024\n"
    "  catalogue_ttl_s=900 max_api_bytes=536870912 cover_cache_mb=256\n"
    "  allowed_origins= allowed_hosts= allow_public_clients=0\n"
    "  login=off api_key=none\n";

// Loads each text and looks at one key. Every load starts again from the defaults: unquoted eth0
// gives wg0-mullvad although the row before it had left bind_iface empty.
TEST_F(ConfigTest, ScannerRules) {
    // want is the value as field() prints it, so numbers are given as text.
    struct Case { std::string text; const char* key; std::string want; };
    // Long text is cut without a warning to what the field holds: 100 letters become 63 in
    // bind_iface, 600 become 511 in iptv_api. config_set() refuses such text instead.
    const std::string long_value(100, 'x');
    // Spaces and extra colons before a value are skipped, but a tab or line break there leaves the
    // default. Digits are read up to the first other character, so 9000abc gives 9000, and too
    // large a number stops at the type's maximum. In a string a backslash is dropped and the next
    // character kept, so \n becomes a plain n. In the "never closed, " row the quote before
    // data_dir ends the password; data_dir then stands outside quotes and is no key, so its
    // default stays.
    const std::vector<Case> cases = {
        {"{\"bind_iface\":\n\"eth0\"}", "bind_iface", "wg0-mullvad"},
        {"{\"bind_iface\":\t\"eth0\"}", "bind_iface", "wg0-mullvad"},
        {R"({"bind_iface" : "eth0"})", "bind_iface", "eth0"},
        {R"({"bind_iface":"eth0"})", "bind_iface", "eth0"},
        {R"({"bind_iface" :: : "eth0"})", "bind_iface", "eth0"},
        {R"({"bind_iface": ""})", "bind_iface", ""},
        {R"({"bind_iface": ")", "bind_iface", ""},
        {R"({"bind_iface": eth0})", "bind_iface", "wg0-mullvad"},
        {"{\"bind_iface\": \"" + long_value + "\"}", "bind_iface", long_value.substr(0, 63)},
        {"{\"iptv_api\": \"" + std::string(600, 'u') + "\"}", "iptv_api", std::string(511, 'u')},
        {R"({"port": 9000, "max_recv_speed": 1})", "port", "9000"},
        {R"({"port": "9000"})", "port", "8787"},
        {R"({"port": -1})", "port", "8787"},
        {R"({"port": +5})", "port", "8787"},
        {R"({"port": 9000abc})", "port", "9000"},
        {R"({"port": 99999999999})", "port", "2147483647"},
        {R"({"max_recv_speed": -5})", "max_recv_speed", "20971520"},
        {R"({"max_recv_speed": 0})", "max_recv_speed", "0"},
        {R"({"catalogue_ttl_s": 0})", "catalogue_ttl_s", "0"},
        {R"({"max_recv_speed": 99999999999999999999999})", "max_recv_speed", "9223372036854775807"},
        // A value that spells a key's name is no key: only a quoted name outside
        // the strings, then a colon, is one.
        {R"({"iptv_user": "data_dir", "data_dir": "/srv"})", "data_dir", "/srv"},
        {R"({"iptv_user": "data_dir", "data_dir": "/srv"})", "iptv_user", "data_dir"},
        {R"({"iptv_user": "data_dir:", "data_dir" : "/srv"})", "data_dir", "/srv"},
        {R"({"iptv_pass": "\"data_dir\": \"/bad\"", "data_dir": "/srv"})", "data_dir", "/srv"},
        {R"({"iptv_pass": "x\\", "data_dir": "/srv"})", "data_dir", "/srv"},
        {R"({"port": "data_dir", "data_dir": "/srv"})", "data_dir", "/srv"},
        {R"({"data_dir", "data_dir": "/srv"})", "data_dir", "/srv"},
        {R"({"iptv_pass": "never closed, "data_dir": "/srv"})", "data_dir", "/var/lib/reelcrate"},
        {R"({"iptv_pass": "a\"b\\c\nd", "x": 1})", "iptv_pass", "a\"b\\cnd"},
        {R"({"iptv_pass": "never closed)", "iptv_pass", "never closed"},
        {R"({"iptv_pass": "ends in \)", "iptv_pass", "ends in \\"},
        {R"({"unknown": "x", "data_dir": "/srv"})", "template_dir", "/usr/local/share/reelcrate"},
        {R"(not json at all "data_dir": "/srv" trailing)", "data_dir", "/srv"},
        {R"(not json at all "data_dir""/srv" trailing)", "data_dir", "/var/lib/reelcrate"},
    };
    // Even text that is not JSON loads without a word on stderr; only the value shows what was
    // made of it.
    for (const Case& c : cases) {
        const std::string err = load(c.text);
        EXPECT_EQ(field(c.key), c.want) << c.text;
        EXPECT_EQ(err, "") << c.text;
    }
}

// The variable and the home file both name readable files with ports of their own, so a fallback
// would show up in the dump as 1111 or 2222 instead of 8787.
TEST_F(ConfigTest, MissingExplicitFileWarnsAndDoesNotFallBack) {
    write_file(dir.sub("env.json"), R"({"port": 1111})");
    write_file(dir.sub(".reelcrate/config.json"), R"({"port": 2222})");
    setenv("REELCRATE_CONFIG", dir.sub("env.json").c_str(), 1);
    const std::string missing = dir.sub("missing.json");

    testing::internal::CaptureStderr();
    EXPECT_EQ(config_load(missing.c_str()), "");
    // The dump goes to stderr as well, so one capture holds the warning followed by the defaults.
    config_dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reelcrate: warning: cannot read config '" + missing + "', using defaults\n" +
                  "reelcrate config: no file loaded, built-in defaults\n" + kDefaultDump);
}

// A null or empty path starts the search at REELCRATE_CONFIG. If that is unset, empty or names a
// missing file, the home file is next, without the warning that a missing explicit file gets. Each
// file has its own port, which tells which one was read.
TEST_F(ConfigTest, SearchOrder) {
    const std::string env_file = dir.sub("env.json"), home_file = dir.sub(".reelcrate/config.json");
    write_file(env_file, R"({"port": 1111})");
    write_file(home_file, R"({"port": 2222})");
    // Longer than any fixed buffer a path could be cut to.
    const std::string long_file = dir.sub(std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                                          std::string(200, 'c') + ".json");
    // The length is spread over three names because common Linux file systems limit a single name
    // to 255 bytes; together they still pass 600.
    write_file(long_file, R"({"port": 3333})");

    // env and path are borrowed pointers, so the strings they come from must stay unchanged until
    // the loop ends. A null env means the variable is unset.
    struct Case { const char* env; const char* path; std::string want_path; int want_port; };
    const std::string missing = dir.sub("missing.json");
    for (const Case& c : {Case{env_file.c_str(), nullptr, env_file, 1111},
                          Case{env_file.c_str(), "", env_file, 1111},
                          Case{missing.c_str(), nullptr, home_file, 2222},
                          Case{"", nullptr, home_file, 2222},
                          Case{nullptr, env_file.c_str(), env_file, 1111},
                          Case{nullptr, long_file.c_str(), long_file, 3333}}) {
        if (c.env) setenv("REELCRATE_CONFIG", c.env, 1);
        else unsetenv("REELCRATE_CONFIG");
        testing::internal::CaptureStderr();
        EXPECT_EQ(config_load(c.path), c.want_path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(config_save_path(), c.want_path);
        EXPECT_EQ(config_get().port, c.want_port) << (c.env ? c.env : "(unset)");
    }
}

// A file is found by being there, not by holding settings: zero bytes still end the search, and
// the dump names that file above the defaults.
TEST_F(ConfigTest, EmptyFileEndsTheSearchWithDefaults) {
    write_file(dir.sub(".reelcrate/config.json"), "");
    write_file(dir.sub("later.json"), R"({"port": 1})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_load(nullptr), dir.sub(".reelcrate/config.json"));
    config_dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reelcrate config: loaded from " + dir.sub(".reelcrate/config.json") + "\n" + kDefaultDump);
}

TEST_F(ConfigTest, NoFileAnywhere) {
    struct stat st;
    // The search also reaches this system-wide path, which a temporary HOME cannot hide, so on a
    // machine that has the file the result would be different.
    if (stat("/etc/reelcrate/config.json", &st) == 0) GTEST_SKIP() << "this machine has a system-wide file";
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_load(nullptr), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reelcrate: no config file found, using built-in defaults\n");
    // Nothing was loaded, yet a save already has a destination: the home file, which need not
    // exist.
    EXPECT_EQ(config_save_path(), dir.sub(".reelcrate/config.json"));
}

// Each value that must stay out contains SECRET, and the exact comparison would show any of them.
// The password, webhook, Jellyfin address and token do not appear at all; the password hash and
// API key show only as login=on and api_key=set.
TEST_F(ConfigTest, DumpLeavesSecretsOut) {
    load(R"({"port": 9000, "bind_iface": "", "iptv_api": "http://127.0.0.1:1/p", "iptv_user": "me",
             "iptv_pass": "SECRET1", "stream_base": "http://127.0.0.1:2", "discord_webhook": "SECRET2",
             "jellyfin_url": "SECRET3", "jellyfin_token": "SECRET4", "dl_dir_tv": "/tv",
             "dl_dir_mov": "/mov", "template_dir": "/tpl", "data_dir": "/data", "max_recv_speed": 0,
             "allowed_origins": "http://127.0.0.1:3000", "allowed_hosts": "media.example",
             "allow_public_clients": 1, "auth_password_hash": "$y$SECRET5", "api_key": "SECRET6"})");
    testing::internal::CaptureStderr();
    config_dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reelcrate config: loaded from " + dir.sub("config.json") + "\n"
              "  port=9000 bind_iface=\n"
              "  iptv_api=http://127.0.0.1:1/p user=me\n"
              "  stream_base=http://127.0.0.1:2\n"
              "  dl_dir_tv=/tv dl_dir_mov=/mov\n"
              "  template_dir=/tpl data_dir=/data\n"
              "  max_recv_speed=0 B/s min_free_mb=1024\n"
              "  catalogue_ttl_s=900 max_api_bytes=536870912 cover_cache_mb=256\n"
              "  allowed_origins=http://127.0.0.1:3000 allowed_hosts=media.example allow_public_clients=1\n"
              "  login=on api_key=set\n");
}

TEST_F(ConfigTest, SaveWritesTheLayoutOwnerOnly) {
    const std::string path = dir.sub("config.json");
    // The load creates the file, and its mode is then widened to 0644, so the 0600 expected at the
    // end proves that a save narrows an existing file too.
    load("{}");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(config_save(config_get(), path.c_str()), "");
    // Compared byte for byte, so key order, indent and the missing comma after the last key are
    // all fixed. Numbers stand without quotes because the scanner ignores a quoted one: "port":
    // "9000" leaves 8787.
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"port\": 8787,\n"
              "  \"bind_iface\": \"wg0-mullvad\",\n"
              "  \"iptv_api\": \"http://provider.example/player_api.php\",\n"
              "  \"iptv_user\": \"\",\n"
              "  \"iptv_pass\": \"\",\n"
              "  \"stream_base\": \"\",\n"
              "  \"dl_dir_tv\": \"/mnt/media/TV\",\n"
              "  \"dl_dir_mov\": \"/mnt/media/Movies\",\n"
              "  \"discord_webhook\": \"\",\n"
              "  \"jellyfin_url\": \"\",\n"
              "  \"jellyfin_token\": \"\",\n"
              "  \"template_dir\": \"/usr/local/share/reelcrate\",\n"
              "  \"data_dir\": \"/var/lib/reelcrate\",\n"
              "  \"max_recv_speed\": 20971520,\n"
              "  \"min_free_mb\": 1024,\n"
              "  \"allowed_origins\": \"\",\n"
              "  \"allowed_hosts\": \"\",\n"
              "  \"allow_public_clients\": 0,\n"
              "  \"auth_password_hash\": \"\",\n"
              "  \"api_key\": \"\",\n"
              "  \"catalogue_ttl_s\": 900,\n"
              "  \"max_api_bytes\": 536870912,\n"
              "  \"cover_cache_mb\": 256\n"
              "}\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Sends values that are awkward to quote through a save and a load. Quotes and backslashes have to
// be escaped on the way out, or a value ending in a backslash would swallow its closing quote and
// the keys after it.
TEST_F(ConfigTest, SavedValuesReadBackUnchanged) {
    load("{}");
    Config g_cfg = config_get();
    g_cfg.port = 65535;
    // Zero is a value of its own and must come back as 0, not as the default 20971520.
    g_cfg.max_recv_speed = 0;
    copy_field(g_cfg.bind_iface, "data_dir");  // a value that spells a later key
    copy_field(g_cfg.iptv_user, "us\"er\\");
    copy_field(g_cfg.iptv_pass, "p\\\"a,ss}\\");
    copy_field(g_cfg.stream_base, "\\");
    // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
    // and the d of "dia" is one.
    copy_field(g_cfg.dl_dir_tv, "/m\xc3\xa9" "dia/TV \"x\"");
    // Spells out a whole key and value inside a string; a scanner that lost track of the quotes
    // would take /wrong as data_dir.
    copy_field(g_cfg.jellyfin_token, "\"data_dir\": \"/wrong\"");
    copy_field(g_cfg.data_dir, "/srv/data");
    copy_field(g_cfg.auth_password_hash, "$y$j9T$salt/./$hash+");
    copy_field(g_cfg.allowed_origins, "http://a:1, http://b:2");
    g_cfg.allow_public_clients = 1;
    // config_save() is handed its own Config, but all_fields() reads the settings in force, so the
    // values have to be put there first.
    config_put(g_cfg);
    const std::string before = all_fields();
    EXPECT_EQ(config_save(g_cfg, dir.sub("config.json").c_str()), "");
    // The text is read into a string before load() writes it back to the same path, so the file is
    // not emptied under the read.
    load(read_file(dir.sub("config.json")));
    EXPECT_EQ(all_fields(), before);
    EXPECT_STREQ(config_get().iptv_pass, "p\\\"a,ss}\\");
    EXPECT_STREQ(config_get().data_dir, "/srv/data");
}

// config_save() does not create a missing directory; the error names the path and the system's
// reason.
TEST_F(ConfigTest, SaveFailuresAreReported) {
    load("{}");
    EXPECT_EQ(config_save(config_get(), dir.sub("gone/config.json").c_str()),
              "cannot write " + dir.sub("gone/config.json") + ": No such file or directory");
}

// config_set() returns an empty string when it took the value and the reason when it did not; a
// refused value leaves the old one in place.
TEST_F(ConfigTest, SetAndTextFollowTheKeyKinds) {
    load("{}");
    Config c = config_get();
    struct Case {
        const char* key;
        std::string in;
        std::string error;  // "" when taken
        std::string text;   // what config_text gives after
    };
    // The rows share c and run in order, so after a refusal text shows what the last accepted row
    // left: 2147483648 is one above the int maximum and port stays 2147483647. The limit for text
    // counts bytes, with 63 taken and 64 refused.
    const Case cases[] = {
        {"port", "9000", "", "9000"},
        {"port", "2147483647", "", "2147483647"},
        {"port", "2147483648", "too large", "2147483647"},
        {"port", "-1", "a whole number is needed", "2147483647"},
        {"port", "", "a whole number is needed", "2147483647"},
        {"max_recv_speed", "9223372036854775807", "", "9223372036854775807"},
        {"max_recv_speed", "9223372036854775808", "too large", "9223372036854775807"},
        {"bind_iface", std::string(63, 'i'), "", std::string(63, 'i')},
        {"bind_iface", std::string(64, 'i'), "at most 63 bytes", std::string(63, 'i')},
        {"iptv_user", "a\"b\\c", "", "a\"b\\c"},
        {"iptv_user", "two\nlines", "no control characters", "a\"b\\c"},
        {"no_such_key", "x", "unknown setting", ""},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(config_set(c, k.key, k.in), k.error) << k.key << " " << k.in;
        EXPECT_EQ(config_text(c, k.key), k.text) << k.key << " " << k.in;
    }
}

// With no file loaded the first save makes ~/.reelcrate, owner-only, and
// the file there; once saved, the settings in force are the saved ones and
// the next load reads them back.
TEST_F(ConfigTest, ApplyWithoutALoadedFileSavesInTheHomeDirectory) {
    // Only keeps the "no config file found" line out of the test output; the text is not checked
    // here.
    testing::internal::CaptureStderr();
    config_load(nullptr);
    testing::internal::GetCapturedStderr();
    // ASSERT rather than EXPECT, because the save below writes to this path and must not go ahead
    // if the search has found a file outside the test's directory.
    ASSERT_EQ(config_save_path(), dir.sub(".reelcrate/config.json"));
    Config c = config_get();
    copy_field(c.iptv_user, "me");
    std::string error;
    ASSERT_TRUE(save_all(c, error)) << error;
    EXPECT_STREQ(config_get().iptv_user, "me");
    struct stat st;
    ASSERT_EQ(stat(dir.sub(".reelcrate").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(dir.sub(".reelcrate/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(config_hand_written());
    // The same bytes under another name still do not count as hand-written, so the answer cannot
    // depend on the path they were saved to.
    load(read_file(dir.sub(".reelcrate/config.json")), "again.json");
    EXPECT_STREQ(config_get().iptv_user, "me");
    EXPECT_FALSE(config_hand_written());

    // A --config file that is not there yet is where the first save goes:
    // it is the one the next start reads.
    testing::internal::CaptureStderr();
    config_load(dir.sub("named.json").c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(config_save_path(), dir.sub("named.json"));
    ASSERT_TRUE(save_all(c, error)) << error;
    EXPECT_NE(read_file(dir.sub("named.json")).find("\"iptv_user\": \"me\""), std::string::npos);

    // A file that cannot be written leaves the settings in force as they were.
    load("{\"iptv_user\": \"kept\"}  // mine", "gone-dir.json");
    // The trailing comment is nothing a save would write, which marks the file as edited by hand.
    // Taking write permission from the directory is enough to make the save fail, since it has to
    // create a new file beside the target.
    EXPECT_TRUE(config_hand_written());
    ::chmod(dir.path.c_str(), 0500);
    copy_field(c.iptv_user, "lost");
    // The result is kept for later so that the directory gets its permissions back before a check
    // or the skip can end the test; otherwise the files in it could not be removed.
    const bool saved = save_all(c, error);
    ::chmod(dir.path.c_str(), 0700);
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    EXPECT_FALSE(saved);
    // A position of 0 means the error starts with this text; more may follow it.
    EXPECT_EQ(error.find("cannot write " + dir.sub("gone-dir.json") + ": Permission denied"), 0u) << error;
    EXPECT_STREQ(config_get().iptv_user, "kept");
}

// A file changed on disk since this program last read or wrote it is not
// replaced unasked: the save names it, and goes through once it brings the
// token of the file as it is now (the page showed that very file).
TEST_F(ConfigTest, AFileChangedOnDiskIsReplacedOnlyOnceSeen) {
    const std::string path = dir.sub("config.json");
    load(R"({"iptv_user": "mine"})");
    // Builds the change to hand to config_update(). The inner lambda keeps only the pointer, which
    // is enough for string literals.
    auto user = [](const char* name) { return [name](Config& c) { copy_field(c.iptv_user, name); }; };
    std::string error;
    EXPECT_FALSE(config_file().changed);
    // An empty token is accepted here because the file is still as it was loaded.
    ASSERT_EQ(config_update(user("saved"), "", error), ConfigSaved::kSaved) << error;
    struct Case {
        const char* what;
        std::optional<std::string> text;  // what the file holds afterwards; none: removed
        bool changed;
    };
    // The first row's text is read while the table is built, right after the save, so writing it
    // back changes the file's time but not its contents, and that does not count as a change.
    const Case cases[] = {
        {"the same bytes written again", read_file(path), false},
        {"edited", std::string(R"({"iptv_user": "by hand"})"), true},
        {"removed", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the edit, so it is out of date once the file differs.
        const std::string before = config_file().token;
        if (c.text)
            write_file(path, *c.text);
        else
            ::unlink(path.c_str());
        const ConfigFile now = config_file();
        EXPECT_EQ(now.changed, c.changed);
        if (!c.changed) continue;
        // Neither a missing nor an outdated token lets the save through. The file stays as it was
        // found, a removed one is not created again, and the settings in force keep "saved".
        for (const std::string& token : {std::string(), before}) {
            EXPECT_EQ(config_update(user("lost"), token, error), ConfigSaved::kChangedOnDisk);
            EXPECT_EQ(error, path + " was changed on disk since this program read it");
            EXPECT_EQ(file_exists(path), c.text.has_value());
            EXPECT_EQ(read_file(path), c.text.value_or(""));
            EXPECT_STREQ(config_get().iptv_user, "saved");
        }
        // The current token also works for a removed file, which the save then creates. This
        // leaves a file in step with the settings for the next row.
        ASSERT_EQ(config_update(user("saved"), now.token, error), ConfigSaved::kSaved) << error;
        EXPECT_FALSE(config_file().changed);
        EXPECT_NE(read_file(path).find("\"iptv_user\": \"saved\""), std::string::npos);
    }
}

TEST_F(ConfigTest, StateFilePaths) {
    load(R"({"data_dir": "/srv/reel"})");
    char buf[512];
    config_history_path(buf, sizeof buf);
    EXPECT_STREQ(buf, "/srv/reel/history.json");
    config_notif_path(buf, sizeof buf);
    EXPECT_STREQ(buf, "/srv/reel/notifications.json");
    // Twelve bytes hold eleven characters and the terminator, so /srv/reel/notifications.json is
    // cut after its first n rather than written past the end.
    char small[12];
    config_notif_path(small, sizeof small);
    EXPECT_STREQ(small, "/srv/reel/n");
}

}  // namespace
