// The list scanner: which values it keeps of an answer, and that the same
// answer cut into runs anywhere (as it arrives) reads the same.
#include <gtest/gtest.h>

#include <string>

#include "buf.h"
#include "catalogue.h"
#include "standin.h"

namespace {

// An absent value shows as a bare dash and an empty one as two quotes, so the expected texts can
// tell a null pointer from "".
std::string field(const char* v) { return v ? "\"" + std::string(v) + "\"" : "-"; }

// Every element as id|name|lower|cover|ext|added, one per line.
std::string shown(const CatList& list) {
    std::string out;
    for (size_t i = 0; i < cat_size(list); ++i) {
        const CatItem it = cat_item(list, i);
        out += field(it.id) + "|" + field(it.name) + "|" + field(it.lower) + "|" + field(it.cover) + "|" +
               field(it.ext) + "|" + field(it.added) + "\n";
    }
    return out;
}

// The keys go in as id, name, cover, extension and added, then the one read when added is absent:
// an element with only last_modified 5 shows 5 as its added, while one with both keeps its added.
ListScanner movie_scanner() {
    return ListScanner("stream_id", "name", "stream_icon", "container_extension", "added", "last_modified");
}

// The size is passed along, so a NUL inside an answer does not end it early.
std::string read_whole(const std::string& answer) {
    ListScanner s = movie_scanner();
    s.feed(answer.data(), answer.size());
    return shown(s.take());
}

struct Case {
    const char* what;
    std::string answer;
    std::string want;
};

const Case kCases[] = {
    // A cover's "\/" is kept as "/": providers escape every slash of their
    // addresses, and the kept list is worth its bytes.
    {"fields as spelled, escapes kept but a cover's slashes, name folded",
     R"([{"stream_id":"7","name":"Am\u00e9lie \"X\" A\/B","stream_icon":"http:\/\/h\/a\\\/\u0062.jpg",)"
     R"("container_extension":"mkv","added":"1700000000"}])",
     "\"7\"|\"Am\\u00e9lie \\\"X\\\" A\\/B\"|\"am\\u00e9lie \\\"x\\\" a\\/b\"|\"http://h/a\\\\/\\u0062.jpg\"|\"mkv\"|"
     "\"1700000000\"\n"},
    {"bare values and null kept as their characters; absent keys are null",
     R"([{"stream_id": 12 ,"name":null,"added":true}, {"name":""}])",
     "\"12\"|\"null\"|\"null\"|-|-|\"true\"\n-|\"\"|\"\"|-|-|-\n"},
    {"the first value of a key counts; added falls back to last_modified",
     R"([{"name":"A","name":"B","last_modified":"5"},{"added":"1","last_modified":"2"}])",
     "-|\"A\"|\"a\"|-|-|\"5\"\n-|-|-|-|-|\"1\"\n"},
    {"keys inside nested values and strings that look like keys are not fields",
     R"([{"info":{"name":"inner","stream_id":"9"},"cast":["name","x"],"plot":"\"name\":\"fake\"","name":"Real"}])",
     "-|\"Real\"|\"real\"|-|-|-\n"},
    {"brackets inside strings do not count; non-object elements are passed over",
     R"([1,"a]",[{"name":"in an array"}],{"name":"x]}{"},null])", "-|\"x]}{\"|\"x]}{\"|-|-|-\n"},
    {"the array's end ends the list; an element never closed is left out",
     R"([{"name":"one"}] [{"name":"after"}])" "\n", "-|\"one\"|\"one\"|-|-|-\n"},
    {"cut answer", R"([{"name":"one"},{"name":"tw)", "-|\"one\"|\"one\"|-|-|-\n"},
    {"no array at all", R"({"user_info":{"auth":0}})", ""},
    {"a NUL byte is left out of a value", std::string("[{\"name\":\"a\0b\"}]", 16), "-|\"ab\"|\"ab\"|-|-|-\n"},
    {"an escaped backslash before the closing quote",
     R"([{"name":"end\\","stream_id":"3"}])", "\"3\"|\"end\\\\\"|\"end\\\\\"|-|-|-\n"},
};

TEST(ListScanner, KeepsTheFieldsOfEachObjectElement) {
    for (const Case& c : kCases) EXPECT_EQ(read_whole(c.answer), c.want) << c.what;
}

// Uses the same expected texts as the whole read, so any state lost between two calls of feed
// shows up as a difference.
TEST(ListScanner, AnswerCutAnywhereReadsTheSame) {
    for (const Case& c : kCases) {
        // One byte at a time: every boundary falls inside a key, a value, an
        // escape or between them somewhere.
        ListScanner bytes = movie_scanner();
        // ch is overwritten on each turn, so the scanner has to hold on to the bytes themselves
        // between calls, not to a pointer into the run it was fed.
        for (char ch : c.answer) bytes.feed(&ch, 1);
        EXPECT_EQ(shown(bytes.take()), c.want) << c.what;
        // The cut runs from after the first byte to before the last, so neither run is empty. The
        // ASSERT ends the test at the first wrong cut instead of reporting every position of a
        // broken case.
        for (size_t cut = 1; cut < c.answer.size(); ++cut) {
            ListScanner two = movie_scanner();
            two.feed(c.answer.data(), cut);
            two.feed(c.answer.data() + cut, c.answer.size() - cut);
            ASSERT_EQ(shown(two.take()), c.want) << c.what << ", cut at " << cut;
        }
    }
}

TEST(ListScanner, OverlongValuesAreCut) {
    // The id follows the overlong name, so finding it shows that the scanner went on to the
    // closing quote after it stopped keeping characters: 65535 of the 70000 are kept, and the rest
    // are passed over without upsetting the next key.
    const std::string answer = "[{\"name\":\"" + std::string(70000, 'N') + "\",\"stream_id\":\"1\"}]";
    ListScanner s = movie_scanner();
    s.feed(answer.data(), answer.size());
    const CatList list = s.take();
    ASSERT_EQ(cat_size(list), 1u);
    EXPECT_EQ(std::string(cat_item(list, 0).name).size(), 65535u);
    EXPECT_STREQ(cat_item(list, 0).id, "1");
}

TEST(CatMatches, FoldsAsciiOnlyAndLetsUnnamedElementsThrough) {
    const std::string answer = R"([{"name":"Silver RIVER"},{"name":"AMÉLIE"},{"stream_id":"3"}])";
    ListScanner s = movie_scanner();
    s.feed(answer.data(), answer.size());
    const CatList list = s.take();
    struct Want {
        const char* needle;
        bool river, amelie, unnamed;
    };
    // Folding turns "AMÉLIE" into "amÉlie", with É untouched, so the needle "amÉlie" finds it and
    // "amélie" does not. The third element has no name to compare and passes for each needle, as
    // all three do for the empty one.
    for (const Want& w : {Want{"river", true, false, true}, Want{"amélie", false, false, true},
                          Want{"amÉlie", false, true, true}, Want{"", true, true, true}}) {
        EXPECT_EQ(cat_matches(cat_item(list, 0), w.needle), w.river) << w.needle;
        EXPECT_EQ(cat_matches(cat_item(list, 1), w.needle), w.amelie) << w.needle;
        EXPECT_EQ(cat_matches(cat_item(list, 2), w.needle), w.unnamed) << w.needle;
    }
}

// The kept answers stay within their memory budget: past it the oldest
// go first, however long catalogue_ttl_s would keep them.
TEST(CatalogueCache, KeptAnswersStayWithinTheBudgetOldestFirst) {
    StandinProvider sp;
    Config c{};
    copy_field(c.iptv_api, sp.api_url());
    copy_field(c.iptv_user, "budget");
    copy_field(c.iptv_pass, "p");
    // Far longer than the test takes, so a second request for a series can only come from the
    // budget, not from expiry.
    c.catalogue_ttl_s = 900;
    // The long episode id makes each kept answer a little over 100000 bytes: three fit into
    // 350000, a fourth does not.
    const std::string info = "{\"info\":{\"name\":\"Show\"},\"episodes\":{\"1\":[{\"id\":\"" +
                             std::string(100000, '7') + "\"}]}}";
    sp.set_answer("get_series_info", info);
    // Room for about three of them.
    catalogue_set_budget(350000);
    const auto view = [&](int id) {
        const std::string extra = "&series_id=" + std::to_string(id);
        EXPECT_EQ(catalogue_series(c, extra.c_str()).how, CatHow::kOk);
    };
    // Provider requests for the series' details.
    const auto asked = [&](int id) {
        // The key name is part of the tail, so an id that merely ends in the same digit is not
        // counted.
        const std::string tail = "series_id=" + std::to_string(id);
        size_t n = 0;
        // The size check comes first because the subtraction would wrap around for a query shorter
        // than the tail.
        for (const RecordedRequest& r : sp.requests_to("/player_api.php"))
            n += r.query.size() >= tail.size() && r.query.compare(r.query.size() - tail.size(), tail.size(), tail) == 0;
        return n;
    };
    // Five answers with room for three: 1 and 2 have to go, and 3, 4 and 5 stay.
    for (int id = 1; id <= 5; ++id) view(id);
    // The kept ones are viewed again before 1 is, since fetching 1 anew needs room and may push
    // out another answer. Their counts stay at one because no request reaches the provider.
    view(5);
    view(4);
    EXPECT_EQ(asked(5), 1u) << "the newest is kept";
    EXPECT_EQ(asked(4), 1u);
    view(1);
    EXPECT_EQ(asked(1), 2u) << "the oldest gave way";
    // The budget is not tied to this test's objects, so it is raised to 256 MiB again for whatever
    // runs later in the same process.
    catalogue_set_budget(256u << 20);
}

}  // namespace
