// Settings saved over and over while pages, the kept catalogue and downloads
// read them: every reader takes one snapshot, so no request may ever carry
// the user name of one save and the password of another. Meant for
// ThreadSanitizer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>

#include "../engine/engine_fixture.h"
#include "catalogue.h"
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

// Runs a handler into a socket pair and reads all it writes.
template <class Handler>
std::string answer_of(Handler handler) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    });
    handler(fds[0]);
    close(fds[0]);
    reader.join();
    close(fds[1]);
    return out;
}

void read_settings_page() { answer_of(handle_settings); }

// A file of its own to save into, loaded as at a start-up.
void load_config_file(const std::string& path) {
    write_file(path, "{}");
    testing::internal::CaptureStderr();
    config_load(path.c_str());
    testing::internal::GetCapturedStderr();
}

TEST_F(EngineTest, SettingsSavedWhilePagesAndJobsReadThem) {
    StreamSpec small;
    small.size = 1024;
    standin.set_default_stream(small);
    // A file of its own to save into; the fixture's settings put back after loading it.
    const Config fixture = config_get();
    load_config_file(dir.sub("config.json"));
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
            const Config& next = accounts[i % 2];
            if (config_update([&](Config& c) { c = next; }, "", error) != ConfigSaved::kSaved) ++failed_saves;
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
                api_get_from(config_get(), "get_series_categories", nullptr, &error);
            }
        });
    }
    threads.emplace_back([&] {
        while (running) read_settings_page();
    });
    // Each save changes the account, so the catalogue drops the other one's
    // lists while transfers of both are on their way.
    std::atomic<int> lists{0};
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (running) {
                const Config c = config_get();
                if (catalogue_list(c, "get_series_categories", "").how != CatHow::kFailed) ++lists;
            }
        });
    }

    for (int j = 0; j < 40; ++j) {
        const std::string id = std::to_string(j) + ".mp4";
        queue_download(config_get(), id.c_str(), (id + ".mp4").c_str(), ("M" + std::to_string(j)).c_str(), id.c_str(), 1,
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
    EXPECT_GT(lists, 0);
    EXPECT_EQ(streams, 40);
    for (const DownloadRecord& r : rows()) EXPECT_EQ(std::string(r.status), "done") << r.id;
    config_put(fixture);
}

// Two saves of different settings at the same moment: each lays only its
// own values over the settings in force, so neither is lost, in force or
// in the file.
TEST_F(EngineTest, TwoSavesAtOnceBothLand) {
    const Config fixture = config_get();
    load_config_file(dir.sub("config.json"));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string user = "user" + std::to_string(round), token = "token" + std::to_string(round);
        std::barrier start(2);
        std::string answers[2];
        std::thread a([&] {
            start.arrive_and_wait();
            const std::string body = R"({"iptv_user":")" + user + "\"}";
            answers[0] = answer_of([&](int fd) { handle_api_settings(fd, body.c_str()); });
        });
        std::thread b([&] {
            start.arrive_and_wait();
            const std::string body = R"({"jellyfin_token":")" + token + "\"}";
            answers[1] = answer_of([&](int fd) { handle_api_settings(fd, body.c_str()); });
        });
        a.join();
        b.join();
        for (const std::string& answer : answers) EXPECT_NE(answer.find("\"ok\":1"), std::string::npos) << answer;
        const Config c = config_get();
        EXPECT_EQ(c.iptv_user, user);
        EXPECT_EQ(c.jellyfin_token, token);
        const std::string file = read_file(dir.sub("config.json"));
        EXPECT_NE(file.find("\"iptv_user\": \"" + user + "\""), std::string::npos);
        EXPECT_NE(file.find("\"jellyfin_token\": \"" + token + "\""), std::string::npos);
    }
    config_put(fixture);
}

}  // namespace
}  // namespace engine_test
