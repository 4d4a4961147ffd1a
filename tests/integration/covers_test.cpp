// Covers through the real program: pages link images to /cover, which
// fetches only addresses the program linked, only images within the size
// cap, keeps them on disk within the cover_cache_mb in force and serves them
// with caching and sandboxing headers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "standin.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every cover link on a page, in order, with "&amp;" read back.
std::vector<std::string> cover_links(const std::string& page) {
    static const std::regex link("src='(/cover\\?u=[^']*)'");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it) {
        std::string l = (*it)[1];
        for (size_t at; (at = l.find("&amp;")) != std::string::npos;) l.replace(at, 5, "&");
        out.push_back(l);
    }
    return out;
}

long long dir_bytes(const std::string& dir) {
    long long n = 0;
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += static_cast<long long>(e.file_size());
    return n;
}

class Covers : public ::testing::Test {
protected:
    // A series list whose covers are the stand-in's files named in names.
    void name_covers(const std::vector<std::string>& names) {
        std::string list = "[";
        for (size_t i = 0; i < names.size(); ++i)
            list += (i ? "," : "") + std::string("{\"series_id\":\"") + std::to_string(i) + "\",\"name\":\"S" +
                    std::to_string(i) + "\",\"cover\":\"" + sp.base_url() + "/img/" + names[i] + "\"}";
        sp.set_answer("get_series&category_id=5", list + "]");
    }
    std::vector<std::string> links(App& app) {
        http_get(app.port, "/series/cat?id=5&refresh=1");
        return cover_links(http_get(app.port, "/series/cat?id=5").body);
    }
    Settings settings(Settings more = {}) {
        Settings s = {{"iptv_api", sp.api_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}};
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }
    StandinProvider sp;
};

TEST_F(Covers, NamedCoverIsFetchedOnceAndServedWithCachingHeaders) {
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(3000, 'p');
    sp.set_file("a.png", "image/png", png);
    sp.set_file("b.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
    App app(settings());
    ASSERT_TRUE(app.start()) << app.stderr_text();
    name_covers({"a.png", "b.svg"});
    const std::vector<std::string> l = links(app);
    ASSERT_EQ(l.size(), 2u);
    for (int round = 0; round < 2; ++round) {
        const HttpResult r = http_get(app.port, l[0]);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, png);
        EXPECT_TRUE(contains(r.head, "Content-Type: image/png\r\n")) << r.head;
        EXPECT_TRUE(contains(r.head, "Cache-Control: private, max-age=604800\r\n")) << r.head;
        EXPECT_TRUE(contains(r.head, "Last-Modified: ")) << r.head;
        EXPECT_TRUE(contains(r.head, "X-Content-Type-Options: nosniff\r\n")) << r.head;
    }
    EXPECT_EQ(sp.requests_to("/img/a.png").size(), 1u) << "the second answer comes from the disk";
    EXPECT_GT(dir_bytes(app.data_dir + "/covers"), 3000);
    // An SVG opened by itself runs nothing in the program's origin.
    const HttpResult svg = http_get(app.port, l[1]);
    EXPECT_EQ(svg.status, 200);
    EXPECT_TRUE(contains(svg.head, "Content-Type: image/svg+xml\r\n"));
    EXPECT_TRUE(contains(svg.head, "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; sandbox\r\n"));
    // The movie card hands the same local address on to the download list.
    sp.set_answer("get_vod_streams&category_id=1",
                  "[{\"stream_id\":\"7\",\"name\":\"M\",\"stream_icon\":\"" + sp.base_url() + "/img/a.png\"}]");
    const std::string movies = http_get(app.port, "/movies/cat?id=1").body;
    EXPECT_TRUE(contains(movies, "'/cover?u=" + sp.base_url() + "/img/a.png\\x26k=")) << movies;
}

// Image hosts hand out long addresses (signed links, resized copies): one
// of a few hundred bytes still shows. One whose link no request could carry
// gets no link at all rather than a broken image.
TEST_F(Covers, LongAddressesShowOrGetNoLink) {
    const std::string shows = std::string(400, 'a') + ".png", too_long = std::string(1100, 'b') + ".png";
    sp.set_file(shows, "image/png", "long png");
    sp.set_file(too_long, "image/png", "longer png");
    App app(settings());
    ASSERT_TRUE(app.start()) << app.stderr_text();
    name_covers({shows, too_long});
    const std::vector<std::string> l = links(app);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_GT(l[0].size(), 255u);
    const HttpResult r = http_get(app.port, l[0]);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "long png");
}

TEST_F(Covers, AddressesTheProgramDidNotLinkAreNeverFetched) {
    sp.set_file("a.png", "image/png", "png");
    sp.set_file("secret.png", "image/png", "png");
    App app(settings());
    ASSERT_TRUE(app.start()) << app.stderr_text();
    name_covers({"a.png"});
    const std::string good = links(app).at(0);
    const std::string tag = good.substr(good.find("&k=") + 3);
    const std::string other = sp.base_url() + "/img/secret.png";
    const std::string cases[] = {
        "/cover?u=" + other + "&k=" + tag,                         // another address under a real tag
        "/cover?u=" + other + "&k=" + std::string(tag.size(), '0'),
        "/cover?u=" + other,
        "/cover?k=" + tag,
        good.substr(0, good.size() - 1),                           // a cut tag
        "/cover?u=file:///etc/passwd&k=" + tag,
    };
    for (const std::string& c : cases) EXPECT_EQ(http_get(app.port, c).status, 404) << c;
    EXPECT_TRUE(sp.requests_to("/img/").empty());
    EXPECT_EQ(http_get(app.port, good).status, 200);
}

// A slow image host holds none of the handler threads the catalogue pages
// need (covers have a small pool of their own, where they queue), and an
// image is fetched once however many ask for it meanwhile.
TEST_F(Covers, SlowImageHostHoldsUpNoPage) {
    std::vector<std::string> names;
    for (int i = 0; i < 18; ++i) {
        names.push_back("slow" + std::to_string(i) + ".png");
        sp.set_file(names.back(), "image/png", "png " + std::to_string(i), 800);
    }
    App app(settings());
    ASSERT_TRUE(app.start()) << app.stderr_text();
    name_covers(names);
    const std::vector<std::string> l = links(app);
    ASSERT_EQ(l.size(), names.size());
    // Three ask for the first image and one each for the others: more than
    // the pages' own pool has threads.
    std::vector<std::string> asked = {l[0], l[0]};
    asked.insert(asked.end(), l.begin(), l.end());
    std::vector<HttpResult> got(asked.size());
    std::atomic<int> ended{0};
    std::vector<int> order(asked.size());
    std::vector<std::thread> views;
    for (size_t i = 0; i < asked.size(); ++i) {
        views.emplace_back([&, i] {
            got[i] = http_get(app.port, asked[i]);
            order[i] = ended++;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const HttpResult page = http_get(app.port, "/series/cat?id=5");
    const int page_ended = ended++;
    for (std::thread& v : views) v.join();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page_ended, 0) << "the page waited for a cover";
    for (size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(got[i].status, 200) << i;
        EXPECT_GT(order[i], 0) << i;
    }
    EXPECT_EQ(got[0].body, "png 0");
    EXPECT_EQ(got[1].body, "png 0");
    EXPECT_EQ(sp.requests_to("/img/slow0.png").size(), 1u);
}

TEST_F(Covers, OnlyImagesWithinTheCapAreServedOrKept) {
    sp.set_file("page.jpg", "text/html", "<html>not an image</html>");
    sp.set_file("huge.jpg", "image/jpeg", std::string((5u << 20) + 1, 'j'));
    sp.set_file("full.jpg", "image/jpeg", std::string(5u << 20, 'j'));
    App app(settings());
    ASSERT_TRUE(app.start()) << app.stderr_text();
    name_covers({"page.jpg", "huge.jpg", "missing.jpg", "full.jpg"});
    const std::vector<std::string> l = links(app);
    ASSERT_EQ(l.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(http_get(app.port, l[i]).status, 404) << l[i];
    EXPECT_EQ(dir_bytes(app.data_dir + "/covers"), 0);
    const HttpResult full = http_get(app.port, l[3]);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body.size(), 5u << 20);
}

TEST_F(Covers, DiskCacheStaysWithinItsBoundOldestFirst) {
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("c" + std::to_string(i) + ".jpg");
        sp.set_file(names.back(), "image/jpeg", std::string(300000, static_cast<char>('a' + i)));
    }
    App app(settings({{"cover_cache_mb", "1"}}));
    // A store cut short by a kill: outside the count, so removed at the start.
    const std::string unfinished = app.data_dir + "/covers/.new.Ab12Cd";
    std::filesystem::create_directories(app.data_dir + "/covers");
    write_file(unfinished, std::string(900000, 'u'));
    ASSERT_TRUE(app.start()) << app.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(unfinished));
    name_covers(names);
    const std::vector<std::string> l = links(app);
    ASSERT_EQ(l.size(), names.size());
    for (const std::string& link : l) EXPECT_EQ(http_get(app.port, link).status, 200);
    EXPECT_LE(dir_bytes(app.data_dir + "/covers"), 1 << 20);
    // The newest is kept, the oldest was dropped and is fetched again.
    http_get(app.port, l.back());
    http_get(app.port, l.front());
    EXPECT_EQ(sp.requests_to("/img/" + names.back()).size(), 1u);
    EXPECT_EQ(sp.requests_to("/img/" + names.front()).size(), 2u);

    // A bound of 0 saved on the settings page acts without a restart: the
    // next image is served but not kept, and what was kept goes.
    ASSERT_EQ(http_post(app.port, "/api/settings", R"({"cover_cache_mb":0})").status, 200);
    EXPECT_EQ(http_get(app.port, l.back()).status, 200);
    EXPECT_EQ(sp.requests_to("/img/" + names.back()).size(), 2u);
    EXPECT_EQ(dir_bytes(app.data_dir + "/covers"), 0);
}

}  // namespace
