// The JSON writers: whatever the bytes, the output is valid JSON (checked
// with nlohmann-json), valid text keeps its bytes, and every writer gives the
// same; the webhook body stays JSON within its limit; utf8_cut never splits
// a character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "discord.h"
#include "fuzz_support.h"
#include "json.h"

namespace {

std::string through_file(const char* text) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    fwrite_json_str(f, text);
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text(bytes.c_str());

    const std::string quoted = "\"" + json_escaped(text.c_str()) + "\"";
    fuzz::check(fuzz::valid_json(quoted), "writer output is not JSON", quoted);
    fuzz::check(through_file(text.c_str()) == quoted, "fwrite_json_str differs from json_escaped");
    StrBuf b;
    buf_json_str(&b, text.c_str());
    fuzz::check(std::string(b.data, b.len) == quoted, "buf_json_str differs from json_escaped");

    const std::string decoded = nlohmann::json::parse(quoted).get<std::string>();
    for (char c : decoded) fuzz::check(static_cast<unsigned char>(c) >= 32, "a control byte got through");
    // Written again, the decoded text is unchanged: the writer's output is
    // valid text, and valid text keeps its bytes.
    fuzz::check("\"" + json_escaped(decoded.c_str()) + "\"" == quoted, "valid text did not keep its bytes");
    bool ascii = true;
    std::string kept;
    for (char c : text) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (static_cast<unsigned char>(c) >= 32) kept += c;
    }
    if (ascii) fuzz::check(decoded == kept, "ASCII text changed");

    StrBuf body;
    discord_body(&body, text.c_str());
    const std::string body_text(body.data, body.len);
    fuzz::check(body_text.size() <= 1023, "webhook body over 1023 bytes");
    const auto j = nlohmann::json::parse(body_text, nullptr, false);
    fuzz::check(!j.is_discarded(), "webhook body is not JSON", body_text);
    fuzz::check(j["allowed_mentions"] == nlohmann::json::parse(R"({"parse":[]})"), "webhook body lost allowed_mentions");
    fuzz::check(decoded.rfind(j["content"].get<std::string>(), 0) == 0, "webhook content is not a start of the message");

    // A cut never splits a character: the cut text, written, is a start of
    // the whole text written.
    const size_t max = size ? data[0] % 32 : 0;
    const size_t cut = utf8_cut(text, max);
    fuzz::check(cut <= max && cut <= text.size() && cut + 3 >= std::min(max, text.size()), "utf8_cut out of range");
    const std::string part = json_escaped(text.substr(0, cut).c_str());
    fuzz::check(quoted.compare(1, part.size(), part) == 0, "utf8_cut split a character");
    return 0;
}
