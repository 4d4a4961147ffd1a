#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "buf.h"
#include "config.h"
#include "curl_handle.h"
#include "file.h"
#include "harness.h"
#include "iptv_api.h"
#include "probe.h"
#include "standin.h"

namespace {

// The whole answer, how the transfer ended and what it said went wrong.
struct Fetched {
    ApiEnd end;
    std::string body;
    std::string error;
};
// Gathers the chunks as api_fetch hands them on, so body also shows what had arrived before a
// failure or a cut.
Fetched fetch(const char* action, const char* extra) {
    // Starts from "unset", so a test that expects an empty error proves that api_fetch cleared the
    // string on success rather than left it alone.
    Fetched f{ApiEnd::kFailed, {}, "unset"};
    f.end = api_fetch(config_get(), action, extra, [&](const char* bytes, size_t n) { f.body.append(bytes, n); },
                      &f.error);
    return f;
}

// The initialiser runs before main starts the tests, so libcurl is ready for the first transfer.
// Nothing reads the constant, hence maybe_unused.
[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

class ApiGet : public ::testing::Test {
protected:
    // Undoes what an earlier test left in the shared Config: AnswerArrivesExactlyAsSent ends with
    // a limit of about six million bytes. A limit of 0 must let that test's first, whole answer
    // through.
    void SetUp() override {
        account(provider.api_url(), "demo", "secret");
        edit_config([](Config& cfg) { cfg.max_api_bytes = 0; });
    }
    static void account(const std::string& api, const char* user, const char* pass) {
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_api, api); });
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_user, user); });
        edit_config([&](Config& cfg) { copy_field(cfg.iptv_pass, pass); });
    }
    // gtest builds a new fixture object for each test, so each gets its own server, already
    // constructed when SetUp asks for its URL.
    StandinProvider provider;
};

// User and password are percent-encoded, but the extra goes in as given: "&category_id=20" keeps
// its & and =. A null extra and an empty one give the same query.
TEST_F(ApiGet, QueryCarriesTheEncodedAccountActionAndExtra) {
    struct Case { const char* user; const char* pass; const char* action; const char* extra; const char* query; };
    // The longest account, encoded to three times its length, and a long
    // extra: past 1 KiB, which a fixed buffer once cut.
    const std::string amps(127, '&');
    std::string enc;
    for (size_t i = 0; i < amps.size(); ++i) enc += "%26";
    const std::string long_extra = "&category_id=" + std::string(300, '7');
    // Each field of 127 ampersands grows to 381 bytes, so the query has 9 + 381 + 10 + 381 + 18 +
    // 313 = 1112 bytes.
    const std::string long_query = "username=" + enc + "&password=" + enc + "&action=get_series" + long_extra;
    const Case cases[] = {
        {amps.c_str(), amps.c_str(), "get_series", long_extra.c_str(), long_query.c_str()},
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
        // The server outlives the loop's cases, so requests of the case before would break the
        // count of exactly one.
        provider.clear_requests();
        fetch(c.action, c.extra);
        const auto reqs = provider.requests();
        // An assertion, because reqs[0] is read next.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].path, "/player_api.php");
        EXPECT_EQ(reqs[0].query, c.query);
    }
}

TEST_F(ApiGet, AnswerArrivesExactlyAsSent) {
    // Several megabytes, with bytes a text scanner might trip on.
    std::string big = "[";
    // Each element takes the text's length so far as its id, so no two are alike and a lost,
    // repeated or swapped chunk changes the bytes.
    while (big.size() < 6 * 1024 * 1024)
        big += "{\"stream_id\":\"" + std::to_string(big.size()) + "\",\"name\":\"Am\xc3\xa9lie \\\"x\\\"\"},";
    // Turns the comma after the last element into the closing bracket.
    big.back() = ']';
    provider.set_answer("get_vod_streams", big);
    provider.set_answer("get_series&category_id=21", "[{\"series_id\":\"7\"}]");

    const Fetched whole = fetch("get_vod_streams", nullptr);
    EXPECT_EQ(whole.end, ApiEnd::kDone);
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(big == whole.body);
    EXPECT_EQ(fetch("get_series", "&category_id=21").body, "[{\"series_id\":\"7\"}]");

    // The limit stops the transfer; an answer of exactly the limit is whole.
    edit_config([&](Config& cfg) { cfg.max_api_bytes = static_cast<int64_t>(big.size()) - 1; });
    const Fetched cut = fetch("get_vod_streams", nullptr);
    EXPECT_EQ(cut.end, ApiEnd::kTooLarge);
    EXPECT_TRUE(cut.body == big.substr(0, big.size() - 1)) << "the bytes up to the limit are handed on";
    EXPECT_NE(cut.error.find("max_api_bytes"), std::string::npos) << cut.error;
    // The whole-text form is bounded alike.
    EXPECT_EQ(std::strlen(api_get_from(config_get(), "get_vod_streams", nullptr, nullptr).get()), big.size() - 1);
    edit_config([&](Config& cfg) { cfg.max_api_bytes = static_cast<int64_t>(big.size()); });
    EXPECT_EQ(fetch("get_vod_streams", nullptr).end, ApiEnd::kDone);
    EXPECT_TRUE(big == api_get_from(config_get(), "get_vod_streams", nullptr, nullptr).get());
}

// A redirect ends as kDone with the target's body. A 401 ends as kFailed, yet its body is still
// handed on, so a caller can read the provider's own refusal as well as "HTTP 401".
TEST_F(ApiGet, RedirectsAreFollowedAndErrorBodiesReturned) {
    StreamSpec moved;
    moved.body = "[{\"category_id\":\"5\"}]";
    moved.redirect = true;
    provider.set_stream("moved.json", moved);
    StreamSpec refused;
    refused.status = 401;
    refused.body = "{\"user_info\":{\"auth\":0}}";
    provider.set_stream("refused.json", refused);

    struct Case { const char* endpoint; const char* want; ApiEnd end; const char* error; };
    for (const Case& c : {Case{"/movie/u/p/moved.json", "[{\"category_id\":\"5\"}]", ApiEnd::kDone, ""},
                          Case{"/movie/u/p/refused.json", "{\"user_info\":{\"auth\":0}}", ApiEnd::kFailed,
                               "HTTP 401"}}) {
        account(provider.base_url() + c.endpoint, "demo", "secret");
        const Fetched f = fetch("get_series_categories", nullptr);
        EXPECT_EQ(f.body, c.want) << c.endpoint;
        EXPECT_EQ(f.end, c.end) << c.endpoint;
        EXPECT_EQ(f.error, c.error) << c.endpoint;
        EXPECT_STREQ(api_get_from(config_get(), "get_series_categories", nullptr, nullptr).get(), c.want) << c.endpoint;
    }
}

// The account travels in the request: no other scheme, neither asked for
// nor redirected to, and no redirect without end.
TEST_F(ApiGet, OnlyHttpAndBoundedRedirects) {
    const ClosedPort closed;
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(closed.port()) + "/player_api.php";
    StreamSpec to_ftp;
    to_ftp.redirect_to = ftp;
    provider.set_stream("to_ftp.json", to_ftp);
    StreamSpec loop;
    loop.redirect_loop = true;
    provider.set_stream("loop.json", loop);
    struct Case {
        std::string api;
        size_t requests;  // that reached the stand-in
    };
    // The loop case counts 11 requests: the first one and ten followed redirects, after which the
    // transfer gives up. The redirect to ftp costs one request, and a plain ftp URL none.
    const Case cases[] = {
        {ftp, 0},
        {provider.base_url() + "/movie/u/p/to_ftp.json", 1},
        {provider.base_url() + "/movie/u/p/loop.json", 11},
    };
    for (const Case& c : cases) {
        account(c.api, "demo", "secret");
        provider.clear_requests();
        const Fetched f = fetch("get_series_categories", nullptr);
        EXPECT_EQ(f.end, ApiEnd::kFailed) << c.api;
        EXPECT_NE(f.error, "") << c.api;
        EXPECT_EQ(provider.requests().size(), c.requests) << c.api;
    }
}

// Uses no fixture, so it sets the one field it depends on. The whole-text form must give an empty
// string here, not null.
TEST(ApiGetOffline, UnreachableProviderFailsWithoutBytes) {
    const ClosedPort closed;
    edit_config([&](Config& cfg) {
        copy_field(cfg.iptv_api, "http://127.0.0.1:" + std::to_string(closed.port()) + "/player_api.php");
    });
    const Fetched f = fetch("get_series_categories", nullptr);
    EXPECT_EQ(f.end, ApiEnd::kFailed);
    EXPECT_EQ(f.body, "");
    EXPECT_NE(f.error, "") << "the page says why";
    std::string error;
    CText answer = api_get_from(config_get(), "get_series_categories", nullptr, &error);
    ASSERT_TRUE(answer);
    EXPECT_STREQ(answer.get(), "");
    // Position 0 means the error begins with this text; what libcurl adds after it is left open.
    EXPECT_EQ(error.find("Failed to connect to 127.0.0.1 port " + std::to_string(closed.port())), 0u) << error;
}

// Whatever a URL setting holds (a hand-written file is not checked), only
// HTTP and HTTPS leave the program: no local file is read into an answer,
// no raw bytes reach a listener of another kind.
TEST(Outbound, EveryCallSpeaksHttpOnly) {
    // Accepts nothing by itself, so a connection made by one of the calls below would stay queued
    // until the accept at the end.
    const SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string port = std::to_string(listener.port());
    TempDir t;
    // A recognisable content: if a file URL were read, these words would turn up in what the call
    // tells.
    write_file(t.sub("private"), "[\"local file\"]");

    using Call = std::string (*)(Config&, const std::string&);
    struct Case {
        const char* what;
        Call call;  // sets the URL and calls; gives what it tells ("" for nothing)
    };
    const Case cases[] = {
        {"player API", [](Config& c, const std::string& url) {
             copy_field(c.iptv_api, url);
             std::string error;
             const CText answer = api_get_from(c, nullptr, nullptr, &error);
             return std::string(answer.get()) + error;
         }},
        {"provider test", [](Config& c, const std::string& url) { copy_field(c.iptv_api, url); return probe_provider(c).text; }},
        {"stream test", [](Config& c, const std::string& url) { copy_field(c.stream_base, url); return probe_stream(c).text; }},
        {"webhook test",
         [](Config& c, const std::string& url) { copy_field(c.discord_webhook, url); return probe_webhook(c).text; }},
        {"media test", [](Config& c, const std::string& url) { copy_field(c.jellyfin_url, url); return probe_media(c).text; }},
        {"notification post", [](Config&, const std::string& url) {
             // Tells nothing back, so for this call the check of the listener after the loops is
             // the one that counts.
             post_and_forget(url.c_str(), nullptr, nullptr);
             return std::string();
         }},
    };
    for (const Case& c : cases) {
        for (const std::string& url : {"dict://127.0.0.1:" + port + "/d", "gopher://127.0.0.1:" + port + "/g",
                                       "file://" + t.sub("private")}) {
            SCOPED_TRACE(std::string(c.what) + " " + url);
            // A copy for each call, so a URL set for one case reaches neither the shared Config
            // nor the next case.
            Config cfg = config_get();
            copy_field(cfg.bind_iface, "");
            const std::string got = c.call(cfg, url);
            EXPECT_EQ(got.find("local file"), std::string::npos) << got;
            // libcurl's own words: the scheme is not one it may speak.
            if (!got.empty()) {
                EXPECT_NE(got.find("Protocol"), std::string::npos) << got;
            }
        }
    }
    // This works because the listener does not block: with no connection queued, accept returns -1
    // and EAGAIN, where a queued one would give a descriptor.
    EXPECT_LT(::accept(listener.fd(), nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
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
