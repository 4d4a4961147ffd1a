// The command line and where the configuration comes from, through the real
// program with an exact environment.
#include <crypt.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace {

const std::string kUsage =
    std::string("Usage: ") + REELCRATE_BIN +
    " [--config PATH] [--dump-config] [--hash-password] [--version] [--help]\n"
    "  --config PATH     load config from PATH\n"
    "  --dump-config     print active config and exit\n"
    "  --hash-password   read a password from stdin, print its hash for\n"
    "                    auth_password_hash and exit\n"
    "  --version         print the version and exit\n"
    "  --help, -h        print this help and exit\n"
    "Config search order:\n"
    "  --config arg \u2192 $REELCRATE_CONFIG \u2192 ~/.reelcrate/config.json\n"
    "  \u2192 /etc/reelcrate/config.json \u2192 built-in defaults\n";

// The first two lines of the dump for a file that sets only the port; file
// empty: no file was loaded.
std::string dump_head(int port, const std::string& file) {
    return (file.empty() ? std::string("reelcrate config: no file loaded, built-in defaults\n")
                         : "reelcrate config: loaded from " + file + "\n") +
           "  port=" + std::to_string(port) + " bind_iface=wg0-mullvad\n";
}

// Help and mistakes print the usage: help with status 0, a mistake (an
// unknown option, a --config without a path) with 2, before anything runs.
TEST(CommandLine, UsageForHelpAndForMistakes) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"--help", "--dump-config"}, 0},
        {{"--dump-config", "-h"}, 0},
        {{"--port", "9999"}, 2},
        {{"--unknown", "-h"}, 2},
        {{"--help", "--bogus"}, 2},
        {{"x"}, 2},
        {{"--config"}, 2},
        {{"--config", "--dump-config"}, 2},
        {{"--config", ""}, 2},
        {{"--dump-config", "--bogus"}, 2},
    };
    for (const Case& c : cases) {
        const RunResult r = run_binary(c.args, {"HOME=" + home.path});
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, kUsage) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
    const RunResult v = run_binary({"--version"}, {"HOME=" + home.path});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "reelcrate 1.0\n");
    EXPECT_EQ(v.err, "");
}

TEST(CommandLine, DumpConfigPrintsTheLoadedSettingsWithoutSecrets) {
    TempDir t;
    const std::string cfg = t.sub("c.json");
    write_file(cfg,
               "{\n  \"port\": 1111,\n  \"bind_iface\": \"eth9\",\n"
               "  \"iptv_api\": \"http://127.0.0.1:9/player_api.php\",\n"
               "  \"iptv_user\": \"u1\",\n  \"iptv_pass\": \"hunter2\",\n"
               "  \"stream_base\": \"http://127.0.0.1:9\",\n"
               "  \"dl_dir_tv\": \"/tv\",\n  \"dl_dir_mov\": \"/mov\",\n"
               "  \"discord_webhook\": \"http://127.0.0.1:9/hook\",\n"
               "  \"jellyfin_url\": \"http://127.0.0.1:9/refresh\",\n"
               "  \"jellyfin_token\": \"tok\",\n"
               "  \"template_dir\": \"/tpl\",\n  \"data_dir\": \"" + t.sub("data") + "\",\n"
               "  \"max_recv_speed\": 12345,\n"
               "  \"auth_password_hash\": \"$y$j9T$SECRETSALT$SECRETHASH\",\n"
               "  \"api_key\": \"SECRETKEY\",\n  \"allowed_hosts\": \"media.example\"\n}\n");
    const RunResult r = run_binary({"--config", cfg, "--dump-config"}, {"HOME=" + t.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "reelcrate config: loaded from " + cfg + "\n"
              "  port=1111 bind_iface=eth9\n"
              "  iptv_api=http://127.0.0.1:9/player_api.php user=u1\n"
              "  stream_base=http://127.0.0.1:9\n"
              "  dl_dir_tv=/tv dl_dir_mov=/mov\n"
              "  template_dir=/tpl data_dir=" + t.sub("data") + "\n"
              "  max_recv_speed=12345 B/s min_free_mb=1024\n"
              "  catalogue_ttl_s=900 max_api_bytes=536870912 cover_cache_mb=256\n"
              "  allowed_origins= allowed_hosts=media.example allow_public_clients=0\n"
              "  login=on api_key=set\n");
    EXPECT_EQ(r.out, "");
    // Nothing but the dump ran: the data directory was not made.
    EXPECT_FALSE(file_exists(t.sub("data")));
}

// The hash printed for the file is one that libcrypt takes the password
// back for; a new salt each time; no password, no hash.
TEST(CommandLine, HashPasswordPrintsAYescryptHashOfTheFirstLine) {
    TempDir home;
    const std::vector<std::string> env{"HOME=" + home.path};
    const RunResult a = run_binary({"--hash-password"}, env, 10000, "correct horse\nsecond line\n");
    const RunResult b = run_binary({"--config", "/nonexistent", "--hash-password"}, env, 10000, "correct horse");
    for (const RunResult* r : {&a, &b}) {
        ASSERT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err.find("correct"), std::string::npos) << r->err;
        ASSERT_EQ(r->out.rfind("$y$", 0), 0u) << r->out;
        ASSERT_EQ(r->out.back(), '\n');
        const std::string hash = r->out.substr(0, r->out.size() - 1);
        EXPECT_EQ(crypt("correct horse", hash.c_str()), hash);
        EXPECT_NE(crypt("correct horsf", hash.c_str()), hash);
    }
    EXPECT_NE(a.out, b.out);
    for (const char* input : {"", "\n", "\r\n"}) {
        const RunResult r = run_binary({"--hash-password"}, env, 10000, input);
        EXPECT_EQ(r.status, 1) << input;
        EXPECT_EQ(r.out, "") << input;
        EXPECT_EQ(r.err, "reelcrate: no password on standard input\n") << input;
    }
}

// A value that spells the name of a later key hides nothing: the program
// reads each key where it stands as a key.
TEST(CommandLine, ValuesThatSpellKeysHideNoKey) {
    TempDir t;
    const std::string cfg = t.sub("c.json");
    write_file(cfg, "{\n  \"bind_iface\": \"port\",\n  \"iptv_user\": \"data_dir\",\n  \"iptv_pass\": \"dl_dir_tv\",\n"
                    "  \"dl_dir_tv\": \"/tv\",\n  \"data_dir\": \"/data\",\n  \"port\": 1234\n}\n");
    const RunResult r = run_binary({"--config", cfg, "--dump-config"}, {"HOME=" + t.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "reelcrate config: loaded from " + cfg + "\n"
              "  port=1234 bind_iface=port\n"
              "  iptv_api=http://provider.example/player_api.php user=data_dir\n"
              "  stream_base=\n"
              "  dl_dir_tv=/tv dl_dir_mov=/mnt/media/Movies\n"
              "  template_dir=/usr/local/share/reelcrate data_dir=/data\n"
              "  max_recv_speed=20971520 B/s min_free_mb=1024\n"
              "  catalogue_ttl_s=900 max_api_bytes=536870912 cover_cache_mb=256\n"
              "  allowed_origins= allowed_hosts= allow_public_clients=0\n"
              "  login=off api_key=none\n");
}

// Three candidate files that differ in their port: A given with --config, B
// named by REELCRATE_CONFIG, C in the home directory.
TEST(CommandLine, ConfigurationSearchOrder) {
    TempDir t;
    const std::string a = t.sub("a.json"), b = t.sub("b.json"), empty = t.sub("empty.json");
    const std::string home = t.sub("home"), missing = t.sub("missing.json");
    write_file(a, "{\"port\": 1111}");
    write_file(b, "{\"port\": 2222}");
    write_file(empty, "");
    write_file(home + "/.reelcrate/config.json", "{\"port\": 3333}");
    const std::string warn_missing = "reelcrate: warning: cannot read config '" + missing + "', using defaults\n";

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string rc;  // REELCRATE_CONFIG; "-" leaves it unset
        std::string message;
        int port;
        std::string file;  // the one loaded; "" for none
    };
    const Case cases[] = {
        {"--config wins", {"--config", a, "--dump-config"}, b, "", 1111, a},
        {"a later --config replaces", {"--config", b, "--config", a, "--dump-config"}, "-", "", 1111, a},
        {"missing --config file: no fallback", {"--config", missing, "--dump-config"}, b, warn_missing, 8787, ""},
        {"--config after --dump-config counts too", {"--dump-config", "--config", a}, b, "", 1111, a},
        {"environment before home", {"--dump-config"}, b, "", 2222, b},
        {"unreadable environment file: home, silently", {"--dump-config"}, missing, "", 3333,
         home + "/.reelcrate/config.json"},
        {"empty environment variable: home", {"--dump-config"}, "", "", 3333, home + "/.reelcrate/config.json"},
        {"unset environment variable: home", {"--dump-config"}, "-", "", 3333, home + "/.reelcrate/config.json"},
        {"an empty file ends the search", {"--dump-config"}, empty, "", 8787, empty},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env{"HOME=" + home};
        if (c.rc != "-") env.push_back("REELCRATE_CONFIG=" + c.rc);
        const RunResult r = run_binary(c.args, env);
        EXPECT_EQ(r.status, 0) << c.what;
        const std::string want = c.message + dump_head(c.port, c.file);
        EXPECT_EQ(r.err.substr(0, want.size()), want)
            << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("Usage"), std::string::npos) << c.what;
    }
}

TEST(CommandLine, NoConfigFileAnywhere) {
    if (file_exists("/etc/reelcrate/config.json")) GTEST_SKIP() << "this machine has a system-wide configuration";
    TempDir home;
    const RunResult r = run_binary({"--dump-config"}, {"HOME=" + home.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, 200).find("reelcrate: no config file found, using built-in defaults\n" +
                                        dump_head(8787, "")),
              0u)
        << r.err;
}

// Start-up goes on with the file of the environment all the way to the
// listener, which here finds its port taken and says which.
TEST(CommandLine, ATakenPortEndsStartUpNamingThePort) {
    TempDir tpl;
    write_file(tpl.sub("header.html"), "<h>");
    write_file(tpl.sub("footer.html"), "</h>");
    write_file(tpl.sub("iptv.css"), "");
    App holder({{"template_dir", tpl.path}});
    ASSERT_TRUE(holder.start()) << holder.stderr_text();

    TempDir t;
    const std::string data = t.sub("data");
    write_file(t.sub("c.json"), "{\"port\": " + std::to_string(holder.port) + ", \"template_dir\": \"" + tpl.path +
                                    "\", \"data_dir\": \"" + data + "\", \"dl_dir_tv\": \"" + t.sub("TV") +
                                    "\", \"dl_dir_mov\": \"" + t.sub("Movies") + "\"}");
    const RunResult r =
        run_binary({}, {"HOME=" + t.path, "REELCRATE_CONFIG=" + t.sub("c.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("reelcrate: templates loaded (header=3 footer=4 css=0 bytes)\n"), std::string::npos) << r.err;
    const std::string bind_error =
        "reelcrate: cannot listen on port " + std::to_string(holder.port) + ": Address already in use\n";
    ASSERT_GE(r.err.size(), bind_error.size());
    EXPECT_EQ(r.err.substr(r.err.size() - bind_error.size()), bind_error) << r.err;
    // The data directory is made before the listener is tried.
    EXPECT_TRUE(file_exists(data));
    // The program that holds the port is still serving.
    EXPECT_EQ(http_get(holder.port, "/iptv.css").status, 200);
}

// A second copy started by mistake on the same settings ends at the taken
// port before its start-up sweeps: the running one's files stay, a partial
// file that no row names and a save's temporary included.
TEST(CommandLine, ASecondCopyOnATakenPortLeavesTheRunningOnesFiles) {
    App holder;
    ASSERT_TRUE(holder.start()) << holder.stderr_text();
    const std::string part = holder.mov_dir + "/Stray/Stray.mp4.part";
    std::filesystem::create_directories(holder.mov_dir + "/Stray");
    write_file(part, "bytes");
    const std::string temporary = holder.data_dir + "/.history.json.tmp-abcdef";
    write_file(temporary, "[");
    const RunResult r = run_binary({"--config", holder.config_path}, {"HOME=" + holder.data_dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot listen on port " + std::to_string(holder.port)), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(part));
    EXPECT_TRUE(file_exists(temporary));
}

}  // namespace
