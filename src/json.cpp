#include "json.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "file.h"

namespace {

CText dup_bytes(const char* p, size_t n) {
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) buf_out_of_memory();
    std::memcpy(out, p, n);
    out[n] = 0;
    return CText(out);
}

// Offset of the quote that closes the string whose contents start at s, or
// the text's length when it is never closed. A backslash always takes the
// byte after it with it, so a value ending in an escaped backslash still
// closes at its own quote.
size_t string_end(const char* s) {
    size_t i = 0;
    while (s[i] && s[i] != '"') {
        if (s[i] == '\\' && s[i + 1]) ++i;
        ++i;
    }
    return i;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Calls emit for each piece of text: a well-formed character as its bytes,
// an ill-formed part as U+FFFD.
template <typename Emit>
void utf8_pieces(std::string_view text, Emit emit) {
    for (size_t i = 0; i < text.size();) {
        const Utf8Char c = utf8_char(text.substr(i));
        emit(c.valid ? text.substr(i, c.len) : std::string_view(kReplacement, 3));
        i += c.len;
    }
}

template <typename Emit>
void json_escape(const char* text, Emit emit) {
    utf8_pieces(text, [&emit](std::string_view piece) {
        const unsigned char c = static_cast<unsigned char>(piece[0]);
        if (c < 32) return;
        if (c == '"' || c == '\\') emit('\\');
        for (char b : piece) emit(b);
    });
}

// Builds the rows of json_rows from the parser's events. Depth 1 is the
// array itself, depth 2 the members of an element; whatever lies deeper is
// passed over, so a key inside a nested value never stands for a row's own.
class RowReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RowReader(const std::function<void(const JsonFields&)>& each) : each_(each) {}
    std::string why;

    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
    bool number_float(number_float_t, const string_t& written) override { return scalar(written); }
    bool string(string_t& v) override { return scalar(kept_text(v)); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }
    bool start_object(std::size_t) override {
        if (!open()) return false;
        if (depth_ == 2) {
            in_row_ = true;
            fields_.clear();
        }
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 2) key_ = k;
        return true;
    }
    bool end_object() override {
        if (depth_ == 2 && in_row_) {
            each_(fields_);
            in_row_ = false;
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return open();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // Without the library's "[json.exception.parse_error.101] " tag.
        why = e.what();
        const size_t tag = why.find("] ");
        if (why.starts_with("[json.exception.") && tag != std::string::npos) why.erase(0, tag + 2);
        return false;
    }

private:
    // The top value must be the array; anything else is no state file.
    bool open() {
        if (depth_ == 0) {
            why = "not a JSON array";
            return false;
        }
        ++depth_;
        return true;
    }
    bool scalar(std::optional<std::string> text) {
        if (depth_ == 0) {
            why = "not a JSON array";
            return false;
        }
        if (depth_ == 2 && in_row_ && text) fields_.insert_or_assign(key_, std::move(*text));
        return true;
    }
    static std::string kept_text(const std::string& v) {
        std::string out;
        for (char c : std::string_view(v.c_str())) {
            if (static_cast<unsigned char>(c) >= 32) out += c;
        }
        return out;
    }

    const std::function<void(const JsonFields&)>& each_;
    int depth_ = 0;
    bool in_row_ = false;
    std::string key_;
    JsonFields fields_;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

CText json_str(const char* text, const char* key) {
    if (!text || !key) return nullptr;
    std::string pattern;
    pattern.reserve(std::strlen(key) + 2);
    pattern += '"';
    pattern += key;
    pattern += '"';
    const char* p = std::strstr(text, pattern.c_str());
    if (!p) return nullptr;
    p += pattern.size();
    while (*p == ' ' || *p == ':') ++p;
    if (*p == '"') {
        ++p;
        return dup_bytes(p, string_end(p));
    }
    return dup_bytes(p, std::strcspn(p, ",}]"));
}

std::optional<std::vector<std::string>> json_array(const char* text) {
    if (!text) return std::nullopt;
    const char* open = std::strchr(text, '[');
    if (!open) return std::nullopt;
    std::vector<std::string> items;
    items.reserve(64);
    int depth = 0;
    const char* start = nullptr;
    bool in_string = false;
    bool escaped = false;
    for (const char* p = open + 1; *p; ++p) {
        const char c = *p;
        // A quote after an odd run of backslashes is escaped; after an even
        // run (escaped backslashes) it really opens or closes a string.
        const bool quote = c == '"' && !escaped;
        escaped = c == '\\' && !escaped;
        if (quote) {
            in_string = !in_string;
            continue;
        }
        if (in_string) continue;
        if (c == '{' || c == '[') {
            if (depth == 0) start = p;
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
            // The first array's own closing bracket: whatever follows (further
            // keys of a request body) is not part of it.
            if (depth < 0) break;
            if (depth == 0 && start) {
                items.emplace_back(start, static_cast<size_t>(p - start + 1));
                start = nullptr;
            }
        }
    }
    return items;
}

JsonRowsEnd json_rows(std::string_view text, const std::function<void(const JsonFields&)>& each) {
    // Structure is ASCII, and a replaced part never takes an ASCII byte with
    // it, so the repair changes only the insides of strings.
    std::string repaired;
    repaired.reserve(text.size());
    utf8_pieces(text, [&repaired](std::string_view piece) { repaired += piece; });
    RowReader reader(each);
    if (!nlohmann::json::sax_parse(repaired, &reader) || !reader.why.empty()) return {false, reader.why};
    // The parser takes a NUL byte for the end of its input; JSON allows none anywhere.
    const size_t nul = repaired.find('\0');
    if (nul != std::string::npos) return {false, "a NUL byte at byte " + std::to_string(nul + 1)};
    return {true, {}};
}

bool json_load_rows(const char* path, const std::function<void(const JsonFields&)>& each) {
    std::string text;
    if (!file_read_all(path, text)) return false;
    const JsonRowsEnd end = json_rows(text, each);
    if (end.whole) return true;
    // Kept before the caller goes on: its next save would replace the file
    // with the rows that could be read.
    const std::string kept = file_keep_aside(path, text);
    std::fprintf(stderr, "reelcrate: warning: %s is not valid JSON (%s); only the entries before the fault are loaded; %s%s\n",
                 path, end.why.c_str(), kept.empty() ? "no copy of it could be kept" : "the file is kept as ",
                 kept.c_str());
    return true;
}

void fwrite_json_str(FILE* f, const char* text) {
    std::fputc('"', f);
    json_escape(text, [f](char c) { std::fputc(c, f); });
    std::fputc('"', f);
}

void buf_json_str(StrBuf* b, const char* text) {
    // The same rule as json_escape, with each run of bytes that need no
    // change appended at once: the status list writes hundreds of these per poll.
    buf_append(b, "\"", 1);
    const std::string_view all(text);
    size_t run = 0;
    for (size_t i = 0; i < all.size();) {
        const unsigned char c = static_cast<unsigned char>(all[i]);
        if (c >= 32 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        const Utf8Char u = c < 0x80 ? Utf8Char{1, true} : utf8_char(all.substr(i));
        if (c >= 0x80 && u.valid) {
            i += u.len;
            continue;
        }
        buf_append(b, all.data() + run, i - run);
        if (c == '"' || c == '\\') {
            const char esc[2] = {'\\', static_cast<char>(c)};
            buf_append(b, esc, 2);
        } else if (c >= 0x80) {
            buf_append(b, kReplacement, 3);
        }
        i += u.len;
        run = i;
    }
    buf_append(b, all.data() + run, all.size() - run);
    buf_append(b, "\"", 1);
}

std::string json_escaped(const char* text) {
    std::string out;
    json_escape(text, [&out](char c) { out += c; });
    return out;
}

void urldecode(char* text) {
    char* w = text;
    for (const char* r = text; *r;) {
        if (*r == '+') {
            *w++ = ' ';
            ++r;
        } else if (*r == '%' && r[1] && r[2]) {
            // strtol on the two characters alone: the same prefix conversion
            // (blanks, a sign, stop at a non-digit) without reading further.
            const char hex[3] = {r[1], r[2], 0};
            *w++ = static_cast<char>(std::strtol(hex, nullptr, 16) & 0xff);
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
}

void url_encode(StrBuf* b, const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            buf_append(b, p, 1);
        } else {
            const char esc[3] = {'%', hex[c >> 4], hex[c & 15]};
            buf_append(b, esc, 3);
        }
    }
}

CText qparam(const char* query, const char* name) {
    if (!query || !name) return nullptr;
    std::string pattern(name);
    pattern += '=';
    const char* p = std::strstr(query, pattern.c_str());
    if (!p) return nullptr;
    p += pattern.size();
    CText value = dup_bytes(p, std::strcspn(p, "&"));
    urldecode(value.get());
    return value;
}

void html_esc(StrBuf* b, const char* text) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '<': buf_str(b, "&lt;"); break;
            case '>': buf_str(b, "&gt;"); break;
            case '&': buf_str(b, "&amp;"); break;
            case '"': buf_str(b, "&quot;"); break;
            case '\'': buf_str(b, "&#39;"); break;
            default: buf_append(b, p, 1); break;
        }
    }
}

void js_esc(StrBuf* b, const char* text) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '\'': buf_str(b, "\\'"); break;
            case '\\': buf_str(b, "\\\\"); break;
            case '\n':
            case '\r': break;
            // Hex escapes keep these from ending the attribute or the script
            // element the string stands in.
            case '"': buf_str(b, "\\x22"); break;
            case '<': buf_str(b, "\\x3c"); break;
            case '>': buf_str(b, "\\x3e"); break;
            case '&': buf_str(b, "\\x26"); break;
            default: buf_append(b, p, 1); break;
        }
    }
}

int str_icontains(const char* haystack, const char* needle) {
    if (!haystack || !needle || !*needle) return 1;
    // Bounded so that one comparison costs the same however long a provider's
    // names are; titles and search words are far shorter.
    const std::string_view hay(haystack, strnlen(haystack, 2047));
    const std::string_view pin(needle, strnlen(needle, 255));
    if (pin.size() > hay.size()) return 0;
    for (size_t i = 0; i + pin.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < pin.size() && lower(hay[i + k]) == lower(pin[k])) ++k;
        if (k == pin.size()) return 1;
    }
    return 0;
}
