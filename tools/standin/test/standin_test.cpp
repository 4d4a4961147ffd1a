// The stand-in is what every other suite measures against: its answer lookup
// and its stream forms must be what the tests configure.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "standin.h"

namespace {

[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct Fetched {
    long status = 0;
    long redirects = 0;
    std::string head;
    std::string body;
};

size_t append(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

Fetched fetch(const std::string& url) {
    Fetched f;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.head);
    curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &f.redirects);
    curl_easy_cleanup(h);
    return f;
}

TEST(Standin, AnswerKeyIsTheActionWithItsExtraThenTheBareAction) {
    StandinProvider p;
    p.set_answer("get_series&category_id=20", "[\"drama\"]");
    p.set_answer("get_series", "[\"all\"]");
    struct Case { const char* query; std::string want; };
    const Case cases[] = {
        {"username=u&password=p&action=get_series&category_id=20", "[\"drama\"]"},
        {"username=u&password=p&action=get_series&category_id=2", "[\"all\"]"},
        {"username=u&password=p&action=get_series", "[\"all\"]"},
        {"username=u&password=p&action=get_vod_streams&category_id=1", StandinProvider::default_vod_streams()},
        {"username=u&password=p&action=get_series_info&series_id=9", StandinProvider::default_series_info()},
        {"username=u&password=p&action=no_such_action", "[]"},
    };
    for (const Case& c : cases) {
        const Fetched f = fetch(p.api_url() + "?" + c.query);
        EXPECT_EQ(f.status, 200) << c.query;
        EXPECT_EQ(f.body, c.want) << c.query;
    }
    const auto reqs = p.requests_to("/player_api.php");
    ASSERT_EQ(reqs.size(), std::size(cases));
    EXPECT_EQ(reqs[0].query, cases[0].query);
}

TEST(Standin, StreamsHaveTheConfiguredForm) {
    StandinProvider p;
    auto shape = [](int64_t size, bool length, bool redirect, int status, std::string body) {
        StreamSpec s;
        s.size = size;
        s.send_length = length;
        s.redirect = redirect;
        s.status = status;
        s.body = std::move(body);
        return s;
    };
    p.set_stream("1.mkv", shape(300000, true, false, 200, ""));
    p.set_stream("2.mkv", shape(300000, false, false, 200, ""));
    p.set_stream("3.mkv", shape(70000, true, true, 200, ""));
    p.set_stream("4.mkv", shape(0, true, false, 403, ""));
    p.set_stream("5.mkv", shape(0, true, false, 509, "{\"error\":\"too many connections\"}"));
    p.set_default_stream(shape(1000, true, false, 200, ""));

    struct Case { const char* path; long status; long redirects; int64_t generated; const char* body_has; const char* head_has; };
    const Case cases[] = {
        {"/series/u/p/1.mkv", 200, 0, 300000, nullptr, "Content-Length: 300000"},
        {"/movie/u/p/2.mkv", 200, 0, 300000, nullptr, "Transfer-Encoding: chunked"},
        {"/series/u/p&q/3.mkv", 200, 1, 70000, nullptr, nullptr},
        {"/movie/u/p/4.mkv", 403, 0, -1, "403", nullptr},
        {"/movie/u/p/5.mkv", 509, 0, -1, "{\"error\":\"too many connections\"}", nullptr},
        {"/movie/u/p/other.mp4", 200, 0, 1000, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Fetched f = fetch(p.base_url() + c.path);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.redirects, c.redirects);
        if (c.generated >= 0) {
            ASSERT_EQ(static_cast<int64_t>(f.body.size()), c.generated);
            for (int64_t i = 0; i < c.generated; ++i)
                ASSERT_EQ(static_cast<unsigned char>(f.body[i]), StandinProvider::stream_byte(i)) << "byte " << i;
        }
        if (c.body_has) {
            EXPECT_NE(f.body.find(c.body_has), std::string::npos) << f.body;
        }
        if (c.head_has) {
            EXPECT_NE(f.head.find(c.head_has), std::string::npos) << f.head;
        }
    }
    EXPECT_EQ(p.requests_to("/tok/").size(), 1u);
}

}  // namespace
