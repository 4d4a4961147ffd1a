#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handlers.h"

namespace {

std::string safe(const std::string& title) {
    char out[256];
    std::memset(out, 'x', sizeof out);
    safe_title(out, title.c_str());
    return out;
}

TEST(SafeTitle, KeepsOnlyNameSafeBytes) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"Dr. Who?", "Dr Who"},
        {"It's: a Show.", "Its a Show"},
        {"Am\xc3\xa9lie (2001)", "Amlie (2001)"},
        {"\xd0\x9c\xd0\xb8\xd1\x80", ""},
        {"../../etc/passwd", "etcpasswd"},
        {"a\tb\nc&d,e\"f'g", "abcdefg"},
        {"  two  spaces_-_()  ", "  two  spaces_-_()  "},
        {"AZaz09", "AZaz09"},
        {"", ""},
        {std::string(300, 'a'), std::string(255, 'a')},
        // Dropped bytes do not count toward the 255.
        {std::string(100, '.') + std::string(260, 'b'), std::string(255, 'b')},
    };
    for (const Case& c : cases) EXPECT_EQ(safe(c.in), c.want) << c.in;
}

// A title that leaves only blanks, or loses every letter with its non-Latin
// ones, is named by its kind and the provider's id, itself made name-safe;
// anything else keeps its safe title.
TEST(LibraryTitle, FallsBackToKindAndIdOnlyWhenNoNameIsLeft) {
    struct Case {
        const char* title;
        const char* id;
        const char* want;
    };
    const Case cases[] = {
        {"Dr. Who?", "9", "Dr Who"},
        {"---", "9", "---"},
        {"1917", "9", "1917"},
        {"2012.", "9", "2012"},
        {"Am\xc3\xa9lie 2", "9", "Amlie 2"},
        {"\xd0\x9c\xd0\xb8\xd1\x80", "9", "Movie 9"},
        {"\xd0\x9c\xd0\xb8\xd1\x80 (2020)", "9", "Movie 9"},
        {" ... ", "9", "Movie 9"},
        {"", "12/../x", "Movie 12x"},
        {"?", "", "Movie"},
        {"?", "%%", "Movie"},
        {"?", nullptr, "Movie"},
    };
    for (const Case& c : cases) {
        char out[256];
        library_title(out, c.title, "Movie", c.id);
        EXPECT_STREQ(out, c.want) << c.title << " / " << (c.id ? c.id : "(null)");
    }
}

}  // namespace
