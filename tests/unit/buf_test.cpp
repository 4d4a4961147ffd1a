#include <gtest/gtest.h>

#include <string>

#include "buf.h"

namespace {

TEST(Buf, CapacityDoublesOnlyWhenTheTerminatorNoLongerFits) {
    struct Case { size_t first, second, want_cap; };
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
    EXPECT_EQ(std::string(b.data, b.len + 1), std::string("abc\0d\0", 6));
}

TEST(Buf, FormatCutsALongPieceAt4095) {
    StrBuf b;
    buf_str(&b, "<");
    const std::string piece(5000, 'x');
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

}  // namespace
