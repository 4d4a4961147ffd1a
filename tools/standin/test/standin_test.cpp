// The stand-in is what every other suite measures against: its answer lookup
// and its stream forms must be what the tests configure.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "standin.h"

namespace {

// Static initialisation runs this before main, so libcurl's global setup is done before a test
// opens a handle. Nothing reads the flag, hence the attribute, and a failed setup is not reported
// here.
[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// The zeros stand when no response arrives, so a failed connection shows up as a status mismatch.
// With redirects followed, head gathers the headers of each response in turn, not just the last.
struct Fetched {
    long status = 0;
    long redirects = 0;
    std::string head;
    std::string body;
};

// Serves both body and header callbacks. libcurl aborts the transfer if the returned count differs
// from the bytes it handed over.
size_t append(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// A null range or if_range leaves that header out of the request. The range is given without its
// unit: "900-" goes out as "bytes=900-".
Fetched fetch(const std::string& url, const char* range = nullptr, const char* if_range = nullptr) {
    Fetched f;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl copies the string but not the list, so the temporary may die here while the list
    // must live until the transfer is over.
    curl_slist* headers = if_range ? curl_slist_append(nullptr, (std::string("If-Range: ") + if_range).c_str()) : nullptr;
    curl_easy_setopt(h, CURLOPT_RANGE, range);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.head);
    // The result code is not consulted: a stream dropped midway still has a status and a partial
    // body to compare, as the cut.mp4 case needs.
    curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &f.redirects);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    return f;
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(Standin, AnswerKeyIsTheActionWithItsExtraThenTheBareAction) {
    StandinProvider p;
    p.set_answer("get_series&category_id=20", "[\"drama\"]");
    p.set_answer("get_series", "[\"all\"]");
    struct Case { const char* query; std::string want; };
    // The stored key ends in category_id=20, so category_id=2 is a mere prefix of it and must fall
    // back to the bare action's "all". Actions with no configured answer get the built-in default,
    // or "[]" when unknown.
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
    // Each case makes one request. The assertion also guards the indexing below.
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
    // Answers ids that have no stream of their own, such as other.mp4 below.
    p.set_default_stream(shape(1000, true, false, 200, ""));

    // A generated of -1 skips the size and pattern checks, for error answers; null strings skip
    // their searches.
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
            // Stops the test on a wrong size, so the loop cannot index past the body. The cast in
            // the loop keeps bytes above 127 from turning negative where char is signed.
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
    // Only 3.mkv redirects, so exactly one request reaches the token path.
    EXPECT_EQ(p.requests_to("/tok/").size(), 1u);
}

TEST(Standin, RangesAndValidatorsAreAnsweredAsTheShapeSays) {
    StandinProvider p;
    StreamSpec file;
    file.size = 1000;
    file.etag = "\"v1\"";
    file.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
    p.set_stream("r.mp4", file);
    // The variants copy file, so they share its size and validators and differ only in the fields
    // set after the copy.
    StreamSpec whole = file;
    whole.ranges = false;
    p.set_stream("whole.mp4", whole);
    StreamSpec deaf = file;
    deaf.if_range = false;
    p.set_stream("deaf.mp4", deaf);
    StreamSpec cut = file;
    cut.drop_after = 300;
    cut.salt = 5;
    p.set_stream("cut.mp4", cut);
    struct Case {
        const char* id;
        const char* range;
        const char* if_range;
        long want_status;
        const char* want_content_range;  // "" for none
        // want_from is the offset in the full stream of the first body byte, so a 206 body is
        // compared from there.
        int64_t want_from, want_size;
    };
    // Of 1000 bytes, "900-" leaves 900 to 999, which is 100 bytes, and "10-19" counts both ends,
    // giving 10. A stale "v0" yields the whole file, except from deaf.mp4, which honours the range
    // regardless. Offset 1000 is one past the last byte, hence 416 and an empty body.
    const Case cases[] = {
        {"r.mp4", "900-", nullptr, 206, "bytes 900-999/1000", 900, 100},
        {"r.mp4", "10-19", "\"v1\"", 206, "bytes 10-19/1000", 10, 10},
        {"r.mp4", "900-", "Tue, 01 Dec 2026 10:00:00 GMT", 206, "bytes 900-999/1000", 900, 100},
        {"r.mp4", "900-", "\"v0\"", 200, "", 0, 1000},
        {"r.mp4", "1000-", nullptr, 416, "bytes */1000", 0, 0},
        {"whole.mp4", "900-", "\"v1\"", 200, "", 0, 1000},
        {"deaf.mp4", "900-", "\"v0\"", 206, "bytes 900-999/1000", 900, 100},
        {"cut.mp4", nullptr, nullptr, 200, "", 0, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + (c.range ? c.range : "") + " " + (c.if_range ? c.if_range : ""));
        const Fetched f = fetch(p.base_url() + "/movie/u/p/" + c.id, c.range, c.if_range);
        EXPECT_EQ(f.status, c.want_status);
        // With an empty expectation the needle is the bare header name, so the check becomes that
        // no Content-Range was sent at all.
        EXPECT_EQ(has(f.head, std::string("Content-Range: ") + c.want_content_range), *c.want_content_range != 0);
        EXPECT_TRUE(has(f.head, "ETag: \"v1\"\r\n"));
        EXPECT_TRUE(has(f.head, "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n"));
        ASSERT_EQ(f.body.size(), static_cast<size_t>(c.want_size));
        // Must equal the salt set on cut above, since it changes the expected bytes.
        const unsigned char salt = std::string(c.id) == "cut.mp4" ? 5 : 0;
        for (int64_t i = 0; i < c.want_size; ++i)
            ASSERT_EQ(static_cast<unsigned char>(f.body[i]), StandinProvider::stream_byte(c.want_from + i, salt)) << i;
    }
    const auto logged = p.requests_to("/movie/u/p/r.mp4");
    // Five of the cases ask for r.mp4, and the log keeps their order, so index 1 is the first one
    // with If-Range.
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[0].header("Range"), "bytes=900-");
    EXPECT_EQ(logged[1].header("If-Range"), "\"v1\"");
}

}  // namespace
