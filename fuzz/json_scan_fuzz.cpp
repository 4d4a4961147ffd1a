// The JSON scanners: json_str and json_array on any text, and json_rows
// against nlohmann-json's own reading of the same text.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "json.h"

namespace {

using nlohmann::json;

// A row as json_rows should give it: the object's own string and number
// members, strings as the writers keep them.
JsonFields expected_row(const json& obj) {
    JsonFields out;
    for (const auto& [key, value] : obj.items()) {
        if (value.is_string()) {
            std::string kept;
            for (char c : std::string_view(value.get_ref<const std::string&>().c_str()))
                if (static_cast<unsigned char>(c) >= 32) kept += c;
            out.try_emplace(key, kept);
        } else if (value.is_number_integer()) {
            out.try_emplace(key, value.dump());
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first line names the key for json_str; the scanners see C text.
    const size_t nl = text.find('\n');
    const std::string key = nl == std::string::npos ? "id" : text.substr(0, nl);
    CText value = json_str(text.c_str(), key.c_str());
    if (value) fuzz::check(std::strlen(value.get()) <= text.size(), "json_str value longer than its text");

    if (auto items = json_array(text.c_str())) {
        for (const std::string& item : *items) {
            // The scan counts depth, not kinds of bracket: "{]" is an element too.
            const bool opens = item.front() == '{' || item.front() == '[';
            const bool closes = item.back() == '}' || item.back() == ']';
            fuzz::check(opens && closes, "json_array element not bracketed", item);
            fuzz::check(text.find(item) != std::string::npos, "json_array element not in the text", item);
        }
    }

    std::vector<JsonFields> rows;
    const JsonRowsEnd end = json_rows(text, [&rows](const JsonFields& f) { rows.push_back(f); });
    fuzz::check(end.whole == end.why.empty(), "json_rows: whole and why disagree");
    // Where nlohmann-json reads the text as an array, json_rows must read it
    // whole and give each object element's members. (nlohmann stops at a NUL;
    // json_rows counts one as a fault, so those texts are left out here.)
    if (text.find('\0') != std::string::npos) return 0;
    // json_rows reads ill-formed UTF-8 as U+FFFD; nlohmann rejects it, so it
    // is given the text with the same replacement.
    std::string repaired;
    for (size_t i = 0; i < text.size();) {
        const Utf8Char c = utf8_char(std::string_view(text).substr(i));
        repaired += c.valid ? text.substr(i, c.len) : "\xEF\xBF\xBD";
        i += c.len;
    }
    const json doc = json::parse(repaired, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
        fuzz::check(!end.whole, "json_rows read as whole a text that is no JSON array");
        return 0;
    }
    fuzz::check(end.whole, "json_rows did not read a valid array whole", end.why);
    std::vector<JsonFields> want;
    for (const json& el : doc)
        if (el.is_object()) want.push_back(expected_row(el));
    fuzz::check(rows.size() == want.size(), "json_rows row count");
    for (size_t i = 0; i < rows.size(); ++i) {
        // Integers compare by their text; a float's text is its written form,
        // which nlohmann does not keep, so float members are left out above
        // and only checked for presence here.
        for (const auto& [k, v] : want[i]) {
            const auto it = rows[i].find(k);
            fuzz::check(it != rows[i].end(), "json_rows lost a member", k);
            fuzz::check(it->second == v, "json_rows member differs", k + ": " + it->second + " vs " + v);
        }
    }
    return 0;
}
