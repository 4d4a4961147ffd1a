// The list scanner the catalogue reads provider answers with: any bytes fed
// whole and fed in runs of every size read the same; every kept value is
// bounded; and where nlohmann-json reads the bytes as an array, the scanner
// keeps one element per object element, each field there exactly when the
// object has that key with a plain value, and a string cover without an
// escaped slash.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

ListScanner movie_scanner() {
    return ListScanner("stream_id", "name", "stream_icon", "container_extension", "added", "last_modified");
}

// Every element as its fields, with "-" for an absent one.
std::string shown(const CatList& list) {
    std::string out;
    for (size_t i = 0; i < cat_size(list); ++i) {
        const CatItem it = cat_item(list, i);
        for (const char* f : {it.id, it.name, it.lower, it.cover, it.ext, it.added}) {
            out += f ? "\"" + std::string(f) + "\"" : std::string("-");
            out += '|';
        }
        out += '\n';
    }
    return out;
}

// A key the scanner collects: there with a string, number, true, false or null.
bool plain(const json& el, const char* key) { return el.contains(key) && el[key].is_primitive(); }

// Whether a kept value still holds an escaped slash ("\/" as its own escape).
bool escaped_slash(const char* v) {
    for (const char* p = v; *p; ++p) {
        if (*p != '\\') continue;
        if (p[1] == '/') return true;
        if (p[1]) ++p;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ListScanner whole = movie_scanner();
    whole.feed(text.data(), text.size());
    const CatList list = whole.take();

    // As the bytes arrive: in runs whose length the first byte chooses.
    const size_t run = size ? 1 + data[0] % 61 : 1;
    ListScanner pieces = movie_scanner();
    for (size_t at = 0; at < text.size(); at += run) pieces.feed(text.data() + at, std::min(run, text.size() - at));
    const std::string read = shown(list);
    fuzz::check(shown(pieces.take()) == read, "fed in runs it reads otherwise", std::to_string(run));

    for (size_t i = 0; i < cat_size(list); ++i) {
        const CatItem it = cat_item(list, i);
        for (const char* f : {it.id, it.name, it.lower, it.cover, it.ext, it.added})
            if (f) fuzz::check(std::strlen(f) <= 65535, "a kept value past the cut");
        fuzz::check((it.name == nullptr) == (it.lower == nullptr), "name and its folded form disagree");
    }

    // nlohmann stops at a NUL and rejects ill-formed UTF-8, which the scanner reads on.
    if (text.find('\0') != std::string::npos) return 0;
    // The scanner keeps a key's first value, nlohmann its last: a text with
    // a key twice in one object is left out here.
    std::vector<std::set<std::string>> open;
    bool twice = false;
    const json doc = json::parse(
        text,
        [&](int, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start) open.emplace_back();
            if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
            if (event == json::parse_event_t::key && !open.empty())
                twice = !open.back().insert(parsed.get<std::string>()).second || twice;
            return true;
        },
        false);
    if (doc.is_discarded() || !doc.is_array() || twice) return 0;
    size_t objects = 0;
    for (const json& el : doc) {
        if (!el.is_object()) continue;
        fuzz::check(objects < cat_size(list), "fewer elements than the array's objects");
        const CatItem it = cat_item(list, objects++);
        fuzz::check((it.id != nullptr) == plain(el, "stream_id"), "stream_id kept or not", read);
        fuzz::check((it.name != nullptr) == plain(el, "name"), "name kept or not", read);
        fuzz::check((it.cover != nullptr) == plain(el, "stream_icon"), "stream_icon kept or not", read);
        if (it.cover && el["stream_icon"].is_string())
            fuzz::check(!escaped_slash(it.cover), "a cover keeps an escaped slash", it.cover);
        fuzz::check((it.ext != nullptr) == plain(el, "container_extension"), "extension kept or not", read);
        fuzz::check((it.added != nullptr) == (plain(el, "added") || plain(el, "last_modified")), "added kept or not",
                    read);
    }
    fuzz::check(objects == cat_size(list), "more elements than the array's objects", read);
    return 0;
}
