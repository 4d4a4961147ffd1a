// Settings saved over and over while pages and downloads read them: every
// reader takes one snapshot, so no request may ever carry the user name of
// one save and the password of another. Meant for ThreadSanitizer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "../engine/engine_fixture.h"
#include "iptv_api.h"
#include "settings.h"

namespace engine_test {
namespace {

// The account of a request: username and password from a player-API query,
// or the two path parts after /movie/ of a stream request.
std::pair<std::string, std::string> account_of(const RecordedRequest& r) {
    if (r.path == "/player_api.php") {
        auto value = [&](const std::string& key) {
            const size_t at = r.query.find(key + "=");
            if (at == std::string::npos) return std::string("?");
            const size_t from = at + key.size() + 1;
            return r.query.substr(from, r.query.find('&', from) - from);
        };
        return {value("username"), value("password")};
    }
    const size_t user = r.path.find("/movie/") + 7;
    const size_t pass = r.path.find('/', user) + 1;
    return {r.path.substr(user, pass - 1 - user), r.path.substr(pass, r.path.find('/', pass) - pass)};
}

// Renders the settings page into a socket pair and reads it all.
void read_settings_page() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread reader([&] {
        char buf[65536];
        while (read(fds[1], buf, sizeof buf) > 0) {
        }
    });
    handle_settings(fds[0]);
    close(fds[0]);
    reader.join();
    close(fds[1]);
}

TEST_F(EngineTest, SettingsSavedWhilePagesAndJobsReadThem) {
    StreamSpec small;
    small.size = 1024;
    standin.set_default_stream(small);
    // A file of its own to save into; the fixture's settings put back after loading it.
    const Config fixture = config_get();
    write_file(dir.sub("config.json"), "{}");
    testing::internal::CaptureStderr();
    config_load(dir.sub("config.json").c_str());
    testing::internal::GetCapturedStderr();
    Config accounts[2] = {fixture, fixture};
    copy_field(accounts[0].iptv_user, "alice");
    copy_field(accounts[0].iptv_pass, "alice");
    copy_field(accounts[1].iptv_user, "bob");
    copy_field(accounts[1].iptv_pass, "bob");
    copy_field(accounts[0].iptv_api, standin.api_url());
    copy_field(accounts[1].iptv_api, standin.api_url());
    config_put(accounts[0]);

    std::atomic<bool> running{true};
    std::atomic<int> saves{0}, torn{0}, failed_saves{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; running; ++i) {
            std::string error;
            if (!config_apply(accounts[i % 2], error)) ++failed_saves;
            ++saves;
            sleep_ms(1);
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (running) {
                const Config c = config_get();
                if (std::string(c.iptv_user) != c.iptv_pass) ++torn;
                std::string error;
                api_get("get_series_categories", nullptr, &error);
            }
        });
    }
    threads.emplace_back([&] {
        while (running) read_settings_page();
    });

    for (int j = 0; j < 40; ++j) {
        const std::string id = std::to_string(j) + ".mp4";
        queue_download(id.c_str(), (id + ".mp4").c_str(), (mov + "/M" + std::to_string(j)).c_str(), id.c_str(), 1,
                       nullptr);
        sleep_ms(2);
    }
    ASSERT_TRUE(drain());
    running = false;
    for (std::thread& t : threads) t.join();

    EXPECT_GT(saves, 10);
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(torn, 0);
    int pages = 0, streams = 0;
    for (const RecordedRequest& r : standin.requests()) {
        if (r.path != "/player_api.php" && r.path.rfind("/movie/", 0) != 0) continue;
        (r.path == "/player_api.php" ? pages : streams)++;
        const auto [user, pass] = account_of(r);
        EXPECT_TRUE(user == pass && (user == "alice" || user == "bob")) << r.path << "?" << r.query;
    }
    EXPECT_GT(pages, 0);
    EXPECT_EQ(streams, 40);
    for (const DownloadRecord& r : rows()) EXPECT_EQ(std::string(r.status), "done") << r.id;
    config_put(fixture);
}

}  // namespace
}  // namespace engine_test
