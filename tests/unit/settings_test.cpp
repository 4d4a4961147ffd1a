/*
 * Checks the settings rules by feeding setting_check one value at a time and comparing its
 * verdict, an empty string for acceptance or the exact message for refusal. Each row looks its key
 * up through setting_info first, so description and rule are tried together. A temporary directory
 * supplies a real directory, a plain file and missing paths. The interface rows also need a
 * machine with an interface called lo that holds 127.0.0.1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config.h"
#include "harness.h"
#include "settings.h"

namespace {

TEST(SettingsInfo, EveryKeyOfTheTableIsDescribed) {
    // Comparing with an empty list, rather than testing a count, makes a failure print the keys
    // that lack a description.
    EXPECT_EQ(settings_undescribed(), std::vector<std::string>{});
}

TEST(SettingsCheck, Rules) {
    TempDir t;
    // A plain file serves twice: as a path that exists but is no directory, and further down as a
    // parent under which no directory can be made.
    write_file(t.sub("file"), "x");
    struct Case {
        const char* key;
        std::string value;
        std::string want;  // "" passes
    };
    const Case cases[] = {
        {"port", "1", ""},
        {"port", "65535", ""},
        {"port", "0", "must be a port number from 1 to 65535"},
        {"port", "65536", "must be a port number from 1 to 65535"},
        {"port", "80a", "must be a port number from 1 to 65535"},
        {"port", "", "must be a port number from 1 to 65535"},
        {"iptv_api", "http://provider.example/player_api.php", ""},
        {"iptv_api", "https://user@[::1]:8443/p", ""},
        {"iptv_api", "http://10.0.0.2:8080", ""},
        {"iptv_api", "", "needed: an http:// or https:// address"},
        {"iptv_api", "provider.example/player_api.php", "must start with http:// or https://"},
        {"iptv_api", "http:///player_api.php", "needs a host"},
        {"iptv_api", "http://", "needs a host"},
        {"iptv_api", "http://a b/", "must not contain blanks"},
        {"iptv_api", "http://host:/", "has an empty port"},
        {"iptv_api", "http://host:99999/", "has a port outside 1-65535"},
        {"iptv_api", "http://ho$t/", "has a host with characters a host cannot hold"},
        {"iptv_api", "http://[::1/", "has an unclosed [ in its host"},
        {"iptv_api", "http://[]/p", "has a bracketed host that is no IPv6 address"},
        {"iptv_api", "http://[::1]:/p", "has an empty port"},
        {"iptv_api", "http://h/player_api.php?x=1", "must not hold a query or fragment (? or #): the account is added as the query"},
        {"iptv_api", "http://h/player_api.php#top", "must not hold a query or fragment (? or #): the account is added as the query"},
        {"stream_base", "", ""},
        {"stream_base", "http://10.0.0.2:8080", ""},
        {"stream_base", "https://[::1]", ""},
        {"stream_base", "http://h:8080/", "must be scheme://host[:port] alone, with nothing after it"},
        {"stream_base", "http://h/live", "must be scheme://host[:port] alone, with nothing after it"},
        {"stream_base", "http://h?x", "must be scheme://host[:port] alone, with nothing after it"},
        {"jellyfin_url", "http://h:8096/Library/Refresh?api_key=k", ""},
        {"discord_webhook", "ftp://x", "must start with http:// or https://"},
        {"max_recv_speed", "0", ""},
        {"max_recv_speed", "-1", "must be a whole number from 0 to 9223372036854775807"},
        {"max_recv_speed", "99999999999999999999", "must be a whole number from 0 to 9223372036854775807"},
        {"catalogue_ttl_s", "0", ""},
        {"catalogue_ttl_s", "604800", ""},
        {"catalogue_ttl_s", "604801", "must be a whole number from 0 to 604800"},
        {"max_api_bytes", "0", ""},
        {"max_api_bytes", "17179869185", "must be a whole number from 0 to 17179869184"},
        {"cover_cache_mb", "1048577", "must be a whole number from 0 to 1048576"},
        {"dl_dir_tv", t.path, ""},
        {"dl_dir_tv", "relative/TV", "must be an absolute path (starting with /)"},
        {"dl_dir_tv", t.sub("missing"), "does not exist"},
        {"dl_dir_tv", t.sub("file"), "is not a directory"},
        {"data_dir", t.sub("missing"), "does not exist"},
        {"bind_iface", "", ""},
        {"bind_iface", "lo", ""},
        {"bind_iface", "nosuch0", "this machine has no interface nosuch0"},
        {"bind_iface", "if!lo", ""},
        {"bind_iface", "if!nosuch0", "this machine has no interface nosuch0"},
        {"bind_iface", "127.0.0.1", ""},
        {"bind_iface", "192.0.2.1", "this machine has no address 192.0.2.1"},
        {"bind_iface", "host!127.0.0.1", ""},
        {"auth_password_hash", "", ""},
        {"auth_password_hash", "seven77", "must have at least 8 characters"},
        {"auth_password_hash", "eight888", ""},
    };
    // With false as the third argument a missing directory is reported and not made. EXPECT lets
    // the remaining rows run after a mismatch, and the streamed key and value tell which row
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(setting_check(setting_info(c.key), c.value, false), c.want) << c.key << " = " << c.value;

    // Created on request, parents included; still refused where nothing can be made.
    EXPECT_EQ(setting_check(setting_info("dl_dir_mov"), t.sub("a/b/Movies"), true), "");
    // An empty verdict alone would not show that the directory was made, so the disk is asked as
    // well.
    struct stat st;
    EXPECT_EQ(stat(t.sub("a/b/Movies").c_str(), &st), 0);
    // The end of the expected message is the system's own text for ENOTDIR, so it depends on the C
    // library's wording.
    EXPECT_EQ(setting_check(setting_info("dl_dir_mov"), t.sub("file/Movies"), true),
              "cannot be checked: Not a directory");
}

// An unknown key still yields a usable record: its own name serves as the label, and it is not
// marked secret.
TEST(SettingsInfo, AKeyNobodyDescribedIsShownUnderAdvanced) {
    const SettingInfo i = setting_info("brand_new_key");
    EXPECT_EQ(i.group, SettingGroup::kAdvanced);
    EXPECT_STREQ(i.label, "brand_new_key");
    EXPECT_FALSE(i.secret);
}

}  // namespace
