/*
 * Builds text in a heap block that doubles as it fills, and finds where UTF-8 text can be cut at a
 * byte limit. Growth happens in buf_append, which buf_str and buf_fmt go through, and which keeps
 * a NUL after the last byte. Running out of memory aborts, so callers have no error to check.
 */
#include "buf.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

constexpr size_t kFirstCap = 4096;

}  // namespace

void buf_out_of_memory() {
    std::fputs("reelcrate: out of memory\n", stderr);
    std::abort();
}

void buf_init(StrBuf* b) {
    // The constructor comes through here too; its data is already null by then, so the free does
    // nothing.
    std::free(b->data);
    b->data = static_cast<char*>(std::malloc(kFirstCap));
    if (!b->data) buf_out_of_memory();
    b->data[0] = 0;
    b->len = 0;
    b->cap = kFirstCap;
}

void buf_free(StrBuf* b) {
    std::free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

void buf_append(StrBuf* b, const void* bytes, size_t n) {
    // Compared by subtraction, since len + n + 1 itself could wrap round.
    if (n > SIZE_MAX - 1 - b->len) buf_out_of_memory();
    const size_t need = b->len + n + 1;
    // A freed buffer starts over at the first capacity rather than doubling zero forever.
    size_t cap = b->cap ? b->cap : kFirstCap;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) buf_out_of_memory();
        cap *= 2;
    }
    if (cap != b->cap || !b->data) {
        char* grown = static_cast<char*>(std::realloc(b->data, cap));
        if (!grown) buf_out_of_memory();
        b->data = grown;
        b->cap = cap;
    }
    // bytes must not point into b's own block, which realloc may have moved.
    if (n) std::memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = 0;
}

void buf_str(StrBuf* b, const char* text) { buf_append(b, text, std::strlen(text)); }

void buf_fmt(StrBuf* b, const char* fmt, ...) {
    char piece[4096];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // n is the uncut length: for 5000 bytes of output piece holds 4095, so the text is measured
    // instead.
    buf_append(b, piece, std::strlen(piece));
}

char* buf_take(StrBuf* b) {
    char* block = b->data;
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    return block;
}

void fmt_cut(char* out, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out, size, fmt, ap);
    va_end(ap);
}

Utf8Char utf8_char(std::string_view s) {
    const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};
    // The second byte's range narrows after E0, ED, F0 and F4: that keeps out
    // overlong forms, the surrogates and code points above U+10FFFF.
    size_t tail = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        tail = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        tail = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    for (size_t i = 1; i <= tail; ++i) {
        // E2 82 41 stops at i = 2 and gives {2, false}, leaving 41 to start the next character.
        if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {i, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {tail + 1, true};
}

size_t utf8_cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    size_t i = 0;
    while (i < max) {
        const Utf8Char c = utf8_char(s.substr(i));
        const size_t step = c.valid ? c.len : 1;
        // With max 4, "abc" and a three-byte character stop at 3, as 3 + 3 passes the limit.
        if (i + step > max) break;
        i += step;
    }
    return i;
}
