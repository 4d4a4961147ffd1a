// The HTML pages through the real program, against the stand-in provider,
// compared byte for byte with the frame from the checkout's assets.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "standin.h"

namespace {

std::string asset(const char* name) { return read_file(std::string(REELCRATE_ASSETS) + "/" + name); }

// The whole page the program should send for a body: header with its first
// {{TITLE}} replaced and {{LOGOUT}} left out (no login here), body, script
// tag, footer.
std::string framed(const std::string& title, const std::string& body, const std::string& script = "") {
    // The title goes in exactly as given, so a caller whose title needs HTML escaping must escape
    // it first. An empty script name adds no script tag at all, which is what the category and
    // list pages expect.
    std::string head = asset("header.html");
    // The asset counts only up to its first zero byte. Without one, find gives npos and substr
    // keeps the whole text, so both forms of the file work; the footer is cut the same way.
    head = head.substr(0, head.find('\0'));
    const size_t at = head.find("{{TITLE}}");
    // The 9 is the length of {{TITLE}} and the 10 below that of {{LOGOUT}}. If a marker is
    // renamed, its count must change too, or part of the marker stays in the expected page or text
    // after it is lost.
    if (at != std::string::npos) head.replace(at, 9, title);
    const size_t logout = head.find("{{LOGOUT}}");
    if (logout != std::string::npos) head.erase(logout, 10);
    std::string foot = asset("footer.html");
    foot = foot.substr(0, foot.find('\0'));
    std::string page = head + body;
    if (!script.empty()) page += "<script src=\"" + script + "\"></script>";
    return page + foot;
}

// Cover links carry a tag made with the program's own key; pages are
// compared with every tag written as TAG.
std::string untagged(const std::string& page) {
    // The pattern wants 24 lower-case hex digits. A shorter tag is left as it is and a longer one
    // leaves its extra digits behind, so either makes the comparison fail. It starts at k= and not
    // at the separator, because the separator is &amp; in HTML attributes and \x26 inside script
    // strings.
    static const std::regex tag("k=[0-9a-f]{24}");
    return std::regex_replace(page, tag, "k=TAG");
}

// The leading quote closes the src attribute, so this text must directly follow a cover address.
// It also closes the span opened as card-img; a card without a cover has neither the image nor
// that span.
const std::string kImgTail = "' alt='' loading=lazy onerror=\"this.parentNode.style.display='none'\"></span>";
const std::string kFilter =
    "<input class=search type=search placeholder='Filter...' aria-label='Filter by name' oninput=filter(this)>";
// Used by the list pages and the search results alike, so a change to the sort control shows up in
// both groups of tests.
const std::string kSort =
    "<label class=sort>Sort <select onchange=sortCards(this)><option value=''>provider order</option>"
    "<option value=name>name</option><option value=new>newest first</option></select></label>";

class Pages : public ::testing::Test {
protected:
    // The provider is made first because the program's settings need its addresses. The teardown
    // goes the other way round, so the program is gone before the provider it talks to.
    static void SetUpTestSuite() {
        sp = new StandinProvider();
        app = new App({{"iptv_api", sp->api_url()},
                       {"stream_base", sp->base_url()},
                       {"iptv_user", "u"},
                       {"iptv_pass", "p"},
                       // Every case sets its own answer: nothing may come from a kept copy.
                       {"catalogue_ttl_s", "0"}});
        ASSERT_TRUE(app->start()) << app->stderr_text();
    }
    static void TearDownTestSuite() {
        delete app;
        delete sp;
    }
    // Without the cleared log, last_action() and the checks that no request was made would see the
    // calls of the test before.
    void SetUp() override {
        if (!app) GTEST_SKIP();
        sp->clear_requests();
    }

    // A function that returns a value cannot use ASSERT, so a wrong status is recorded and the
    // body is still returned for the caller's own comparison. Tests that expect another status,
    // such as a redirect, call http_get directly.
    static std::string page(const std::string& target) {
        HttpResult r = http_get(app->port, target);
        EXPECT_EQ(r.status, 200) << target;
        return untagged(r.body);
    }
    // The query of the last player-API call, from the action on.
    static std::string last_action() {
        // Everything before action= is dropped, so the expected strings need not repeat what
        // precedes it in the query. The rest is kept to the end, so an unexpected extra parameter
        // after the action fails an exact comparison. With no call logged the result is "(none)",
        // which tests use to show that the provider was left alone.
        auto reqs = sp->requests_to("/player_api.php");
        if (reqs.empty()) return "(none)";
        const std::string& q = reqs.back().query;
        const size_t at = q.find("action=");
        return at == std::string::npos ? q : q.substr(at);
    }

    static StandinProvider* sp;
    static App* app;
};
StandinProvider* Pages::sp = nullptr;
App* Pages::app = nullptr;

// The page itself holds no download rows, only a loading placeholder marked aria-busy and the
// script tag, so its text is the same whatever has been downloaded.
TEST_F(Pages, DownloadsPageIsFixed) {
    EXPECT_EQ(page("/downloads"),
              framed("Downloads",
                     "<h1 class=lbl>Downloads</h1><div class=dl-tools>"
                     "<button type=button class=btn onclick=\"clearDl('done')\">Clear finished</button>"
                     "<button type=button class=btn onclick=\"clearDl('failed')\">Clear failed</button>"
                     "<button type=button class=btn onclick=clearCancelled()>Clear cancelled and interrupted</button>"
                     "<button type=button class='btn btn-g' onclick=retryInterrupted()>Retry interrupted</button>"
                     "<button type=button class='btn btn-r' onclick=cleanPartials()>Delete partial files</button>"
                     "<label class=dl-filter>Show <select id=dl-filter><option value=''>all downloads</option>"
                     "<option value=live>active and queued</option><option value=done>finished</option>"
                     "<option value=error>failed</option><option value=stopped>cancelled or interrupted</option>"
                     "</select></label></div>"
                     "<div id=dl-table aria-busy=true><p class=loading>Loading\u2026</p></div>",
                     "/downloads.js"));
    EXPECT_TRUE(sp->requests_to("/player_api.php").empty());
}

// The start page lists each library with the free space of its file system,
// also for a library not created yet, and never waits on the provider.
TEST_F(Pages, StartPageShowsTheLibrariesWithoutAskingTheProvider) {
    // This makes the series library exist, while nothing here creates the movie library. The check
    // below asks the disk for each directory, so it holds whichever of the two exists.
    write_file(app->tv_dir + "/Show/x.mp4", "x");
    const std::string body = page("/");
    EXPECT_EQ(body.find("<h1"), body.rfind("<h1")) << "one level-one heading";
    for (const std::string& dir : {app->tv_dir, app->mov_dir}) {
        const size_t at = body.find("<code>" + dir + "</code>");
        ASSERT_NE(at, std::string::npos) << dir;
        // The slice ends at the first </dd> after the directory, so the free space and the "not
        // created yet" note are looked for in this library's entry and cannot be matched by the
        // other one's.
        const std::string lib = body.substr(at, body.find("</dd>", at) - at);
        EXPECT_NE(lib.find(" free of "), std::string::npos) << lib;
        EXPECT_EQ(lib.find("not created yet") != std::string::npos, !file_exists(dir)) << lib;
    }
    EXPECT_NE(body.find("<a href='settings'>Settings</a>"), std::string::npos);
    EXPECT_NE(body.find("<script src=\"/downloads.js\">"), std::string::npos);
    EXPECT_TRUE(sp->requests_to("/player_api.php").empty());
}

TEST_F(Pages, CategoryPagesEscapeAndDefaultEveryField) {
    // The four entries cover the ways a field can arrive. An id may be a string or a number (20
    // and 21); a missing id gives an empty one in the link, and a missing name shows as "?". A
    // null name shows as the word "null". The quote in a'b must become &#39; because the link
    // attribute is itself in single quotes, and & and < in a name are escaped as well.
    const std::string answer =
        R"([{"category_id":"20","category_name":"Drama","parent_id":0},)"
        R"({"category_id":21,"category_name":"Kids & Family <3"},)"
        R"({"category_name":null},{"category_id":"a'b","parent_id":0}])";
    struct Case {
        const char* target;
        const char* action;
        const char* heading;
        const char* link;
        const char* title;
        const char* self;
    };
    // Both pages get the same answer and must give the same markup apart from their own words and
    // links, so a difference between series and movies shows up here.
    for (const Case& c :
         {Case{"/series", "get_series_categories", "Series categories", "series/cat", "Series", "series"},
          Case{"/movies", "get_vod_categories", "Movie categories", "movies/cat", "Movies", "movies"}}) {
        const std::string open = std::string("<h1 class=lbl>") + c.heading + "</h1><a class=refresh href='" +
                                 c.self + "?refresh=1'>refresh</a>" + kFilter + "<div class=grid id=g>";
        const std::string a = std::string("<a class=card href='") + c.link + "?id=";
        sp->set_answer(c.action, answer);
        EXPECT_EQ(page(c.target),
                  framed(c.title, open + a + "20'><span class=card-name>Drama</span></a>" + a +
                                      "21'><span class=card-name>Kids &amp; Family &lt;3</span></a>" + a +
                                      "'><span class=card-name>null</span></a>" + a +
                                      "a&#39;b'><span class=card-name>?</span></a></div>"));
        EXPECT_EQ(last_action(), std::string("action=") + c.action);

        // Valid JSON, but an object with no list in it. The page explains this in its body and
        // still answers 200, which page() checks.
        sp->set_answer(c.action, R"({"user_info":{"auth":0}})");
        EXPECT_EQ(page(c.target),
                  framed(c.title,
                         "<section class=provider-error role=alert><h2>The provider sent no list</h2><p>Its "
                         "answer holds no catalogue; a refused account often looks like this.</p><p><a "
                         "href='settings#provider'>Test the provider connection</a></p></section>"))
            << "answer without an array";
    }
}

// The kind serves as breadcrumb text, link and path prefix at once, so it must be the lower-case
// path word, series or movies. The count is passed as complete text such as "4 results", and the
// grid is left open for the caller to add the cards and the closing tag.
std::string list_head(const char* kind, const char* title, const char* count, const char* id) {
    return std::string("<p class=bc><a href='") + kind + "'>" + kind + "</a> / category</p><h1 class=lbl>" + title +
           "</h1><a class=refresh href='" + kind + "/cat?id=" + id + "&amp;refresh=1'>refresh</a><div class=tools>" +
           kFilter + kSort + "<p class=count>" + count + "</p></div><div class=grid id=g>";
}

// Every card carries its name and time added for the sort: movies' "added",
// series' "last_modified".
TEST_F(Pages, SeriesListCards) {
    // The ~ in the raw string delimiter is needed because the title ends in a bracket followed by
    // a quote, which would close a plain raw string. Between them the four entries have ids and
    // times as numbers and as strings, and an empty, a null and a missing cover. The second name
    // keeps the backslash of its JSON escape, so \" in the answer is expected as \&quot; on the
    // card.
    sp->set_answer("get_series&category_id=20",
                   R"~([{"num":1,"name":"Harbour Lights (2019)","series_id":101,"cover":"http://x/101.jpg",)~"
                   R"("last_modified":"1700000000"},)"
                   R"({"name":"Say \"Hi\" & <b>","series_id":"102","cover":"","last_modified":1700000001},)"
                   R"({"series_id":"103","cover":null},{"name":"O'Neil"}])");
    EXPECT_EQ(page("/series/cat?id=20"),
              framed("Series",
                     list_head("series", "Series", "4 results", "20") +
                         "<a class=card href='series/show?id=101' data-name='Harbour Lights (2019)' "
                         "data-added='1700000000'><span class=card-img><img src='/cover?u=http://x/101.jpg&amp;k=TAG" +
                         kImgTail + "<span class=card-name>Harbour Lights (2019)</span></a>" +
                         R"(<a class=card href='series/show?id=102' data-name='Say \&quot;Hi\&quot; &amp; &lt;b&gt;' )"
                         R"(data-added='1700000001'><span class=card-name>Say \&quot;Hi\&quot; &amp; &lt;b&gt;</span></a>)"
                         // Only an http or https address becomes a cover.
                         "<a class=card href='series/show?id=103' data-name='?' data-added=''>"
                         "<span class=card-name>?</span></a>" +
                         "<a class=card href='series/show?id=' data-name='O&#39;Neil' data-added=''>"
                         "<span class=card-name>O&#39;Neil</span></a></div>"));
}

// A movie card is a button named "Download TITLE" that hands every value to dlMov.
TEST_F(Pages, MovieListCardsPassEveryValueToDlMov) {
    // The extension follows two rules: a missing one becomes mp4, as for 3004, while an empty one
    // is passed on empty, as for 3003. The last name holds a real line break. It stays in the HTML
    // attributes and the visible name but is dropped from the dlMov argument, giving 'LineBreak',
    // because a bare line break would end the script string with an error.
    sp->set_answer("get_vod_streams&category_id=7",
                   R"~([{"name":"The Quiet Orchard (2008)","stream_id":3001,"stream_icon":"http://x/m.jpg",)~"
                   R"("container_extension":"mp4","added":"1700000000"},)"
                   R"({"name":"Amélie's \"Garden\" <&>","stream_id":"3002","stream_icon":null,"container_extension":"mkv"},)"
                   R"({"stream_id":"3003","container_extension":""},)"
                   "{\"name\":\"Line\nBreak\",\"stream_id\":\"3004\",\"stream_icon\":\"\"}]");
    // This is the HTML form, used for data-name, aria-label and the visible name. The dlMov
    // argument needs the script form instead: ' becomes \', the backslash is doubled, and ", < , &
    // and > become \x22, \x3c, \x26 and \x3e, so no character can end either the script string or
    // the onclick attribute around it.
    const std::string amelie = R"(Amélie&#39;s \&quot;Garden\&quot; &lt;&amp;&gt;)";
    EXPECT_EQ(
        page("/movies/cat?id=7"),
        framed("Movies",
               list_head("movies", "Movies", "4 results", "7") +
                   "<button type=button class='card card-mov' data-name='The Quiet Orchard (2008)' "
                   "data-added='1700000000' aria-label='Download The Quiet Orchard (2008)' "
                   R"~(onclick="dlMov('3001','The Quiet Orchard (2008)','mp4','/cover?u=http://x/m.jpg\x26k=TAG',)~"
                   R"~(this)"><span class=card-img><img src='/cover?u=http://x/m.jpg&amp;k=TAG)~" +
                   kImgTail + "<span class=card-name>The Quiet Orchard (2008)</span></button>" +
                   "<button type=button class='card card-mov' data-name='" + amelie + "' data-added='' "
                   "aria-label='Download " + amelie + "' " +
                   R"~(onclick="dlMov('3002','Amélie\'s \\\x22Garden\\\x22 \x3c\x26\x3e','mkv','',this)">)~"
                   "<span class=card-name>" + amelie + "</span></button>" +
                   "<button type=button class='card card-mov' data-name='?' data-added='' aria-label='Download ?' "
                   R"~(onclick="dlMov('3003','?','','',this)"><span class=card-name>?</span></button>)~"
                   "<button type=button class='card card-mov' data-name='Line\nBreak' data-added='' "
                   "aria-label='Download Line\nBreak' "
                   R"~(onclick="dlMov('3004','LineBreak','mp4','',this)"><span class=card-name>Line)~"
                   "\nBreak</span></button></div>"));
}

TEST_F(Pages, ListPagesAskForTheCategoryOrSeriesOfTheQuery) {
    struct Case {
        std::string target, want;
    };
    // Over-long ids are cut, not refused: 200 sevens reach the provider as 114, and 60 eights on
    // the series page as 52. The id may also come as category_id, and unrelated parameters such as
    // x=1 are not passed on. In 1%262 the encoded & stays encoded, so it cannot start a parameter
    // of its own in the provider's query. Unlike a list page, the series page still asks when the
    // id is missing.
    const Case cases[] = {
        {"/series/cat?id=20", "action=get_series&category_id=20"},
        {"/series/cat?category_id=5", "action=get_series&category_id=5"},
        {"/movies/cat?id=9&x=1", "action=get_vod_streams&category_id=9"},
        {"/series/cat?id=" + std::string(200, '7'), "action=get_series&category_id=" + std::string(114, '7')},
        {"/series/show?id=101", "action=get_series_info&series_id=101"},
        {"/series/show", "action=get_series_info&series_id="},
        {"/series/show?id=1%262", "action=get_series_info&series_id=1%262"},
        {"/series/show?id=" + std::string(60, '8'), "action=get_series_info&series_id=" + std::string(52, '8')},
    };
    for (const Case& c : cases) {
        // The returned HTML is not needed; the call is made for the request it causes, and its
        // status is still checked.
        page(c.target);
        EXPECT_EQ(last_action(), c.want) << c.target;
    }
}

// A list page asks for one category. Without a usable id (none, empty,
// blank, not digits) the provider would send its whole catalogue, outside
// the bound on such transfers and kept as one more copy per spelling: the
// page sends the browser back to the categories instead.
TEST_F(Pages, ListPagesWithoutACategoryGoBackToTheCategories) {
    struct Case {
        std::string target, location;
    };
    // The ids are judged after decoding: + and %20 are both a blank, and a%26b%23c reads a&b#c. In
    // 12x a single letter after the digits is enough to make the id unusable, and a refresh
    // parameter does not change that.
    const Case cases[] = {
        {"/series/cat", "/series"},
        {"/series/cat?id=", "/series"},
        {"/series/cat?id=+", "/series"},
        {"/movies/cat?id=%20", "/movies"},
        {"/movies/cat?id=a%26b%23c", "/movies"},
        {"/movies/cat?id=12x&refresh=1", "/movies"},
    };
    for (const Case& c : cases) {
        const HttpResult r = http_get(app->port, c.target);
        EXPECT_EQ(r.status, 303) << c.target;
        // The line breaks on both sides pin the whole header value, so a redirect to a longer
        // address such as /series/cat does not pass for /series.
        EXPECT_NE(r.head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << r.head;
    }
    EXPECT_EQ(last_action(), "(none)");
}

// The name is needed in two forms, since the same page shows it as HTML and assigns it to a script
// variable. The id 101 is written into the text, so only pages requested with id=101 can match.
// The order of the variables matters to other tests too: they cut SEASONS out up to the LIB line,
// and LIB up to the closing script tag.
std::string show_body(const std::string& name_html, const std::string& name_js, const std::string& cover_js,
                      const std::string& seasons, const std::string& held = "{}") {
    return "<p class=bc><a href='series'>series</a> / " + name_html + "</p><h1 class=lbl>" + name_html +
           "</h1><a class=refresh href='series/show?id=101&amp;refresh=1'>refresh</a><div id=tabs></div><div id=seasons></div><div class=dl-bar>"
           "<button type=button class='btn btn-g' id=dl-selected onclick=dlSelected()><svg class=ico "
           "viewBox='0 0 24 24' aria-hidden=true><path d='M12 3v12M7 10l5 5 5-5M4 20h16'/></svg>"
           "Download selected</button></div><script>var TITLE='" +
           name_js + "';\nvar SERIES_ID='101';\nvar COVER='" + cover_js + "';\nvar SEASONS=" + seasons +
           ";\nvar LIB=" + held + ";</script>";
}

TEST_F(Pages, SeriesPageHandsNameCoverAndEpisodesToTheScript) {
    const std::string episodes =
        R"({"1":[{"id":"90011","episode_num":1,"title":"T","container_extension":"mkv",)"
        R"("info":{"duration":"00:45:12"}},{"id":"90012","episode_num":"2","info":[]}]})";
    struct Case {
        std::string answer, name_html, name_js, cover_js, seasons;
    };
    // The name in info wins over a season's name that comes earlier in the answer; without it a
    // top-level name is used, or in the third case the episode's "Ep". Usable episodes are handed
    // on as they came, even with a leading blank. They become {} when they are missing, cut off,
    // an array or not valid JSON, and also when a title holds a lone brace. The + in a cover
    // address must become %2B, because a bare + in a query reads as a blank.
    const Case cases[] = {
        {R"({"seasons":[{"season_number":1,"name":"Season 1","cover":"http://x/s1.jpg"}],)"
         R"~("info":{"name":"Harbour Lights (2019)","cover":"http://x/101.jpg"},"episodes":)~" +
             episodes + "}",
         "Harbour Lights (2019)", "Harbour Lights (2019)", R"(/cover?u=http://x/101.jpg\x26k=TAG)", episodes},
        // Only an http or https address becomes a cover; JSON escapes are read.
        {R"({"name":"Only Name","cover":"c.jpg","episodes":{}})", "Only Name", "Only Name", "", "{}"},
        {R"({"info":{"cover":"https:\/\/x\/a+b.jpg"},"episodes":{"1":[{"id":"1","name":"Ep"}]}})", "Ep", "Ep",
         R"(/cover?u=https://x/a%2Bb.jpg\x26k=TAG)",
         R"({"1":[{"id":"1","name":"Ep"}]})"},
        {R"({"info":{"name":"A"},"episodes": {"1":[]}})", "A", "A", "", R"( {"1":[]})"},
        {R"({"info":{"name":"A"},"episodes":[[{"id":"1"}],[{"id":"2"}]]})", "A", "A", "", "{}"},
        {R"({"info":{"name":"A"},"episodes":[]})", "A", "A", "", "{}"},
        {R"({"info":{"name":"A"},"episodes":{"1":[{"id":"9","title":"a } b"}]}})", "A", "A", "", "{}"},
        {R"({"info":{"name":"A"},"episodes":{"1":[{"id":"9","title":"a { b"}]}})", "A", "A", "", "{}"},
        {R"({"info":{"name":"A"},"episodes":{"1":[{"id":1,}]}})", "A", "A", "", "{}"},
        {R"({"info":{"name":"A"},"episodes":)", "A", "A", "", "{}"},
        {R"({"info":{"name":"A"}})", "A", "A", "", "{}"},
        {R"({"info":{"name":null,"cover":null}})", "null", "null", "", "{}"},
        {"{\"info\":{\"name\":\"Bob's\nShow\"}}", "Bob&#39;s\nShow", R"(Bob\'sShow)", "", "{}"},
        {R"({"info":{"name":"</script><b>","cover":"c'1"},"episodes":{"1":[{"id":"1","title":"a</script>b"}]}})",
         "&lt;/script&gt;&lt;b&gt;", R"(\x3c/script\x3e\x3cb\x3e)", "",
         R"({"1":[{"id":"1","title":"a\u003c/script>b"}]})"},
    };
    for (const Case& c : cases) {
        sp->set_answer("get_series_info", c.answer);
        EXPECT_EQ(page("/series/show?id=101"),
                  framed("Series", show_body(c.name_html, c.name_js, c.cover_js, c.seasons), "/series_show.js"))
            << c.answer;
    }
}

TEST_F(Pages, SeriesPageEpisodesReadBackUnchanged) {
    sp->set_answer("get_series_info",
                   R"({"info":{"name":"A"},"episodes":{"1":[{"id":"1","title":"a</script><b>"}]}})");
    const std::string body = page("/series/show?id=1");
    const std::string key = "var SEASONS=";
    // The end marker includes the line break and the next variable's name, so a semicolon inside
    // an episode title cannot cut the text short.
    const size_t from = body.find(key) + key.size();
    const std::string seasons = body.substr(from, body.find(";\nvar LIB=", from) - from);
    EXPECT_EQ(seasons.find("</"), std::string::npos);
    // With the last argument false a syntax error gives a discarded value instead of an exception,
    // so the failure can be reported together with the text that did not parse.
    const auto parsed = nlohmann::json::parse(seasons, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << seasons;
    EXPECT_EQ(parsed["1"][0]["title"], "a</script><b>");
}

// Provider values nested deeper than any stack could recurse: only strings
// and numbers are read, anything else counts as absent.
TEST_F(Pages, SeriesPageReadsOnlyScalarsOfDeeplyNestedAnswers) {
    // 100,000 brackets opened and closed again: well-formed JSON, but a parser that calls itself
    // once per level would run out of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Season 1, episode 1 of the show "Deep" is on disk, so an episode whose id and number can
    // both be read must be reported as held.
    write_file(app->tv_dir + "/Deep/Season 01/Deep S01E01.mp4", "whole");
    struct Case {
        std::string episodes, held;
    };
    // In the first case only the second episode has a readable id, so 7 alone is held. In the
    // third the nested extension counts as missing and falls back to mp4, which gives the key
    // 7.mp4. In the second and fourth the id or the episode number is unreadable, so nothing can
    // be matched to the file and LIB stays {}.
    const Case cases[] = {
        {R"({"1":[{"id":)" + deep + R"(,"episode_num":"1"},{"id":"7","episode_num":"1"}]})", R"({"7.mp4":{"s":"lib"}})"},
        {R"({"1":[{"id":{"a":)" + deep + R"(},"episode_num":"1"}]})", "{}"},
        {R"({"1":[{"id":"7","episode_num":"1","container_extension":)" + deep + R"(,"title":)" + deep + "}]}",
         R"({"7.mp4":{"s":"lib"}})"},
        {R"({"1":[{"id":"7","episode_num":)" + deep + "}]}", "{}"},
    };
    for (const Case& c : cases) {
        // The trace shows the short expected value, since the episodes text can run to hundreds of
        // thousands of characters.
        SCOPED_TRACE(c.held);
        sp->set_answer("get_series_info", R"({"info":{"name":"Deep"},"episodes":)" + c.episodes + "}");
        const std::string show = page("/series/show?id=5");
        const std::string key = "var LIB=";
        const size_t from = show.find(key);
        ASSERT_NE(from, std::string::npos);
        EXPECT_EQ(show.substr(from + key.size(), show.find(";</script>", from) - from - key.size()), c.held);
    }
}

// The query must come in already escaped, because it is placed inside a single-quoted attribute.
// Exactly one of the two options is marked as selected.
std::string search_form(const std::string& q_html, bool movies) {
    return "<h1 class=lbl>Search</h1><form method=get action='search' class=sform role=search>"
           "<input class=search type=search name=q placeholder='name...' aria-label='Search by name' value='" +
           q_html + "'><select name=type aria-label='Search in'><option value=series" +
           (movies ? "" : " selected") + ">series</option><option value=movies" + (movies ? " selected" : "") +
           ">movies</option></select><button type=submit class='btn btn-s'>go</button></form>";
}

// The search page: the form, then the results part search-as-you-type replaces.
std::string search_page(const std::string& form, const std::string& results = "") {
    return framed("Search", form + "<div id=results>" + results + "</div>", "/search.js");
}

// The refresh link must already hold a query string, with its & written as &amp;, since a further
// parameter is appended to it. Only a count of 1 is written in the singular.
std::string results(int n, const std::string& cards, const std::string& refresh) {
    return "<div class=tools>" + kSort + "<p class=count>" + std::to_string(n) + (n == 1 ? " result" : " results") +
           "</p></div><a class=refresh href='" + refresh + "&amp;refresh=1'>refresh</a><div class=grid id=g>" +
           cards + "</div>";
}

TEST_F(Pages, SearchWithoutQueryShowsOnlyTheForm) {
    struct Case {
        const char* target;
        bool movies;
    };
    // Only the exact lower-case word movies selects movies; "Movies" falls back to series. An
    // empty q counts the same as none.
    for (const Case& c : {Case{"/search", false}, Case{"/search?type=movies", true}, Case{"/search?q=&type=movies", true},
                          Case{"/search?type=Movies", false}}) {
        EXPECT_EQ(page(c.target), search_page(search_form("", c.movies))) << c.target;
    }
    EXPECT_TRUE(sp->requests_to("/player_api.php").empty());
}

TEST_F(Pages, SearchFiltersTheWholeCatalogueByName) {
    sp->set_answer("get_series", R"([{"name":"Silver River","series_id":1},{"name":"Other Stories","series_id":2},)"
                                 R"({"series_id":3,"cover":""},{"name":"am\u00e9lie","series_id":4},)"
                                 R"({"name":"Amélie","series_id":5},{"name":"AMÉLIE","series_id":6}])");
    sp->set_answer("get_vod_streams", R"([{"name":"It's Here","stream_id":1,"container_extension":"mkv"},)"
                                      R"({"name":"Nope","stream_id":2}])");
    const auto series_card = [](const char* id, const char* name) {
        return std::string("<a class=card href='series/show?id=") + id + "' data-name='" + name +
               "' data-added=''><span class=card-name>" + name + "</span></a>";
    };
    // The entry without a name is expected in every series search, even for zzz, which matches
    // nothing else. That is why the counts below are one higher than the number of matching names.
    const std::string unnamed = series_card("3", "?");
    struct Case {
        std::string target, form, results, action;
    };
    // The refresh link is built from the query as it was understood, not copied: the quote comes
    // back as %27 and é as %C3%A9, and type=Movies turns into type=series.
    const Case cases[] = {
        {"/search?q=RIVER", search_form("RIVER", false),
         results(2, series_card("1", "Silver River") + unnamed, "search?q=RIVER&amp;type=series"), "action=get_series"},
        {"/search?q=the&type=Movies", search_form("the", false),
         results(2, series_card("2", "Other Stories") + unnamed, "search?q=the&amp;type=series"), "action=get_series"},
        {"/search?q=%C3%A9lie", search_form("élie", false),
         results(2, unnamed + series_card("5", "Amélie"), "search?q=%C3%A9lie&amp;type=series"), "action=get_series"},
        {"/search?q=zzz", search_form("zzz", false), results(1, unnamed, "search?q=zzz&amp;type=series"),
         "action=get_series"},
        {"/search?q=it%27s&type=movies", search_form("it&#39;s", true),
         results(1,
                 "<button type=button class='card card-mov' data-name='It&#39;s Here' data-added='' "
                 "aria-label='Download It&#39;s Here' "
                 R"~(onclick="dlMov('1','It\'s Here','mkv','',this)"><span class=card-name>It&#39;s Here</span>)~"
                 "</button>",
                 "search?q=it%27s&amp;type=movies"),
         "action=get_vod_streams"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page(c.target), search_page(c.form, c.results)) << c.target;
        // The action must be checked before the next request, which calls the provider for the
        // same search. It carries no category, so the whole list is asked for.
        EXPECT_EQ(last_action(), c.action) << c.target;
        // The results part alone, as search-as-you-type asks for it.
        EXPECT_EQ(page("/search/results?" + c.target.substr(c.target.find('?') + 1)), c.results) << c.target;
    }
}

// What is in the library and the download list, on the series page and the
// movie cards: files on disk, rows of every kind, and the two together.
TEST(LibraryPages, EpisodesAndMoviesSayWhatIsHeldAlready) {
    StandinProvider sp;
    App app({{"iptv_api", sp.api_url()}, {"stream_base", sp.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}});
    const std::string season1 = app.tv_dir + "/Harbour Lights (2019)/Season 01/Harbour Lights (2019) S01E";
    write_file(season1 + "01.mkv", "whole");
    write_file(season1 + "03.mkv", "");  // an empty file counts as not downloaded
    write_file(app.mov_dir + "/The Quiet Orchard (2008)/The Quiet Orchard (2008).mp4", "whole");
    write_file(app.mov_dir + "/Northbound Night Train/other.mp4", "not the film's name");
    // Written before the start, as the rows have to be there when the program loads its history. A
    // row still marked downloading cannot be running after a restart and is expected as stopped.
    write_file(app.data_dir + "/history.json",
               R"([{"id":"90013.mkv","name":"E3","status":"error: x"},{"id":"90021.mkv","name":"E4","status":"cancelled"},)"
               R"({"id":"3002.mkv","name":"Am","status":"downloading"},{"id":"3003.mp4","name":"N","status":"done"}])");
    StreamSpec slow;
    // Large and slow enough that this episode is still downloading while the pages below are read.
    slow.size = 50'000'000;
    slow.rate_bps = 200'000;
    sp.set_stream("90012.mp4", slow);
    ASSERT_TRUE(app.start()) << app.stderr_text();
    // One running, and behind it a new row for the episode that has a cancelled one.
    http_post(app.port, "/api/download",
              R"~({"series_title":"Harbour Lights (2019)","season":"1","episodes":[{"id":"90012","episode_num":"02","ext":"mp4"}]})~");
    // Waits for the first percent, since the page is later expected to report a progress of at
    // least 1. The text searched for also matches 10 to 19, which does no harm here.
    ASSERT_TRUE(app.wait_downloads([](const std::string& b) { return b.find("\"pct\":1") != std::string::npos; }, 20000));
    http_post(app.port, "/api/download",
              R"~({"series_title":"Harbour Lights (2019)","season":"2","episodes":[{"id":"90021","episode_num":"01","ext":"mkv"}]})~");

    const std::string show = http_get(app.port, "/series/show?id=101").body;
    const std::string key = "var LIB=";
    const size_t from = show.find(key) + key.size();
    const auto held = nlohmann::json::parse(show.substr(from, show.find(";</script>", from) - from), nullptr, false);
    ASSERT_TRUE(held.is_object()) << show;
    // The four entries each come from a different source. 90011 is the file on disk and 90012 the
    // running download. 90013 has only an empty file, so its failed row decides, and for 90021 the
    // new queued row wins over the old cancelled one.
    EXPECT_EQ(held.size(), 4u) << held.dump();
    EXPECT_EQ(held["90011.mkv"]["s"], "lib");
    EXPECT_EQ(held["90012.mp4"]["s"], "downloading");
    EXPECT_GE(held["90012.mp4"]["p"], 1);
    EXPECT_EQ(held["90013.mkv"]["s"], "failed");
    EXPECT_EQ(held["90021.mkv"]["s"], "queued");

    // All three films checked below have an r in their names, so the search page must show the
    // same cards as the category page.
    for (const std::string target : {"/movies/cat?id=1", "/search?q=r&type=movies"}) {
        SCOPED_TRACE(target);
        const std::string list = http_get(app.port, target).body;
        EXPECT_NE(list.find("<button type=button class='card card-mov' data-held=lib data-name='The Quiet Orchard (2008)' "
                            "data-added='1700000000' aria-label='Download The Quiet Orchard (2008) in library'"),
                  std::string::npos);
        EXPECT_NE(list.find("The Quiet Orchard (2008)</span> <span class='held-tag held-lib'>in library</span></button>"),
                  std::string::npos);
        // Loaded as interrupted: stopped. Done, but its file is not there: nothing.
        EXPECT_NE(list.find("data-held=stopped data-name='Amélie&#39;s Garden'"), std::string::npos);
        // data-name directly after the class proves that there is no data-held: the film's
        // directory exists, but the file in it does not carry the film's name.
        EXPECT_NE(list.find("<button type=button class='card card-mov' data-name='Northbound Night Train'"),
                  std::string::npos);
    }
    http_post(app.port, "/api/cancel", R"({"id":"90012.mp4"})");
}

// A title that keeps no letter a file name may hold, or a show its provider
// gave no name, is saved under its id ("Movie 5", "Series 101"); the pages
// look for it there.
TEST(LibraryPages, TitlesThatKeepNoLetterAreLookedForUnderTheirIds) {
    StandinProvider sp;
    sp.set_answer("get_vod_streams",
                  R"([{"stream_id":5,"name":"Мир","container_extension":"mkv","added":"1700000000"}])");
    sp.set_answer("get_series_info", R"({"info":{"name":"Мир"},)"
                                     R"("episodes":{"1":[{"id":"61","episode_num":1,"container_extension":"mkv"}]}})");
    // An answer set with a series_id applies to that series alone; series 101 gets the general
    // answer above.
    sp.set_answer("get_series_info&series_id=102",
                  R"({"info":{},"episodes":{"1":[{"id":"62","episode_num":1,"container_extension":"mkv"}]}})");
    sp.set_answer("get_series_info&series_id=103", R"({"info":{"name":""},"episodes":{}})");
    App app({{"iptv_api", sp.api_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}});
    write_file(app.mov_dir + "/Movie 5/Movie 5.mkv", "whole");
    write_file(app.tv_dir + "/Series 101/Season 01/Series 101 S01E01.mkv", "whole");
    write_file(app.tv_dir + "/Series 102/Season 01/Series 102 S01E01.mkv", "whole");
    ASSERT_TRUE(app.start()) << app.stderr_text();

    const std::string list = http_get(app.port, "/movies/cat?id=1").body;
    EXPECT_NE(list.find("data-held=lib data-name='Мир'"), std::string::npos) << list;
    const std::string show = http_get(app.port, "/series/show?id=101").body;
    EXPECT_NE(show.find("var SERIES_ID='101';"), std::string::npos);
    EXPECT_NE(show.find(R"(var LIB={"61.mkv":{"s":"lib"}};)"), std::string::npos) << show;
    const std::string nameless = http_get(app.port, "/series/show?id=102").body;
    EXPECT_NE(nameless.find("<h1 class=lbl>Unknown</h1>"), std::string::npos);
    // The word "Unknown" is only for the heading. The script gets an empty title, so the
    // placeholder cannot be taken for the show's real name, and the library is searched under
    // "Series 102".
    EXPECT_NE(nameless.find("var TITLE='';"), std::string::npos);
    EXPECT_NE(nameless.find(R"(var LIB={"62.mkv":{"s":"lib"}};)"), std::string::npos) << nameless;
    EXPECT_NE(http_get(app.port, "/series/show?id=103").body.find("<h1 class=lbl>Unknown</h1>"), std::string::npos);
}

// A provider that refuses the account answers the series details, as it does
// the lists, with its login answer: the page names that instead of showing an
// empty series called "Unknown" with a download button. So does an answer
// with no series in it at all.
TEST_F(Pages, SeriesPageOfARefusedAccountSaysSo) {
    // Three answers without a series: a login object, an empty list and an empty body. Each must
    // give the explanation and leave out the download button.
    for (const char* answer : {R"({"user_info":{"auth":0}})", "[]", ""}) {
        sp->set_answer("get_series_info", answer);
        const std::string body = page("/series/show?id=101");
        EXPECT_NE(body.find("<h2>The provider sent no list</h2>"), std::string::npos) << answer << body;
        EXPECT_EQ(body.find("id=dl-selected"), std::string::npos) << answer << body;
    }
}

}  // namespace
