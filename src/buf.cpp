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
