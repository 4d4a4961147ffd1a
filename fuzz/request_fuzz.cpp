// The request reader: bytes fed in pieces of any size (the first input byte
// picks them) until the reader says the request is whole, then parsed. The
// reader never holds more than its limit, and the record holds only cut,
// terminated texts and a body that is the bytes after the blank line.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    RequestReader reader;
    size_t at = 0;
    while (at < input.size() && !request_complete(reader)) {
        const size_t room = request_room(reader);
        fuzz::check(room > 0, "an incomplete reader with no room");
        const size_t n = std::min({piece, room, input.size() - at});
        request_feed(&reader, input.data() + at, n);
        at += n;
    }
    fuzz::check(reader.bytes.size() <= kMaxRequestBytes, "the reader held more than its limit");
    fuzz::check(reader.bytes == input.substr(0, reader.bytes.size()), "the reader changed the bytes");

    auto req = std::make_unique<HttpRequest>();
    if (parse_request(reader.bytes, req.get()) != 0) return 0;
    fuzz::check(strnlen(req->method, sizeof req->method) < sizeof req->method, "method not terminated");
    fuzz::check(strnlen(req->path, sizeof req->path) < sizeof req->path, "path not terminated");
    fuzz::check(strnlen(req->query, sizeof req->query) < sizeof req->query, "query not terminated");
    fuzz::check(req->body_len >= 0 && req->body_len < static_cast<int32_t>(sizeof req->body), "body length");
    if (req->body_len > 0) {
        const std::string_view bytes(reader.bytes);
        const size_t blank = bytes.find("\r\n\r\n");
        fuzz::check(blank != std::string_view::npos, "a body without a blank line");
        fuzz::check(bytes.substr(blank + 4) == std::string_view(req->body, static_cast<size_t>(req->body_len)),
                    "the body is not the bytes after the blank line");
    }
    return 0;
}
