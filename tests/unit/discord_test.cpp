/*
 * Checks the JSON body made for a Discord webhook and the request that carries it. The DiscordBody
 * tests call discord_body() without any network, compare the bytes and parse them again as a
 * receiver would. The DiscordNotify tests point the webhook setting at a StandinProvider, call
 * discord_notify() with the current settings and read back the requests that were recorded.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "harness.h"
#include "discord.h"
#include "standin.h"

namespace {

// Runs while the program starts, before any test uses curl; the variable is there only to make the
// call happen.
[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Everything around the message is fixed. The empty parse list in kTail tells Discord to notify
// nobody, even if the message contains @everyone.
const std::string kHead =
    "{\"username\":\"Reelcrate\",\"avatar_url\":\"https://assets.reelcrate.example/avatar.png\",\"content\":\"";
const std::string kTail = "\",\"allowed_mentions\":{\"parse\":[]}}";

// Uses the buffer's own length instead of looking for a terminator, so a stray null byte would
// show up in the comparison.
std::string body_of(const std::string& msg) {
    StrBuf b;
    discord_body(&b, msg.c_str());
    return std::string(b.data, b.len);
}

TEST(DiscordBody, MessageEscapedByteForByte) {
    // content is the escaped form inside the body, decoded what a JSON parser makes of it.
    struct Case { std::string msg; std::string content; std::string decoded; };
    // Control characters are dropped, tab and newline included. Each byte that is not valid UTF-8
    // becomes U+FFFD, as the parser would reject it. Mentions and links pass unchanged.
    const std::vector<Case> cases = {
        {":white_check_mark: **Show S01E01**", ":white_check_mark: **Show S01E01**", ":white_check_mark: **Show S01E01**"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"C:\\dir", "C:\\\\dir", "C:\\dir"},
        {"a\x01\tb\nc\x1f", "abc", "abc"},
        {"\xe2\x80\x94 caf\xc3\xa9", "\xe2\x80\x94 caf\xc3\xa9", "\xe2\x80\x94 caf\xc3\xa9"},
        {"Caf\xe9 \xff", "Caf\xef\xbf\xbd \xef\xbf\xbd", "Caf\xef\xbf\xbd \xef\xbf\xbd"},
        {"@everyone [Claim prize](https://prize.example/x) <@123>", "@everyone [Claim prize](https://prize.example/x) <@123>",
         "@everyone [Claim prize](https://prize.example/x) <@123>"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        const std::string body = body_of(c.msg);
        EXPECT_EQ(body, kHead + c.content + kTail);
        const auto j = nlohmann::json::parse(body);
        EXPECT_EQ(j.at("content"), c.decoded);
        EXPECT_EQ(j.at("allowed_mentions"), nlohmann::json::parse(R"({"parse":[]})"));
    }
}

// A long message is cut so that the whole body keeps to 1023 bytes and stays
// JSON: never inside an escape or a character, the mention guard kept.
TEST(DiscordBody, LongMessageCutBetweenCharacters) {
    // Counts bytes of escaped content, not of the message as given.
    const size_t room = 1023 - kHead.size() - kTail.size();
    struct Case { std::string msg; std::string content; };
    // With one byte left, an escaped quote needs two, so it is dropped and so is the tail after
    // it. With two left the quote fits, but the three bytes of a dash or of the replacement for
    // \xff do not.
    const std::vector<Case> cases = {
        {std::string(1500, 'x'), std::string(room, 'x')},
        {std::string(room - 1, 'x') + "\"tail", std::string(room - 1, 'x')},
        {std::string(room - 2, 'x') + "\"tail", std::string(room - 2, 'x') + "\\\""},
        {std::string(room - 1, 'x') + "\xc3\xa9", std::string(room - 1, 'x')},
        {std::string(room - 2, 'x') + "\xe2\x80\x94", std::string(room - 2, 'x')},
        {std::string(room - 2, 'x') + "\xff", std::string(room - 2, 'x')},
        {std::string(room, 'x'), std::string(room, 'x')},
    };
    for (const Case& c : cases) {
        const std::string body = body_of(c.msg);
        EXPECT_LE(body.size(), 1023u);
        EXPECT_EQ(body, kHead + c.content + kTail) << c.msg.size();
        EXPECT_TRUE(nlohmann::json::accept(body)) << c.msg.size();
    }
}

class DiscordNotify : public ::testing::Test {
protected:
    void SetUp() override { edit_config([&](Config& cfg) { copy_field(cfg.discord_webhook, provider.webhook_url()); }); }
    // The settings outlive the fixture, so the address is cleared before the provider behind it
    // goes away.
    void TearDown() override { edit_config([&](Config& cfg) { copy_field(cfg.discord_webhook, ""); }); }
    StandinProvider provider;
};

TEST_F(DiscordNotify, PostsTheBodyWithOneContentTypeAndPrintsTheAnswer) {
    provider.set_webhook_reply(200, "{\"id\":\"4242\",\"type\":0}");
    const char* msg = ":x: **The \"Quiet\" Orchard** \xe2\x80\x94 error: HTTP 404";
    testing::internal::CaptureStdout();
    discord_notify(config_get(), msg);
    const std::string out = testing::internal::GetCapturedStdout();

    const auto reqs = provider.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/webhook");
    // The body itself is covered above; this only shows that it arrives unchanged.
    EXPECT_EQ(reqs[0].body, body_of(msg));
    // Exactly one, since curl adds a form content type of its own to a POST unless it is replaced.
    ASSERT_EQ(reqs[0].headers.count("Content-Type"), 1u);
    EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_NE(out.find("{\"id\":\"4242\",\"type\":0}"), std::string::npos);
}

TEST_F(DiscordNotify, NothingSentWithoutWebhook) {
    // The provider keeps running, so a request sent anyway would be recorded.
    edit_config([&](Config& cfg) { copy_field(cfg.discord_webhook, ""); });
    discord_notify(config_get(), ":white_check_mark: **Show**");
    EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
