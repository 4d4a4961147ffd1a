/*
 * Checks the growing text buffer and the UTF-8 cutting helpers at the byte counts where their
 * results change. The buffer tests read data, len and cap directly, so they fix the layout as well
 * as the text: len bytes of content, then a terminator that len leaves out. Within a test the
 * calls build on the state the earlier ones left. The UTF-8 test goes from the bare cut to the
 * fixed fields and failure statuses that must respect the same character boundaries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buf.h"
#include "status.h"

namespace {

TEST(Buf, CapacityDoublesOnlyWhenTheTerminatorNoLongerFits) {
    struct Case { size_t first, second, want_cap; };
    // The terminator takes a byte of the capacity: 4095 characters fill 4096 exactly, one more
    // doubles it to 8192, and 10000 need two doublings, to 16384.
    for (const Case& c : {Case{4095, 0, 4096}, Case{4095, 1, 8192}, Case{10000, 0, 16384},
                          Case{0, 0, 4096}, Case{8191, 1, 16384}}) {
        StrBuf b;
        const std::string first(c.first, 'a'), second(c.second, 'b');
        buf_append(&b, first.data(), first.size());
        buf_append(&b, second.data(), second.size());
        EXPECT_EQ(b.cap, c.want_cap) << c.first << "+" << c.second;
        ASSERT_EQ(b.len, c.first + c.second);
        EXPECT_EQ(std::string(b.data, b.len), first + second);
        EXPECT_EQ(b.data[b.len], 0);
    }
}

TEST(Buf, KeepsEmbeddedNulBytes) {
    StrBuf b;
    buf_str(&b, "ab");
    buf_append(&b, "c\0d", 3);
    buf_str(&b, "");
    ASSERT_EQ(b.len, 5u);
    // Compares one byte past len, so the terminator is checked along with the five bytes of
    // content.
    EXPECT_EQ(std::string(b.data, b.len + 1), std::string("abc\0d\0", 6));
}

TEST(Buf, FormatCutsALongPieceAt4095) {
    StrBuf b;
    buf_str(&b, "<");
    const std::string piece(5000, 'x');
    // The bound holds for one formatted piece, not for the buffer: 4095 of the 5000 characters
    // arrive, and the next call appends right behind them.
    buf_fmt(&b, "%s", piece.c_str());
    buf_fmt(&b, "%d-%s", 42, "end");
    EXPECT_EQ(std::string(b.data, b.len), "<" + piece.substr(0, 4095) + "42-end");
}

TEST(Buf, FreeTakeAndInitLeaveAConsistentBuffer) {
    StrBuf b;
    buf_str(&b, "held");
    buf_init(&b);  // the old block is released (the leak checker would say otherwise)
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 4096u);
    EXPECT_STREQ(b.data, "");

    buf_str(&b, "answer");
    // The block now belongs to CText; the buffer must keep no pointer to it.
    CText taken(buf_take(&b));
    EXPECT_STREQ(taken.get(), "answer");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);

    buf_init(&b);
    buf_str(&b, "again");
    buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len + b.cap, 0u);
}

TEST(Utf8, CutNeverSplitsACharacter) {
    struct Case { std::string text; size_t max; size_t want; };
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    const std::vector<Case> cases = {
        {"abc", 5, 3}, {"abc", 2, 2}, {"abc", 0, 0},
        {"a" + e_acute, 2, 1}, {"a" + e_acute, 3, 3},
        {"ab" + euro, 4, 2}, {"ab" + euro, 3, 2}, {"ab" + euro, 5, 5},
        {smile + smile, 7, 4}, {smile, 3, 0},
        // Bytes that form no character are cut where the width says.
        {"a\xFF\xFF\xFF", 2, 2}, {"a\xE2\x82" "b", 2, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_cut(c.text, c.max), c.want) << c.text << " / " << c.max;

    // Room for three bytes and the terminator: "ab" and the two bytes of é would need five, so é
    // goes as a whole, while é and "x" fit exactly.
    char field[4];
    copy_text(field, "ab" + e_acute);
    EXPECT_STREQ(field, "ab");
    copy_text(field, e_acute + "x");
    EXPECT_STREQ(field, (e_acute + "x").c_str());

    // A failure status naming a long path is cut there too, at each offset
    // of a character against the bound.
    for (const size_t lead : {0, 1, 2, 3}) {
        // "error: " takes 7 bytes and each euro sign 3, so shifting the start moves the bound
        // through every offset within a character.
        std::string why(lead, 'a');
        while (why.size() < 2 * kStatusMax) why += euro;
        const std::string status = error_status(why);
        EXPECT_LE(status.size(), kStatusMax) << lead;
        // Backing off to the start of a three-byte character gives up two bytes at most.
        EXPECT_GE(status.size(), kStatusMax - 2) << lead;
        EXPECT_EQ(utf8_cut(status, status.size()), status.size()) << lead;
        EXPECT_EQ(status, ("error: " + why).substr(0, status.size())) << lead;
    }
}

}  // namespace
