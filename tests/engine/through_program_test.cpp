// The download engine through the real program: a download from request to
// announcement, and what a start-up after a kill makes of the state it finds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "standin.h"

namespace {

using nlohmann::json;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

struct Served {
    explicit Served(Settings extra = {}) : app(with_provider(std::move(extra))) {}
    Settings with_provider(Settings extra) {
        Settings s = {{"stream_base", standin.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"},
                      {"discord_webhook", standin.webhook_url()}};
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    }
    json downloads() { return json::parse(http_get(app.port, "/api/downloads").body, nullptr, false); }

    StandinProvider standin;
    App app;
};

TEST(EngineBinary, MovieIsDownloadedAndAnnounced) {
    Served s;
    ASSERT_TRUE(s.app.start());
    EXPECT_EQ(http_post(s.app.port, "/api/download_movie", R"({"id":"31","title":"Night \"Film\"","ext":"mkv"})").body,
              R"({"queued":1})");
    ASSERT_TRUE(s.app.wait_downloads([](const std::string& b) { return contains(b, "\"status\":\"done\""); }));
    EXPECT_EQ(read_file(s.app.mov_dir + "/Night Film/Night Film.mkv").size(), 4096u);
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/Night Film/Night Film.mkv.part"));
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200 && s.standin.requests_to("/webhook").empty(); ++i) sleep_ms(10);
        return !s.standin.requests_to("/webhook").empty();
    }());
    const json post = json::parse(s.standin.requests_to("/webhook")[0].body, nullptr, false);
    EXPECT_EQ(post["content"], ":white_check_mark: Downloaded: **Night Film**");
    const json notes = json::parse(http_get(s.app.port, "/api/notifications").body, nullptr, false);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["msg"], ":white_check_mark: Downloaded: **Night Film**");
}

TEST(EngineBinary, KillDuringTransferLeavesAnInterruptedRowAndNoPartialFile) {
    Served s;
    StreamSpec slow;
    slow.size = 20000000;
    slow.rate_bps = 200000;
    s.standin.set_stream("77.mkv", slow);
    ASSERT_TRUE(s.app.start());
    http_post(s.app.port, "/api/download_movie", R"({"id":"77","title":"Slow Film","ext":"mkv"})");
    const std::string part = s.app.mov_dir + "/Slow Film/Slow Film.mkv.part";
    ASSERT_TRUE(s.app.wait_downloads([&](const std::string& b) {
        return contains(b, "\"status\":\"downloading\"") && file_exists(part) && !read_file(part).empty();
    }));

    ASSERT_TRUE(s.app.restart());
    EXPECT_FALSE(file_exists(part));
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/Slow Film/Slow Film.mkv"));
    const json rows = s.downloads();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "interrupted");
    EXPECT_EQ(rows[0]["speed_bps"], 0);
    EXPECT_TRUE(contains(s.app.stderr_text(), "reelcrate: loaded 1 history entries\n"));
    EXPECT_TRUE(s.standin.requests_to("/webhook").empty());
}

TEST(EngineBinary, StartUpRestoresHistoryAndLogAndRemovesLeftovers) {
    Served s;
    write_file(s.app.data_dir + "/history.json",
               R"([{"id":"1.mkv","name":"Show S01E01","status":"downloading","downloaded":10,"total":99},)"
               R"({"id":"2.mkv","name":"Show S01E02","status":"queued"},)"
               R"({"id":"3.mp4","name":"Film","status":"done","downloaded":7,"total":7}])"
               "\n");
    write_file(s.app.data_dir + "/notifications.json",
               R"([{"ts":100,"type":"done","msg":"older"},{"ts":200,"type":"error","msg":"newer"}])"
               "\n");
    const std::string season = s.app.tv_dir + "/Show/Season 01";
    write_file(season + "/Show S01E01.mkv.part", "cut off");
    write_file(season + "/Show S01E00.mkv", "kept");
    write_file(s.app.mov_dir + "/Film/Film.mp4.part", "cut off");

    ASSERT_TRUE(s.app.start());
    const std::string err = s.app.stderr_text();
    EXPECT_TRUE(contains(err, "reelcrate: loaded 3 history entries\n")) << err;
    EXPECT_TRUE(contains(err, "reelcrate: loaded 2 notifications\n")) << err;
    EXPECT_FALSE(file_exists(season + "/Show S01E01.mkv.part"));
    EXPECT_FALSE(file_exists(s.app.mov_dir + "/Film/Film.mp4.part"));
    EXPECT_TRUE(file_exists(season + "/Show S01E00.mkv"));

    const json rows = s.downloads();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["status"], "interrupted");
    EXPECT_EQ(rows[0]["downloaded"], 10);
    EXPECT_EQ(rows[1]["status"], "interrupted");
    EXPECT_EQ(rows[2]["status"], "done");
    const json notes = json::parse(http_get(s.app.port, "/api/notifications").body, nullptr, false);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]["msg"], "newer");
}

}  // namespace
