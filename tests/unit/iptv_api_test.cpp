#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config.h"
#include "harness.h"
#include "iptv_api.h"
#include "standin.h"

namespace {

[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

class ApiGet : public ::testing::Test {
protected:
    void SetUp() override { account(provider.api_url(), "demo", "secret"); }
    static void account(const std::string& api, const char* user, const char* pass) {
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_api, api); });
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_user, user); });
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_pass, pass); });
    }
    StandinProvider provider;
};

TEST_F(ApiGet, QueryCarriesTheEncodedAccountActionAndExtra) {
    struct Case { const char* user; const char* pass; const char* action; const char* extra; const char* query; };
    const Case cases[] = {
        {"demo", "secret", "get_series_categories", nullptr, "username=demo&password=secret&action=get_series_categories"},
        {"demo", "secret", "get_series_categories", "", "username=demo&password=secret&action=get_series_categories"},
        {"demo", "secret", "get_series", "&category_id=20", "username=demo&password=secret&action=get_series&category_id=20"},
        {"a b&c", "p#?%&=+/", "get_vod_categories", nullptr,
         "username=a%20b%26c&password=p%23%3F%25%26%3D%2B%2F&action=get_vod_categories"},
        {"Zoe-1.x_~", "\xc3\xa9t\xc3\xa9", "get_vod_streams", "&category_id=1",
         "username=Zoe-1.x_~&password=%C3%A9t%C3%A9&action=get_vod_streams&category_id=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        account(provider.api_url(), c.user, c.pass);
        provider.clear_requests();
        CText answer = api_get(c.action, c.extra);
        const auto reqs = provider.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].path, "/player_api.php");
        EXPECT_EQ(reqs[0].query, c.query);
    }
}

TEST_F(ApiGet, AnswerArrivesExactlyAsSent) {
    // Several megabytes, with bytes a text scanner might trip on.
    std::string big = "[";
    while (big.size() < 6 * 1024 * 1024)
        big += "{\"stream_id\":\"" + std::to_string(big.size()) + "\",\"name\":\"Am\xc3\xa9lie \\\"x\\\"\"},";
    big.back() = ']';
    provider.set_answer("get_vod_streams", big);
    provider.set_answer("get_series&category_id=21", "[{\"series_id\":\"7\"}]");

    CText whole = api_get("get_vod_streams", nullptr);
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::strlen(whole.get()), big.size());
    EXPECT_TRUE(big == whole.get());
    EXPECT_STREQ(api_get("get_series", "&category_id=21").get(), "[{\"series_id\":\"7\"}]");
}

TEST_F(ApiGet, RedirectsAreFollowedAndErrorBodiesReturned) {
    StreamSpec moved;
    moved.body = "[{\"category_id\":\"5\"}]";
    moved.redirect = true;
    provider.set_stream("moved.json", moved);
    StreamSpec refused;
    refused.status = 401;
    refused.body = "{\"user_info\":{\"auth\":0}}";
    provider.set_stream("refused.json", refused);

    struct Case { const char* endpoint; const char* want; };
    for (const Case& c : {Case{"/movie/u/p/moved.json", "[{\"category_id\":\"5\"}]"},
                          Case{"/movie/u/p/refused.json", "{\"user_info\":{\"auth\":0}}"}}) {
        account(provider.base_url() + c.endpoint, "demo", "secret");
        EXPECT_STREQ(api_get("get_series_categories", nullptr).get(), c.want) << c.endpoint;
    }
}

TEST(ApiGetOffline, UnreachableProviderGivesEmptyText) {
    const ClosedPort closed;
    edit_config([&](Config& cfg) { copy_field(cfg.iptv_api, "http://127.0.0.1:" + std::to_string(closed.port()) + "/player_api.php"); });
    CText answer = api_get("get_series_categories", nullptr);
    ASSERT_TRUE(answer);
    EXPECT_STREQ(answer.get(), "");
}

TEST(StreamUrl, BothFormsWithTheAccountAsItIs) {
    struct Case { const char* base; const char* user; const char* pass; int is_movie; const char* job; size_t size; const char* want; };
    const Case cases[] = {
        {"http://h:8080", "u", "p", 0, "90011.mkv", 512, "http://h:8080/series/u/p/90011.mkv"},
        {"http://h:8080", "u", "p", 1, "3001.mp4", 512, "http://h:8080/movie/u/p/3001.mp4"},
        {"http://h", "a b", "p&#?", 1, "1.mp4", 512, "http://h/movie/a b/p&#?/1.mp4"},
        {"", "u", "p", 0, "1.mkv", 512, "/series/u/p/1.mkv"},
        {"http://h", "u", "p", 1, "3001.mp4", 12, "http://h/mo"},
    };
    for (const Case& c : cases) {
        edit_config([&](Config& cfg) { copy_field(cfg.stream_base, c.base); });
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_user, c.user); });
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_pass, c.pass); });
        char out[512];
        iptv_stream_url(config_get(), out, c.size, c.is_movie, c.job);
        EXPECT_STREQ(out, c.want);
    }
}

}  // namespace
