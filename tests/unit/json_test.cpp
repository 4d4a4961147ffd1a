/*
 * Table tests for the helpers that read and write JSON, decode URLs and escape text for pages. Two
 * kinds of reader are covered: json_str and json_array scan the text and return raw pieces of it,
 * while json_rows follows the structure and returns decoded fields. The three JSON writers, to a
 * stream, to a StrBuf and to a std::string, are held to the same bytes, and a round trip through
 * json_rows shows that what is written can be read again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.h"

namespace {

using Strings = std::vector<std::string>;

// open_memstream sets data and size for good when the stream is closed, so fclose comes before
// they are read. The buffer then belongs to the caller and is freed here.
std::string written(const char* text) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    fwrite_json_str(f, text);
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

// Starts with a "[" in the buffer, so a function that overwrites instead of appending fails. This
// is why the expected texts of its callers begin with that bracket.
std::string buffered(void (*fn)(StrBuf*, const char*), const char* text) {
    StrBuf b;
    buf_str(&b, "[");
    fn(&b, text);
    return std::string(b.data, b.len);
}

// want null: the result must be null (absent), which is not the empty text.
void expect_text(const CText& got, const char* want, const char* input) {
    if (!want) {
        EXPECT_EQ(got, nullptr) << input;
    } else {
        // A failed assertion leaves this helper alone; the caller's loop goes on with its next
        // case.
        ASSERT_NE(got, nullptr) << input;
        EXPECT_STREQ(got.get(), want) << input;
    }
}

// json_str looks for the quoted key anywhere in the text, so the first hit wins, even in a nested
// object or as a value. In {"title":"id","id":7} the key id is first met as title's value; a comma
// follows it, so the result is empty. A missing key gives null instead.
TEST(JsonStr, ValueRules) {
    struct Case { const char* text; const char* key; const char* want; };
    // A quoted value is returned with its escapes still in place. An unquoted one runs to the next
    // comma or closing bracket, which is why "17 " keeps its space. Spaces and colons after the
    // key are skipped but a newline or tab is not, so in the newline case the value starts with
    // the newline and keeps its quotes.
    for (const Case& c : {
             Case{R"({"name":"plain","x":1})", "name", "plain"},
             Case{R"({"name" : : "spaced"})", "name", "spaced"},
             Case{R"({"name":"say \"hi\"","x":1})", "name", R"(say \"hi\")"},
             Case{R"({"title":"id","id":7})", "id", ""},
             Case{R"({"info":{"name":"inner"},"name":"outer"})", "name", "inner"},
             Case{R"({"ts":17 })", "ts", "17 "},
             Case{"{\"ts\":17\n}", "ts", "17\n"},
             Case{R"({"a":})", "a", ""},
             Case{R"({"a":])", "a", ""},
             Case{R"({"a":,"b":2})", "a", ""},
             Case{R"({"a":2})", "missing", nullptr},
             Case{R"({"a")", "a", ""},
             Case{R"({"a":"never closed)", "a", "never closed"},
             Case{"{\"a\":\n\"v\",\"b\":1}", "a", "\n\"v\""},
             Case{"{\"a\":\t1}", "a", "\t1"},
             Case{R"({"a":true,"b":2})", "a", "true"},
             Case{R"({"a":"[]{}","b":2})", "a", "[]{}"},
             // An escaped backslash at the end still closes at its own quote.
             Case{R"({"path":"C:\\","next":"x"})", "path", R"(C:\\)"},
             Case{R"({"path":"a\\\"b","next":"x"})", "path", R"(a\\\"b)"},
             Case{R"({"a":"ends in \)", "a", R"(ends in \)"},
         }) {
        expect_text(json_str(c.text, c.key), c.want, c.text);
    }
    EXPECT_EQ(json_str(nullptr, "a"), nullptr);
    EXPECT_EQ(json_str("{\"a\":1}", nullptr), nullptr);
}

// The first "[" in the text opens the array, however deep it lies, and its matching "]" ends it.
// Objects and inner arrays come back as raw text, while numbers, strings and null are passed over.
// Brackets inside strings do not count, and an element cut off by the end of the text is dropped.
TEST(JsonArray, SplitsObjectsOfTheFirstArray) {
    struct Case { const char* text; Strings want; };
    const std::vector<Case> cases = {
        {R"([{"a":"]"},{"b":"x\"}"}])", {R"({"a":"]"})", R"({"b":"x\"}"})"}},
        {R"([1,"two",3.5,null])", {}},
        {"[", {}},
        {R"({"episodes":{"1":[{"id":1},{"id":2}]}})", {R"({"id":1})", R"({"id":2})"}},
        {R"([{"id":1},{"id":2,"t":"cut)", {R"({"id":1})"}},
        {R"([{"a":{"b":[1,2]}},{}])", {R"({"a":{"b":[1,2]}})", "{}"}},
        // Escaped backslashes before a quote: the quote really closes.
        {R"([{"p":"C:\\"},{"p":"\\\\"},{"q":"\\\"}"}])",
         {R"({"p":"C:\\"})", R"({"p":"\\\\"})", R"({"q":"\\\"}"})"}},
        // Keys after the array's end (a download request body) are not elements.
        {R"([{"id":1}],"series":{"name":"x"},"more":[{"id":9}]})", {R"({"id":1})"}},
        {"[[1,2],[3]]", {"[1,2]", "[3]"}},
    };
    for (const Case& c : cases) {
        auto got = json_array(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // No value means that there was no array to split. A lone "[" in the table above gives an
    // empty list instead, so callers can tell the two apart.
    EXPECT_FALSE(json_array(nullptr).has_value());
    EXPECT_FALSE(json_array(R"({"a":1})").has_value());
}

// Two hundred elements, far more than in the table above, to show that neither number nor order
// suffers as the list grows.
TEST(JsonArray, KeepsManyElementsInOrder) {
    std::string text = "[";
    Strings want;
    for (int i = 0; i < 200; ++i) {
        want.push_back("{\"id\":" + std::to_string(i) + "}");
        text += (i ? "," : "") + want.back();
    }
    text += "]";
    auto got = json_array(text.c_str());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
}

// Bytes below 0x20 vanish, so a tab between a and b leaves "ab", but 0x7f stays. json_escaped
// gives the same text without the quotes around it, so they are added for the comparison.
TEST(JsonWrite, EscapesQuoteAndBackslashAndDropsControlBytes) {
    struct Case { const char* text; const char* want; };
    for (const Case& c : {Case{"a\tb\"c\\d", R"("ab\"c\\d")"}, Case{"", R"("")"},
                          Case{"caf\xc3\xa9 \x7f\n\x1f", "\"caf\xc3\xa9 \x7f\""},
                          Case{"end\\", R"("end\\")"}}) {
        EXPECT_EQ(written(c.text), c.want) << c.text;
        EXPECT_EQ(buffered(buf_json_str, c.text), std::string("[") + c.want) << c.text;
        EXPECT_EQ("\"" + json_escaped(c.text) + "\"", c.want) << c.text;
    }
}

// Each maximal ill-formed part becomes one U+FFFD; well-formed text keeps its bytes.
TEST(JsonWrite, ReplacesIllFormedUtf8) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case { std::string text; std::string want; };
    // E2 82 is the start of a three-byte character and becomes one mark. In ED A0 80 the second
    // byte may not follow ED, so each of the three bytes gets its own. A quote or newline after a
    // broken sequence is not swallowed by it: the quote is still escaped and the newline still
    // dropped.
    const std::vector<Case> cases = {
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"\xFF", R},
        {"a\xC3", "a" + R},
        {"\xC3(", R + "("},
        {"\xE2\x82", R},
        {"\xE2\x82\"", R + "\\\""},
        {"\xF0\x9F\x98x", R + "x"},
        {"\xC0\xAF", R + R},
        {"\xE0\x80\xAF", R + R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\x80\xBF", R + R},
        {"a\xE2\x82\nb", "a" + R + "b"},
        // The example of the Unicode standard's chapter 3 (U+FFFD substitution of maximal subparts).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const Case& c : cases) {
        const std::string quoted = "\"" + c.want + "\"";
        EXPECT_EQ(written(c.text.c_str()), quoted) << c.text;
        EXPECT_EQ(buffered(buf_json_str, c.text.c_str()), "[" + quoted) << c.text;
        EXPECT_EQ(json_escaped(c.text.c_str()), c.want) << c.text;
        // A second opinion from a parser that refuses ill-formed UTF-8.
        EXPECT_TRUE(nlohmann::json::accept(quoted)) << c.text;
    }
}

// Copies each row as json_rows delivers it, so rows found before a fault are kept. end is optional
// and tells whether the whole text was read and, if not, why.
std::vector<JsonFields> rows_of(std::string_view text, JsonRowsEnd* end = nullptr) {
    std::vector<JsonFields> rows;
    const JsonRowsEnd got = json_rows(text, [&rows](const JsonFields& f) { rows.push_back(f); });
    if (end) *end = got;
    return rows;
}

// Text comes back unchanged except where the writer alters it: control bytes are gone and a broken
// byte reads as U+FFFD. Some samples hold brackets, commas or something like a key, which must not
// upset the reader.
TEST(JsonWrite, WhatIsWrittenReadsBack) {
    struct Case { std::string text; std::string want; };
    const std::vector<Case> cases = {
        {"plain", "plain"}, {"", ""}, {"say \"hi\"", "say \"hi\""}, {"back\\slash", "back\\slash"},
        {"trailing\\", "trailing\\"}, {"\\\"", "\\\""}, {"\"\\\"\\\\", "\"\\\"\\\\"},
        {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
        {"tab\there\nline", "tabhereline"}, {"brackets ]}[{ and , commas", "brackets ]}[{ and , commas"},
        {"\\n is not a newline", "\\n is not a newline"}, {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
        {"\"status\":\"x\"", "\"status\":\"x\""},
    };
    std::string array = "[";
    for (const Case& c : cases)
        array += (array.size() > 1 ? "," : "") + std::string(R"({"msg":)") + written(c.text.c_str()) + R"(,"ts":1})";
    array += "]";
    JsonRowsEnd end;
    const auto rows = rows_of(array, &end);
    EXPECT_TRUE(end.whole) << end.why;
    // An assertion, because the loop below indexes rows by the number of cases.
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rows[i].at("msg"), cases[i].want) << cases[i].text;
        EXPECT_EQ(rows[i].at("ts"), "1") << cases[i].text;
    }
}

using Pairs = std::initializer_list<std::pair<const std::string, std::string>>;
// row({}) stands for a row that was delivered without fields, which differs from no row at all.
JsonFields row(Pairs pairs) { return JsonFields(pairs); }

// Strings and numbers become fields; null, true, arrays and objects do not, though their row still
// counts. Numbers keep their spelling, so 1.50 stays "1.50" and 18446744073709551615 is not
// rounded. Of two equal keys the later one wins. Elements that are not objects are skipped, along
// with anything inside them.
TEST(JsonRows, FieldsByTheirKeys) {
    struct Case { const char* text; std::vector<JsonFields> want; };
    const std::vector<Case> cases = {
        // A value that spells a key, or a key of a nested value, is not the row's key.
        {R"([{"name":"status","status":"done","dest_dir":"/x"}])",
         {row({{"name", "status"}, {"status", "done"}, {"dest_dir", "/x"}})}},
        {R"([{"info":{"name":"inner","k":[1,{"name":"deeper"}]},"name":"outer"}])", {row({{"name", "outer"}})}},
        {R"([{"n":12,"big":18446744073709551615,"neg":-5,"f":1.50,"q":"42"}])",
         {row({{"n", "12"}, {"big", "18446744073709551615"}, {"neg", "-5"}, {"f", "1.50"}, {"q", "42"}})}},
        {R"([{"a":null,"b":true,"c":[1],"d":{}}])", {row({})}},
        {R"([{"a":"first","a":"second"}])", {row({{"a", "second"}})}},
        {R"([1,"two",[{"a":"in array"}],null,{"a":"x"}])", {row({{"a", "x"}})}},
        {R"([{"t":"\u00e9\n\t\"\\\/","u":"a\u0000b"}])", {row({{"t", "\xC3\xA9\"\\/"}, {"u", "a"}})}},
        {" [ ] \n", {}},
    };
    for (const Case& c : cases) {
        JsonRowsEnd end;
        EXPECT_EQ(rows_of(c.text, &end), c.want) << c.text;
        EXPECT_TRUE(end.whole) << c.text << ": " << end.why;
    }
}

// A row is delivered once its object is complete, so the rows before a fault survive it. With the
// comma missing in the second object, just the first one arrives. Text after the closing bracket
// costs no row, but the end is still not whole. Valid JSON that is not an array, such as 5, gives
// no rows and is not whole either.
TEST(JsonRows, ReadsAsFarAsTheTextIsValid) {
    struct Case { std::string text; size_t rows; };
    // The last case passes its length of 13, so the text goes on past the zero byte after the
    // array, and those extra bytes count as trailing text.
    const std::vector<Case> cases = {
        {R"([{"a":"1"},{"a":"2"},{"a":"3)", 2},
        {R"([{"a":"1"},{"a":"2"}]trailing)", 2},
        {R"([{"a":"1"},{"a":"2"},)", 2},
        {R"([{"a":"1"},{"a":"2" "b":"3"}])", 1},
        {"[{\"a\":\"raw\ttab\"}]", 0},
        {R"({"a":"1"})", 0},
        {"5", 0},
        {"", 0},
        {"not json", 0},
        {std::string("[{\"a\":\"1\"}]\0[", 13), 1},
    };
    for (const Case& c : cases) {
        JsonRowsEnd end;
        EXPECT_EQ(rows_of(c.text, &end).size(), c.rows) << c.text;
        EXPECT_FALSE(end.whole) << c.text;
        EXPECT_FALSE(end.why.empty()) << c.text;
    }
    // Bytes an older writer let through are no fault: they read as U+FFFD.
    JsonRowsEnd end;
    EXPECT_EQ(rows_of("[{\"a\":\"x\xFFy\"},{\"a\":\"z\"}]", &end),
              (std::vector<JsonFields>{row({{"a", "x\xEF\xBF\xBDy"}}), row({{"a", "z"}})}));
    EXPECT_TRUE(end.whole) << end.why;
}

// A plus becomes a space, and a percent sign with fewer than two characters after it stays.
// Otherwise the two characters are read as a hex number as far as they go: "%4G" gives 4, and
// "%zz" gives 0, which ends the string, so "%zzabc" reads as empty.
TEST(UrlDecode, Rules) {
    struct Case { const char* in; std::string want; };
    for (const Case& c : {Case{"a+b", "a b"}, Case{"%41", "A"}, Case{"x%4", "x%4"}, Case{"x%", "x%"},
                          Case{"%zzabc", ""}, Case{"%4G", "\x04"}, Case{"%e2%9C%93", "\xe2\x9c\x93"},
                          Case{"100%25", "100%"}, Case{"%-1", "\xff"}, Case{"%%41x", ""},
                          Case{"", ""}}) {
        std::string buf = c.in;
        // Decodes in place. The std::string keeps its old size, so the result is read through
        // c_str(), up to the terminator.
        urldecode(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.want) << c.in;
    }
}

// The search is for the name followed by "=", wherever it stands first: in "series_id=5&id=7" the
// first "id=" lies inside series_id=, so the result is "5". An empty value gives empty text, while
// a name without "=" counts as absent and gives null.
TEST(QParam, FirstOccurrenceDecoded) {
    struct Case { const char* query; const char* name; const char* want; };
    for (const Case& c : {Case{"q=&x=1", "q", ""}, Case{"a=1", "q", nullptr},
                          Case{"series_id=5&id=7", "id", "5"}, Case{"q=hi+there%21&p=2", "q", "hi there!"},
                          Case{"a=1&q=last", "q", "last"}, Case{"q", "q", nullptr}}) {
        expect_text(qparam(c.query, c.name), c.want, c.query);
    }
    EXPECT_EQ(qparam(nullptr, "q"), nullptr);
    EXPECT_EQ(qparam("q=1", nullptr), nullptr);
    const char query[] = "q=a%20b";
    CText got = qparam(query, "q");
    EXPECT_STREQ(got.get(), "a b");
    EXPECT_STREQ(query, "q=a%20b");  // decoding works on a copy
}

// js_esc drops carriage returns and newlines but keeps tabs. It writes quotes, angle brackets and
// ampersands as hex escapes, so a closing script tag in the text cannot end the script element
// around it.
TEST(Escaping, HtmlAndScriptStrings) {
    struct Case { void (*fn)(StrBuf*, const char*); const char* in; const char* want; };
    for (const Case& c : {
             Case{html_esc, "Tom & Jerry's <b>\"x\"</b> caf\xc3\xa9",
                  "Tom &amp; Jerry&#39;s &lt;b&gt;&quot;x&quot;&lt;/b&gt; caf\xc3\xa9"},
             Case{js_esc, "line one\r\nline two", "line oneline two"},
             Case{js_esc, R"(it's a\b "<&>")", R"(it\'s a\\b \x22\x3c\x26\x3e\x22)"},
             Case{js_esc, "tab\tkept \xc3\xa9", "tab\tkept \xc3\xa9"},
         }) {
        EXPECT_EQ(buffered(c.fn, c.in), std::string("[") + c.want) << c.in;
    }
}

// A null haystack, or a null or empty needle, counts as a match. Case is folded for ASCII letters
// alone, so an accented letter matches only its own bytes.
TEST(StrIContains, Rules) {
    struct Case { const char* hay; const char* needle; int want; };
    // Shows how far a haystack is searched: "xne" ends at byte 2047 and is found, while "needle"
    // would end at byte 2051 and is not.
    const std::string long_hay = std::string(2045, 'x') + "needle";
    // Only the first 255 bytes of a needle take part.
    const std::string long_needle = std::string(255, 'B') + "zzz", bees(300, 'b');
    for (const Case& c : {Case{"the office", "OFFICE", 1}, Case{"The Office", "office", 1},
                          Case{nullptr, "x", 1}, Case{"abc", nullptr, 1}, Case{"abc", "", 1},
                          Case{"", "a", 0}, Case{"abc", "abd", 0},
                          Case{"caf\xc3\xa9", "CAF\xc3\xa9", 1}, Case{"caf\xc3\xa9", "CAF\xc3\x89", 0},
                          Case{long_hay.c_str(), "needle", 0}, Case{long_hay.c_str(), "xne", 1},
                          Case{bees.c_str(), long_needle.c_str(), 1}}) {
        EXPECT_EQ(str_icontains(c.hay, c.needle), c.want)
            << (c.hay ? c.hay : "(null)") << " / " << (c.needle ? c.needle : "(null)");
    }
}

}  // namespace
