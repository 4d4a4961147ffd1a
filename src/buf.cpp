// STUB: replaced by the module's owner.
#include "buf.h"
void buf_init(StrBuf* b) { std::free(b->data); b->data = static_cast<char*>(std::calloc(1, 4096)); b->len = 0; b->cap = 4096; }
void buf_free(StrBuf* b) { std::free(b->data); b->data = nullptr; b->len = b->cap = 0; }
void buf_append(StrBuf*, const void*, size_t) {}
void buf_str(StrBuf*, const char*) {}
void buf_fmt(StrBuf*, const char*, ...) {}
char* buf_take(StrBuf* b) { char* d = b->data; b->data = nullptr; b->len = b->cap = 0; return d; }
