// buf.h — the growable text buffer in which every page, JSON answer and
// provider answer is built, copy_field, the one way text enters a
// fixed-width field, and the UTF-8 rule the JSON writers and the text cuts
// share. No state, no locks: a StrBuf belongs to the one thread that
// declared it (as a rule a local of a handler).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

struct StrBuf;

void buf_init(StrBuf* b);   // fresh 4096-byte block holding ""; releases a block it already had
void buf_free(StrBuf* b);   // releases the block; data null, len and cap 0
void buf_append(StrBuf* b, const void* bytes, size_t n);  // any bytes, NULs included; cap doubles
void buf_str(StrBuf* b, const char* text);                  // text must not be null
void buf_fmt(StrBuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));  // at most 4095 bytes
char* buf_take(StrBuf* b);  // hands the block (malloc'd) to the caller; the buffer is left freed

// Every allocation in the program assumes success; when memory runs out the
// process says so and aborts instead of going on with a null block.
[[noreturn]] void buf_out_of_memory();

// A growable, always NUL-terminated byte buffer. The block is released by
// buf_free or, at the latest, when the buffer goes out of scope.
struct StrBuf {
    char* data = nullptr;  // heap block holding the text; null only after buf_free
    size_t len = 0;        // bytes held, not counting the terminating NUL
    size_t cap = 0;        // size of the block in bytes

    StrBuf() { buf_init(this); }
    ~StrBuf() { std::free(data); }
    StrBuf(const StrBuf&) = delete;
    StrBuf& operator=(const StrBuf&) = delete;
};

// Heap text from malloc (scanner results, provider answers); freed with free().
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// Formats into a fixed buffer, cut at size - 1 like copy_field: names and
// paths are cut at their buffer's width by design, and going through one
// function says so once (and keeps the compiler's truncation warning for
// the places where a cut would be a mistake).
void fmt_cut(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies src into a fixed field, cut at the field's width minus one, and
// zero-fills the rest so that the field is always NUL-terminated.
template <std::size_t N>
void copy_field(char (&dst)[N], std::string_view src) {
    const std::size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, N - n);
}

// The first character of s after the Unicode rules for well-formed UTF-8:
// valid with its length (1 for ASCII, 2..4 otherwise), or not valid with the
// length of its maximal subpart (the longest start of a well-formed sequence,
// at least one byte), which stands for one replacement character. s must not
// be empty.
struct Utf8Char {
    std::size_t len;
    bool valid;
};
Utf8Char utf8_char(std::string_view s);
// The length of the longest start of s of at most max bytes that does not
// split a well-formed character (bytes that form none may be cut anywhere).
std::size_t utf8_cut(std::string_view s, std::size_t max);

// copy_field cut where utf8_cut cuts: for texts that are read back from a
// state file and written out again, so that a cut never leaves half a
// character for the writer to replace.
template <std::size_t N>
void copy_text(char (&dst)[N], std::string_view src) {
    copy_field(dst, src.substr(0, utf8_cut(src, N - 1)));
}
