// The settings page and its endpoints through the real program: saving into
// the loaded file, refusals that write nothing, write-only secrets, changes
// that reach the next page without a restart, the connection tests against
// the stand-in, and the first-run and failure texts on the other pages.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "harness.h"
#include "standin.h"

namespace {

using nlohmann::json;

json post_json(const App& app, const std::string& path, const json& body, int want_status = 200) {
    const HttpResult r = http_post(app.port, path, body.dump());
    EXPECT_EQ(r.status, want_status) << path << " " << body.dump() << "\n" << r.body;
    return json::parse(r.body, nullptr, false);
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Settings, SaveRewritesTheLoadedFileAndAppliesWithoutARestart) {
    StandinProvider sp;
    App app({{"iptv_user", "old"}, {"iptv_pass", "old-secret"}, {"discord_webhook", "http://127.0.0.1:9/hook"}});
    ASSERT_TRUE(app.start()) << app.stderr_text();

    // The harness's file is not in the saved layout: the page says a save rewrites it.
    std::string page = http_get(app.port, "/settings").body;
    EXPECT_NE(page.find("id=hand-written"), std::string::npos);
    for (const char* secret : {"old-secret", "127.0.0.1:9/hook"}) EXPECT_EQ(page.find(secret), std::string::npos);
    for (const char* group : {"provider", "libraries", "network", "notifications", "advanced"})
        EXPECT_NE(page.find(std::string("<fieldset class=group id='") + group + "'>"), std::string::npos) << group;

    // Held until the program is started on it: a port let go at once could be
    // handed to another test's program meanwhile.
    std::optional<ClosedPort> held_port(std::in_place);
    const int new_port = held_port->port();
    const json ok = post_json(app, "/api/settings",
                              {{"iptv_api", sp.api_url()},
                               {"iptv_user", "new"},
                               {"iptv_pass", "p\"ss\\word"},
                               {"discord_webhook", ""},
                               {"port", new_port},
                               {"max_recv_speed", "1000"}});
    EXPECT_EQ(ok["ok"], 1);
    EXPECT_EQ(ok["restart_needed"], json::array({"port"}));
    EXPECT_EQ(ok["saved_to"], app.config_path);

    const std::string file = read_file(app.config_path);
    EXPECT_EQ(mode_of(app.config_path), 0600u);
    EXPECT_NE(file.find("\n  \"iptv_user\": \"new\",\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n  \"iptv_pass\": \"p\\\"ss\\\\word\",\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n  \"discord_webhook\": \"\",\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n  \"port\": " + std::to_string(new_port) + ",\n"), std::string::npos) << file;

    // The next page asks the new provider with the new account, on the old port.
    EXPECT_EQ(http_get(app.port, "/series").status, 200);
    const auto calls = sp.requests_to("/player_api.php");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].query.find("username=new&password=p%22ss%5Cword&"), std::string::npos) << calls[0].query;

    page = http_get(app.port, "/settings").body;
    EXPECT_EQ(page.find("id=hand-written"), std::string::npos);
    EXPECT_EQ(page.find("ss\\word"), std::string::npos);
    EXPECT_NE(page.find("<span class=secret-state id='state-iptv_pass'>set</span>"), std::string::npos);
    EXPECT_NE(page.find("<span class=secret-state id='state-discord_webhook'>not set</span>"), std::string::npos);

    // A restart waits against the port of start-up, whichever save set it, until it is saved back.
    const std::string pending = "<p class=warn id='pending-port'>Saved, not yet in force: the program runs with " +
                                std::to_string(app.port) + " until it is started again.</p>";
    EXPECT_NE(page.find(pending), std::string::npos);
    EXPECT_EQ(post_json(app, "/api/settings", {{"iptv_user", "new"}})["restart_needed"], json::array({"port"}));
    EXPECT_EQ(post_json(app, "/api/settings", {{"port", app.port}})["restart_needed"], json::array());
    EXPECT_EQ(http_get(app.port, "/settings").body.find("id='pending-port'"), std::string::npos);
    EXPECT_EQ(post_json(app, "/api/settings", {{"port", new_port}})["restart_needed"], json::array({"port"}));

    // What was saved is what the next start reads.
    app.port = new_port;
    held_port.reset();
    ASSERT_TRUE(app.start()) << app.stderr_text();
    EXPECT_NE(http_get(app.port, "/settings").body.find("value='1000'"), std::string::npos);
}

// The kept catalogue belongs to one account: once the address or the user
// changes, no page shows the other one's lists. The catalogue's own settings
// apply from the next page, without a restart.
TEST(Settings, KeptCatalogueFollowsTheAccountAndItsSettings) {
    StandinProvider a, b;
    a.set_answer("get_series_categories", R"([{"category_id":"1","category_name":"From A"}])");
    b.set_answer("get_series_categories", R"([{"category_id":"1","category_name":"From B"}])");
    App app({{"iptv_api", a.api_url()}, {"iptv_user", "me"}, {"iptv_pass", "p"}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    const auto shows = [&](const char* name) {
        return http_get(app.port, "/series").body.find(std::string(">") + name + "</span>") != std::string::npos;
    };
    EXPECT_TRUE(shows("From A"));
    EXPECT_TRUE(shows("From A"));
    EXPECT_EQ(a.requests_to("/player_api.php").size(), 1u) << "the second view was served from the kept list";

    post_json(app, "/api/settings", {{"iptv_api", b.api_url()}});
    EXPECT_TRUE(shows("From B"));
    post_json(app, "/api/settings", {{"iptv_user", "you"}});
    EXPECT_TRUE(shows("From B"));
    const auto asked_b = b.requests_to("/player_api.php");
    ASSERT_EQ(asked_b.size(), 2u) << "another user at the same address is asked afresh";
    EXPECT_NE(asked_b[1].query.find("username=you&"), std::string::npos) << asked_b[1].query;
    // Back at the first address, its list was dropped when the other account asked.
    post_json(app, "/api/settings", {{"iptv_api", a.api_url()}, {"iptv_user", "me"}});
    EXPECT_TRUE(shows("From A"));
    EXPECT_EQ(a.requests_to("/player_api.php").size(), 2u);

    const json ok = post_json(app, "/api/settings", {{"catalogue_ttl_s", 0}, {"max_api_bytes", 20}, {"cover_cache_mb", 0}});
    EXPECT_EQ(ok["restart_needed"], json::array());
    const std::string cut = http_get(app.port, "/series").body;
    EXPECT_NE(cut.find("The provider's answer was too large (over 20 bytes"), std::string::npos) << cut;
    http_get(app.port, "/series");
    EXPECT_EQ(a.requests_to("/player_api.php").size(), 4u) << "with catalogue_ttl_s 0 every page asks";

    const std::string page = http_get(app.port, "/settings").body;
    for (const char* key : {"catalogue_ttl_s", "max_api_bytes", "cover_cache_mb"}) {
        const size_t at = page.find(std::string("<div class=field id='f-") + key + "'>");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_EQ(page.substr(at, page.find("</label>", at) - at + 40).find("restart needed"), std::string::npos)
            << key;
    }
}

TEST(Settings, ARefusedSaveWritesNothingAndNamesEachField) {
    App app;
    ASSERT_TRUE(app.start()) << app.stderr_text();
    const std::string before = read_file(app.config_path);
    const std::string missing = app.dir.sub("not-yet/TV"), asked = app.dir.sub("asked/Movies");
    // The directory asked to be made is made only once the rest passes.
    const json refused = post_json(app, "/api/settings",
                                   {{"iptv_user", "fine"},
                                    {"port", 0},
                                    {"iptv_api", "ftp://host/player_api.php"},
                                    {"dl_dir_tv", missing},
                                    {"dl_dir_mov", asked},
                                    {"create_dirs", {"dl_dir_mov"}},
                                    {"bind_iface", "nosuch0"},
                                    {"no_such_key", "x"}},
                                   400);
    EXPECT_EQ(refused["errors"],
              json({{"port", "must be a port number from 1 to 65535"},
                    {"iptv_api", "must start with http:// or https://"},
                    {"dl_dir_tv", "does not exist"},
                    {"bind_iface", "this machine has no interface nosuch0"},
                    {"no_such_key", "unknown setting"}}));
    EXPECT_EQ(refused["can_create"], json::array({"dl_dir_tv"}));
    EXPECT_EQ(read_file(app.config_path), before);
    EXPECT_FALSE(file_exists(missing));
    EXPECT_FALSE(file_exists(app.dir.sub("asked")));

    // Asked to, the save makes the missing library directory.
    const json made = post_json(app, "/api/settings", {{"dl_dir_tv", missing}, {"create_dirs", {"dl_dir_tv"}}});
    EXPECT_EQ(made["ok"], 1);
    EXPECT_TRUE(file_exists(missing));
    EXPECT_NE(read_file(app.config_path).find("\"dl_dir_tv\": \"" + missing + "\""), std::string::npos);

    EXPECT_EQ(post_json(app, "/api/settings", json::array(), 400)["errors"]["request"],
              "the body must be a JSON object of settings");
}

// Only the hash reaches the file; the password checks against it.
TEST(Settings, LoginPasswordIsStoredAsItsHash) {
    App app;
    ASSERT_TRUE(app.start()) << app.stderr_text();
    EXPECT_EQ(post_json(app, "/api/settings", {{"auth_password_hash", "short"}}, 400)["errors"]["auth_password_hash"],
              "must have at least 8 characters");
    EXPECT_EQ(post_json(app, "/api/settings", {{"auth_password_hash", "correct horse"}})["ok"], 1);
    const std::string file = read_file(app.config_path);
    EXPECT_EQ(file.find("correct horse"), std::string::npos);
    const size_t at = file.find("\"auth_password_hash\": \"$");
    ASSERT_NE(at, std::string::npos) << file;
    const size_t from = file.find('$', at);
    const std::string hash = file.substr(from, file.find('"', from) - from);
    crypt_data data{};
    EXPECT_EQ(std::string(crypt_r("correct horse", hash.c_str(), &data)), hash);
}

TEST(Settings, InterfacesAreListedAndOfferedWithTheNormalRoute) {
    App app(Settings{{"bind_iface", "gone0"}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    const json list = json::parse(http_get(app.port, "/api/interfaces").body);
    EXPECT_NE(std::find(list.begin(), list.end(), json({{"name", "lo"}, {"up", true}})), list.end()) << list;
    const std::string page = http_get(app.port, "/settings").body;
    EXPECT_NE(page.find("<option value=''>none (normal route)</option>"), std::string::npos);
    EXPECT_NE(page.find("<option value='lo'>lo (up)</option>"), std::string::npos);
    EXPECT_NE(page.find("<option selected value='gone0'>gone0 (not on this machine)</option>"), std::string::npos);

    const std::string downloads = http_get(app.port, "/downloads").body;
    EXPECT_NE(downloads.find("id=iface-warning"), std::string::npos);
    EXPECT_NE(downloads.find("<a href='settings#f-bind_iface'>"), std::string::npos);
    // Whatever libcurl binds to is no missing interface: a name, its "if!" form, an address here.
    for (const char* bound : {"lo", "if!lo", "127.0.0.1"}) {
        post_json(app, "/api/settings", {{"bind_iface", bound}});
        EXPECT_EQ(http_get(app.port, "/downloads").body.find("id=iface-warning"), std::string::npos) << bound;
    }
    EXPECT_NE(http_get(app.port, "/settings").body.find("<option selected value='127.0.0.1'>127.0.0.1</option>"),
              std::string::npos);
}

// A file changed by hand while the program runs is not overwritten unasked:
// the page warns, a save that did not see the warning is refused, and one
// that brings the page's token replaces the file.
TEST(Settings, AFileEditedWhileRunningIsReplacedOnlyOnceThePageWarned) {
    App app(Settings{{"iptv_user", "me"}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    EXPECT_EQ(post_json(app, "/api/settings", {{"iptv_user", "saved"}})["ok"], 1);
    const std::string by_hand = "{\"iptv_user\": \"by hand\"}\n";
    write_file(app.config_path, by_hand);

    // Refused before the library directory it asks for is made.
    const std::string wanted = app.dir.sub("new/Movies");
    const json refused =
        post_json(app, "/api/settings", {{"iptv_user", "lost"}, {"dl_dir_mov", wanted}, {"create_dirs", {"dl_dir_mov"}}}, 409);
    EXPECT_EQ(refused["errors"]["file"], app.config_path + " was changed on disk since this program read it");
    EXPECT_EQ(read_file(app.config_path), by_hand);
    EXPECT_FALSE(file_exists(wanted));
    const std::string page = http_get(app.port, "/settings").body;
    EXPECT_NE(page.find("<p class=warn id=file-changed role=note>"), std::string::npos);
    const std::string token = refused["file_token"];
    EXPECT_NE(page.find("<form id=settings-form novalidate data-file-token='" + token + "'>"), std::string::npos);

    EXPECT_EQ(post_json(app, "/api/settings", {{"iptv_user", "kept"}, {"file_token", token}})["ok"], 1);
    EXPECT_NE(read_file(app.config_path).find("\"iptv_user\": \"kept\""), std::string::npos);
    EXPECT_EQ(http_get(app.port, "/settings").body.find("id=file-changed"), std::string::npos);
}

// The tests use the form's values over the saved ones and never save them;
// the saved password goes only to the saved provider.
TEST(Settings, ConnectionTests) {
    StandinProvider sp, other, odd;
    sp.set_account("me", "right");
    App app({{"iptv_api", sp.api_url()}, {"iptv_user", "me"}, {"iptv_pass", "right"}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    const std::string saved = read_file(app.config_path);
    const ClosedPort refusing;
    const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port());

    struct Case {
        const char* what;
        const char* probe;
        json form;
        int ok;
        std::string text;  // the start of the result
    };
    const Case cases[] = {
        {"saved account", "provider", json::object(), 1,
         "account Active, expires 2026-01-01, 3 series categories, 2 movie categories"},
        {"wrong password on the form", "provider", {{"iptv_pass", "wrong"}}, 0,
         "the provider refused the account (wrong user name or password)"},
        {"no provider there", "provider", {{"iptv_api", closed + "/player_api.php"}, {"iptv_pass", "right"}}, 0,
         "Failed to connect to 127.0.0.1"},
        {"another server, without the password", "provider", {{"iptv_api", other.api_url()}}, 0,
         "cannot test: the saved password is only sent to the saved address; type it again to test another server"},
        {"the saved server under another path", "provider", {{"iptv_api", sp.base_url() + "/nothing"}}, 0, "HTTP 404"},
        {"a provider of another scheme", "provider", {{"iptv_api", "gopher://127.0.0.1:70/"}, {"iptv_pass", "x"}}, 0,
         "cannot test: Player API URL: must start with http:// or https://"},
        {"stream base", "stream", {{"stream_base", sp.base_url()}}, 1, "reachable (HTTP 404)"},
        {"stream base through an address of this machine", "stream",
         {{"stream_base", sp.base_url()}, {"bind_iface", "127.0.0.1"}}, 1, "reachable through 127.0.0.1 (HTTP 404)"},
        {"stream base through a missing interface", "stream", {{"stream_base", sp.base_url()}, {"bind_iface", "nosuch0"}},
         0, "this machine has no interface nosuch0, which downloads are bound to"},
        {"stream base with a path", "stream", {{"stream_base", sp.base_url() + "/live"}}, 0,
         "cannot test: Stream base: must be scheme://host[:port] alone, with nothing after it"},
        {"unset stream base", "stream", json::object(), 0, "the stream base is not set"},
        {"webhook", "webhook", {{"discord_webhook", sp.webhook_url()}}, 1, "HTTP 204 (accepted)"},
        {"webhook of another scheme", "webhook", {{"discord_webhook", "dict://127.0.0.1:2628/d"}}, 0,
         "cannot test: Chat webhook URL: must start with http:// or https://"},
        {"media server", "media", {{"jellyfin_url", sp.jellyfin_url()}}, 1, "HTTP 204 (accepted)"},
        {"no media server there", "media", {{"jellyfin_url", closed + "/Library/Refresh"}}, 0, "Failed to connect"},
        {"media server as a file", "media", {{"jellyfin_url", "file:///etc/passwd"}}, 0,
         "cannot test: Media-server rescan URL: must start with http:// or https://"},
    };
    for (const Case& c : cases) {
        const json r = post_json(app, std::string("/api/settings/test/") + c.probe, c.form);
        EXPECT_EQ(r["ok"], c.ok) << c.what << ": " << r;
        EXPECT_EQ(r["text"].get<std::string>().substr(0, c.text.size()), c.text) << c.what << ": " << r;
    }
    EXPECT_TRUE(other.requests().empty());

    // An expiry date that no calendar here can show is no expiry, not a
    // fault; so is one nested deeper than a stack could write out.
    struct Expiry {
        std::string exp_date;  // as the provider's JSON has it
        const char* want;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const Expiry& x : {Expiry{"\"99999999999999999999\"", "no expiry"}, Expiry{"\"9223372036854775807\"", "no expiry"},
                            Expiry{"4102444800", "expires 2100-01-01"}, Expiry{deep, "no expiry"}}) {
        odd.set_answer("", std::string(R"({"user_info":{"auth":1,"status":"Active","exp_date":)") + x.exp_date + "}}");
        EXPECT_EQ(post_json(app, "/api/settings/test/provider", {{"iptv_api", odd.api_url()}, {"iptv_pass", "any"}})["text"],
                  std::string("account Active, ") + x.want + ", 3 series categories, 2 movie categories")
            << x.exp_date.substr(0, 40);
    }
    const auto hooks = sp.requests_to("/webhook");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_NE(hooks[0].body.find("reelcrate test message"), std::string::npos);
    EXPECT_EQ(sp.requests_to("/Library/Refresh").size(), 1u);

    sp.set_webhook_reply(500, "no");
    EXPECT_EQ(post_json(app, "/api/settings/test/webhook", {{"discord_webhook", sp.webhook_url()}})["text"],
              "HTTP 500 (refused)");
    EXPECT_EQ(read_file(app.config_path), saved);
}

TEST(Settings, FirstRunCardAndProviderFailuresOnThePages) {
    App first;
    ASSERT_TRUE(first.start()) << first.stderr_text();
    // The start page's account panel is told there is nothing to ask yet.
    EXPECT_EQ(http_get(first.port, "/api/account").body, R"({"configured":false})");
    for (const char* target : {"/", "/series", "/movies/cat?id=1", "/search", "/search?q=x", "/series/show?id=1"}) {
        const std::string page = http_get(first.port, target).body;
        EXPECT_NE(page.find("<h2 id=setup-h>Set up your provider</h2>"), std::string::npos) << target;
        EXPECT_NE(page.find("href='settings#provider'"), std::string::npos) << target;
    }

    StandinProvider sp;
    sp.set_account("me", "right");
    // Held for the whole test: a port only looked up free could be the one
    // the program itself is then started on, which answers 404.
    const ClosedPort refusing;
    const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/player_api.php";
    App app({{"iptv_api", closed}, {"iptv_user", "me"}, {"iptv_pass", "wrong"}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    for (const char* target : {"/series", "/search?q=x&type=movies", "/series/show?id=1"}) {
        const std::string page = http_get(app.port, target).body;
        EXPECT_NE(page.find("<h2>The provider did not answer</h2><p>Failed to connect to 127.0.0.1 port"),
                  std::string::npos)
            << target << page.substr(page.find("<main"));
        EXPECT_NE(page.find("Test the provider connection"), std::string::npos) << target;
        EXPECT_EQ(page.find("0 results"), std::string::npos) << target;
    }
    post_json(app, "/api/settings", {{"iptv_api", sp.api_url()}});
    EXPECT_NE(http_get(app.port, "/movies").body.find("<h2>The provider did not answer</h2><p>HTTP 401</p>"),
              std::string::npos);
}

}  // namespace
