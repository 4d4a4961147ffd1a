#include "json.h"

#include <cstdlib>
#include <cstring>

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

template <typename Emit>
void json_escape(const char* text, Emit emit) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 32) continue;
        if (*p == '"' || *p == '\\') emit('\\');
        emit(static_cast<char>(*p));
    }
}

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

void fwrite_json_str(FILE* f, const char* text) {
    std::fputc('"', f);
    json_escape(text, [f](char c) { std::fputc(c, f); });
    std::fputc('"', f);
}

void buf_json_str(StrBuf* b, const char* text) {
    buf_append(b, "\"", 1);
    json_escape(text, [b](char c) { buf_append(b, &c, 1); });
    buf_append(b, "\"", 1);
}

std::string json_escaped(const char* text) {
    std::string out;
    json_escape(text, [&out](char c) { out += c; });
    return out;
}

std::string json_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
        out += s[i];
    }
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
