// The kept catalogue through the real program: answers served again without
// the provider, the refresh link, no keeping at catalogue_ttl_s 0, one
// transfer for concurrent views, failed answers not kept, and the cap on an
// answer's size.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "standin.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Player-API requests whose query ends in exactly "action=" and the given text.
size_t asked(const StandinProvider& sp, const std::string& action) {
    size_t n = 0;
    for (const RecordedRequest& r : sp.requests_to("/player_api.php")) {
        const size_t at = r.query.find("action=");
        if (at != std::string::npos && r.query.substr(at + 7) == action) ++n;
    }
    return n;
}

Settings account(const StandinProvider& sp, Settings more = {}) {
    Settings s = {{"iptv_api", sp.api_url()}, {"stream_base", sp.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}};
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

std::string page(const App& app, const std::string& target) {
    const HttpResult r = http_get(app.port, target);
    EXPECT_EQ(r.status, 200) << target;
    return r.body;
}

TEST(Catalogue, KeptAnswersServeLaterViewsUntilARefresh) {
    StandinProvider sp;
    App app(account(sp));
    ASSERT_TRUE(app.start()) << app.stderr_text();
    struct Case {
        std::string target, action, shown;
    };
    const Case cases[] = {
        {"/series", "get_series_categories", "Drama"},
        {"/movies", "get_vod_categories", "card-name"},
        {"/series/cat?id=20", "get_series&category_id=20", "Harbour Lights"},
        {"/movies/cat?id=1", "get_vod_streams&category_id=1", "card-name"},
        {"/series/show?id=101", "get_series_info&series_id=101", "Harbour Lights"},
        {"/search?q=harbour", "get_series", "Harbour Lights"},
        {"/search?q=the&type=movies", "get_vod_streams", "Quiet Orchard"},
    };
    for (const Case& c : cases) {
        const std::string first = page(app, c.target);
        EXPECT_TRUE(contains(first, c.shown)) << c.target;
        EXPECT_EQ(page(app, c.target), first) << c.target;
        EXPECT_EQ(asked(sp, c.action), 1u) << c.target;
    }
    // The search-as-you-type results come from the same kept list.
    EXPECT_TRUE(contains(page(app, "/search/results?q=harb"), "Harbour Lights"));
    EXPECT_EQ(asked(sp, "get_series"), 1u);

    // A changed answer shows only after the refresh link was followed.
    sp.set_answer("get_series&category_id=20", R"([{"name":"Brand New Show","series_id":"9"}])");
    EXPECT_FALSE(contains(page(app, "/series/cat?id=20"), "Brand New Show"));
    EXPECT_TRUE(contains(page(app, "/series/cat?id=20"), "<a class=refresh href='series/cat?id=20&amp;refresh=1'>"));
    // The link drops the kept answer and sends the browser to the plain
    // address, which asks once more; a reload there asks nothing.
    for (const Case& c : cases) {
        const std::string plain = c.target.rfind("/search?q=harbour", 0) == 0 ? c.target + "&type=series" : c.target;
        const HttpResult r =
            http_get(app.port, c.target + (c.target.find('?') == std::string::npos ? "?" : "&") + "refresh=1");
        EXPECT_EQ(r.status, 303) << c.target;
        EXPECT_TRUE(contains(r.head, "\r\nLocation: " + plain + "\r\n")) << r.head;
        const size_t before = asked(sp, c.action);
        page(app, plain);
        page(app, plain);
        EXPECT_EQ(asked(sp, c.action), before + 1) << c.target;
    }
    EXPECT_TRUE(contains(page(app, "/series/cat?id=20"), "Brand New Show"));
}

TEST(Catalogue, NothingIsKeptAtTtlZero) {
    StandinProvider sp;
    App app(account(sp, {{"catalogue_ttl_s", "0"}}));
    ASSERT_TRUE(app.start()) << app.stderr_text();
    for (int i = 0; i < 3; ++i) page(app, "/series");
    EXPECT_EQ(asked(sp, "get_series_categories"), 3u);
}

TEST(Catalogue, ConcurrentViewsShareOneTransfer) {
    for (const char* ttl : {"900", "0"}) {
        SCOPED_TRACE(ttl);
        StandinProvider sp;
        sp.set_api_delay_ms(700);
        App app(account(sp, {{"catalogue_ttl_s", ttl}}));
        ASSERT_TRUE(app.start()) << app.stderr_text();
        std::vector<std::string> bodies(8);
        std::vector<std::thread> views;
        for (size_t i = 0; i < bodies.size(); ++i)
            views.emplace_back([&, i] { bodies[i] = http_get(app.port, "/series/cat?id=20").body; });
        for (std::thread& v : views) v.join();
        for (const std::string& b : bodies) {
            EXPECT_TRUE(contains(b, "Harbour Lights"));
            EXPECT_EQ(b, bodies[0]);
        }
        EXPECT_EQ(asked(sp, "get_series&category_id=20"), 1u);
    }
}

TEST(Catalogue, FailedAnswersAreNotKept) {
    StandinProvider sp;
    StreamSpec down;
    down.status = 500;
    down.body = "[{\"category_id\":\"1\",\"category_name\":\"From An Error Page\"}]";
    sp.set_stream("api.json", down);
    App app(account(sp, {{"iptv_api", sp.base_url() + "/movie/u/p/api.json"}}));
    ASSERT_TRUE(app.start()) << app.stderr_text();
    page(app, "/series");
    StreamSpec up;
    up.body = "[{\"category_id\":\"2\",\"category_name\":\"Back Again\"}]";
    sp.set_stream("api.json", up);
    EXPECT_TRUE(contains(page(app, "/series"), "Back Again"));
    EXPECT_EQ(sp.requests_to("/movie/u/p/api.json").size(), 2u);
}

TEST(Catalogue, AnswerPastMaxApiBytesIsStoppedAndSaidSo) {
    StandinProvider sp;
    std::string big = "[";
    for (int i = 0; i < 400; ++i) big += "{\"series_id\":\"" + std::to_string(i) + "\",\"name\":\"Show " + std::to_string(i) + "\"},";
    big.back() = ']';
    sp.set_answer("get_series", big);
    sp.set_answer("get_series&category_id=20", big);
    sp.set_answer("get_series_info", "{\"info\":{\"name\":\"" + std::string(20000, 'x') + "\"}}");
    App app(account(sp, {{"max_api_bytes", "10000"}}));
    ASSERT_TRUE(app.start()) << app.stderr_text();
    for (const char* target : {"/series/cat?id=20", "/search?q=show", "/series/show?id=1"}) {
        const std::string body = page(app, target);
        EXPECT_TRUE(contains(body, "The provider's answer was too large (over 10000 bytes")) << target;
        EXPECT_FALSE(contains(body, "memory")) << target;
    }
    // What came before the limit is shown; nothing past it.
    const std::string list = page(app, "/series/cat?id=20");
    EXPECT_TRUE(contains(list, ">Show 1</span>"));
    EXPECT_FALSE(contains(list, ">Show 399</span>"));
    // The verdict is kept like an answer: the huge answer is not fetched on every view.
    EXPECT_EQ(asked(sp, "get_series&category_id=20"), 1u);
    // A small answer is not affected.
    EXPECT_FALSE(contains(page(app, "/series"), "too large"));
}

// A series' details are read whole, so they have a limit of their own far
// below max_api_bytes: pages of many series at once cannot each hold that.
TEST(Catalogue, SeriesDetailsStopAt64MiB) {
    StandinProvider sp;
    sp.set_answer("get_series_info", "{\"info\":{\"name\":\"" + std::string(64 << 20, 'x') + "\"}}");
    App app(account(sp));
    ASSERT_TRUE(app.start()) << app.stderr_text();
    const std::string body = page(app, "/series/show?id=1");
    EXPECT_TRUE(contains(body, "too large (over 67108864 bytes, the most a series' details may hold)")) << body;
}

}  // namespace
