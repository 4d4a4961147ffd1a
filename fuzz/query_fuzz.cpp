// Query decoding: qparam and urldecode on any text, and url_encode's output
// decoding back to the bytes it was given.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text(bytes.c_str());  // the handlers see C text

    // The first '&'-free piece up to '=' is the name asked for.
    const std::string name = text.substr(0, text.find_first_of("=&"));
    const std::string query = text.size() > name.size() ? text.substr(name.size() + 1) : "";
    CText value = qparam(query.c_str(), name.c_str());
    if (value) fuzz::check(std::strlen(value.get()) <= query.size(), "qparam value longer than the query");

    std::string decoded = text;
    urldecode(decoded.data());
    fuzz::check(std::strlen(decoded.c_str()) <= text.size(), "urldecode grew the text");

    StrBuf encoded;
    url_encode(&encoded, text.c_str());
    for (size_t i = 0; i < encoded.len; ++i) {
        const char c = encoded.data[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
        fuzz::check(plain, "url_encode left a byte that needs coding");
    }
    std::string round(encoded.data, encoded.len);
    urldecode(round.data());
    fuzz::check(std::string(round.c_str()) == text, "urldecode(url_encode(x)) != x");

    // A parameter made of encoded bytes reads back as them.
    const std::string q = "x=1&" + std::string("v=") + std::string(encoded.data, encoded.len) + "&y=2";
    CText back = qparam(q.c_str(), "v");
    fuzz::check(back && std::string(back.get()) == text, "qparam of an encoded value");
    return 0;
}
