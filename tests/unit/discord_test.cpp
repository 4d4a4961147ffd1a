#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config.h"
#include "discord.h"
#include "standin.h"

namespace {

[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

const std::string kHead =
    "{\"username\":\"Reelcrate\",\"avatar_url\":\"https://assets.reelcrate.example/avatar.png\",\"content\":\"";

std::string body_of(const char* msg) {
    StrBuf b;
    discord_body(&b, msg);
    return std::string(b.data, b.len);
}

TEST(DiscordBody, MessageEscapedByteForByte) {
    struct Case { const char* msg; const char* content; const char* decoded; };
    const Case cases[] = {
        {":white_check_mark: **Show S01E01**", ":white_check_mark: **Show S01E01**", ":white_check_mark: **Show S01E01**"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"C:\\dir", "C:\\\\dir", "C:\\dir"},
        {"a\x01\tb\nc\x1f", "abc", "abc"},
        {"\xe2\x80\x94 caf\xc3\xa9", "\xe2\x80\x94 caf\xc3\xa9", "\xe2\x80\x94 caf\xc3\xa9"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        const std::string body = body_of(c.msg);
        EXPECT_EQ(body, kHead + c.content + "\"}");
        const auto j = nlohmann::json::parse(body);
        EXPECT_EQ(j.at("content"), c.decoded);
    }
}

TEST(DiscordBody, CutAt1023Bytes) {
    const std::string body = body_of(std::string(1500, 'x').c_str());
    EXPECT_EQ(body.size(), 1023u);
    EXPECT_EQ(body.substr(0, kHead.size()), kHead);
}

class DiscordNotify : public ::testing::Test {
protected:
    void SetUp() override { copy_field(g_cfg.discord_webhook, provider.webhook_url()); }
    void TearDown() override { copy_field(g_cfg.discord_webhook, ""); }
    StandinProvider provider;
};

TEST_F(DiscordNotify, PostsTheBodyWithOneContentTypeAndPrintsTheAnswer) {
    provider.set_webhook_reply(200, "{\"id\":\"4242\",\"type\":0}");
    const char* msg = ":x: **The \"Quiet\" Orchard** \xe2\x80\x94 error: HTTP 404";
    testing::internal::CaptureStdout();
    discord_notify(msg);
    const std::string out = testing::internal::GetCapturedStdout();

    const auto reqs = provider.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/webhook");
    EXPECT_EQ(reqs[0].body, body_of(msg));
    ASSERT_EQ(reqs[0].headers.count("Content-Type"), 1u);
    EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_NE(out.find("{\"id\":\"4242\",\"type\":0}"), std::string::npos);
}

TEST_F(DiscordNotify, NothingSentWithoutWebhook) {
    copy_field(g_cfg.discord_webhook, "");
    discord_notify(":white_check_mark: **Show**");
    EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
