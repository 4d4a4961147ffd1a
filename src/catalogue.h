// catalogue.h — the provider's catalogue as the pages need it: category
// lists, stream and series lists and series info, fetched once and kept in
// memory for catalogue_ttl_s seconds (0: not kept), in compact form (the
// fields the pages show, names folded to lower case for search), never the
// raw answer, within a memory budget (the oldest dropped first). Answers are
// kept per provider account (the API address and the user): after either
// changes in the settings no page gets the other account's answers, and the
// first request of the new account drops the old one's. Every call works
// with the settings snapshot of its request (account, max_api_bytes,
// catalogue_ttl_s), so a save applies from the next page on. Lists are read
// as their bytes arrive, so a page view costs about the compact form, not
// the answer. Requests for the same answer that arrive while it is on its
// way share that one transfer; at most two whole-catalogue transfers (the
// title lists without a category) run at once. The cache is private to
// catalogue.cpp under its own lock, which is never held during a transfer;
// the lists handed out are immutable and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

// How the answer behind a list or series came.
enum class CatHow {
    kOk,        // the provider's whole answer
    kTooLarge,  // the answer passed max_api_bytes and was stopped; what came before it is kept
    kFailed,    // no answer, an error status or a cut answer; not kept
};

// One element of a list answer: each field as the answer spelled it (string
// contents with their escapes, but a cover's "\/" as "/"; or a bare value's
// characters), null when the element has no such key.
struct CatItem {
    const char* id;
    const char* name;
    const char* lower;  // name with A-Z folded to a-z; null with name
    const char* cover;  // stream_icon of a movie, cover of a series
    const char* ext;    // container_extension of a movie
    const char* added;  // "added", else "last_modified" (what the sort by newest reads)
};

// A list answer in compact form: the fields of every element, each followed
// by a NUL, in one block, and an offset per element.
struct CatList {
    struct Rec {
        uint32_t off;     // of the element's first field in text
        uint8_t present;  // bit i: field i is there
    };
    std::string text;
    std::vector<Rec> recs;
    bool saw_array = false;  // the answer held an array at all
};
size_t cat_size(const CatList& list);
CatItem cat_item(const CatList& list, size_t i);
// Whether an element's name holds needle (ASCII case-insensitive, like
// str_icontains); an element without a name matches every needle.
bool cat_matches(const CatItem& item, std::string_view lower_needle);

struct CatAnswer {
    std::shared_ptr<const CatList> list;  // never null
    CatHow how;
    std::string error;  // with kFailed: what went wrong, for the page to show
};
// The list answer of action (get_series_categories, get_vod_categories,
// get_series, get_vod_streams) with extra ("" or "&key=value") for the
// account of c, from the cache or the provider.
CatAnswer catalogue_list(const Config& c, const char* action, const char* extra);

// What the series page needs of get_series_info: the series' name and cover
// (those after "info" when there is one, null when absent) and the
// episodes value, checked to be one JSON object, else "{}".
struct SeriesInfo {
    std::optional<std::string> name;
    std::optional<std::string> cover;
    std::string episodes;
    // The answer had "info" or "episodes": a provider's refusal of the
    // account answers with its login reply instead.
    bool is_series = false;
};
struct SeriesAnswer {
    std::shared_ptr<const SeriesInfo> info;  // never null
    CatHow how;
    std::string error;  // with kFailed: what went wrong
};
SeriesAnswer catalogue_series(const Config& c, const char* extra);
// Drops the kept answer of action (one of catalogue_list's, or
// get_series_info) with extra for c's account, so that the next request
// asks the provider again (a page's refresh link). A transfer on its way is
// left alone: its answer is as fresh as a new one would be.
void catalogue_forget(const Config& c, const char* action, const char* extra);
// What the kept answers may cost together in memory (default 256 MiB, about
// their compact form); past it the oldest are dropped first, whatever
// catalogue_ttl_s says. Set by tests.
void catalogue_set_budget(size_t bytes);
// The most one series' details (get_series_info) may hold under c: 64 MiB,
// or a smaller max_api_bytes. They are read whole, and pages of many series
// at once must not hold max_api_bytes each; a real series' details are a
// few hundred kilobytes at most.
int64_t series_info_limit(const Config& c);

// Reads a list answer's bytes as they arrive (exposed for its tests and the
// benchmark): the elements of the first array; for each object element the
// first value of each field's key at its own top level.
class ListScanner {
public:
    // Keys of the fields in CatItem order (id, name, cover, ext, then the two
    // of added, the first one found winning); null keys are not collected.
    ListScanner(const char* id_key, const char* name_key, const char* cover_key, const char* ext_key,
                const char* added_key = nullptr, const char* modified_key = nullptr);
    void feed(const char* bytes, size_t n);
    CatList take();  // the elements whose end has arrived

private:
    static constexpr int kFields = 6;
    static constexpr int kCoverField = 2;
    void element_start(bool object);
    void element_end();
    void value_done();
    void step(char c);

    std::string_view keys_[kFields];  // empty: not collected
    CatList out_;
    enum class At { kBeforeArray, kArray, kAfter } at_ = At::kBeforeArray;
    int depth_ = 0;          // 0: between the array's elements; 1: an element's own level
    bool object_ = false;    // the element is an object (other elements are passed over)
    bool in_str_ = false;
    bool esc_ = false;
    bool esc_kept_ = false;  // the backslash that began the escape was kept
    bool in_key_ = false;    // the string being read is a key of the element
    bool want_key_ = false;  // the next string on the element's level is a key
    bool want_value_ = false;  // a ':' on the element's level came; its value is next
    bool in_bare_ = false;   // a bare value of a field is being read
    int field_ = -1;         // the field the value being read fills
    int key_field_ = -1;     // the field the last key named
    std::string key_;
    std::string vals_[kFields];
    uint8_t present_ = 0;
};
