// covers.h — cover and still images through the program: the pages point
// their images at /cover?u=URL&k=TAG, where TAG is a keyed hash of URL that
// only the program can make, and it makes one only for image addresses the
// provider's answers named. GET /cover fetches such an image once (http and
// https only, at most 5 MiB, an image/* type), keeps it in data_dir/covers
// within cover_cache_mb (oldest dropped first) and serves it with caching
// headers, so the browser never asks the provider's image host itself. The
// key lives in data_dir/cover.key; the key and the directory are set at
// start-up and read without a lock after; the cache's byte count and the
// fetches on their way (one per image, shared by the requests that ask for
// it meanwhile) are private to covers.cpp under its own lock, never held
// during a transfer. The server runs /cover in a small pool of its own. Each
// request works with the cover_cache_mb in force when it came: a smaller
// bound shrinks the cache at the next image stored, and 0 keeps none.
#pragma once

#include "buf.h"
#include "config.h"

// Loads or makes the key in c.data_dir and puts the cache beside it; start-up
// only (c: the start-up settings), after data_dir exists. False when no
// random key could be made.
bool covers_init(const Config& c);

// Appends the local address for the image the provider named as url (the
// answer's string contents, JSON escapes and all) and returns true; appends
// nothing and returns false when url is no http or https address.
bool cover_link(StrBuf* b, const char* url);

// GET /cover?u=URL&k=TAG.
void handle_cover(int fd, const char* query);
