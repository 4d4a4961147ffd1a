// json.h — tolerant JSON scanning and the one JSON string writer, plus the
// text helpers the handlers share: URL decoding and encoding, query parameters, escaping
// for HTML and for script strings, and case-insensitive containment.
// JSON is never parsed into a tree: a value is the text after the first
// occurrence of its quoted key; an array is the list of bracketed element
// texts of the first "[". No state, no locks.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buf.h"

// Value text of the first occurrence of "key" (string contents with escapes
// kept, or the raw characters of a bare value); null when text or key is null
// or the quoted key does not occur. Inside a quoted value a backslash escapes
// the byte after it.
CText json_str(const char* text, const char* key);
// A scanned value, or fallback when the key was absent (an empty value stays empty).
inline const char* json_or(const CText& value, const char* fallback) {
    return value ? value.get() : fallback;
}

// The bracketed element texts of the first array in text, in order; nullopt
// when text is null or holds no "[". Bare values are passed over, so an array
// of numbers gives an empty list; an element never closed is left out; the
// scan ends at the array's own closing bracket. Brackets inside strings do
// not count, and a quote after an odd run of backslashes is escaped.
std::optional<std::vector<std::string>> json_array(const char* text);

// Writes text as one JSON string: a backslash before '"' and '\', bytes 1..31
// left out, every other byte unchanged.
void fwrite_json_str(FILE* f, const char* text);
// The same rule, appended to a buffer (with the surrounding quotes).
void buf_json_str(StrBuf* b, const char* text);
// The same rule without the quotes, for texts set into a quoted template.
std::string json_escaped(const char* text);
// Undoes the two escapes that fwrite_json_str adds (\" and \\), left to right.
std::string json_unescape(std::string_view s);

void urldecode(char* text);                           // in place: '+' and %XX
void url_encode(StrBuf* b, const char* text);         // for a query value: unreserved bytes kept, others %XX
CText qparam(const char* query, const char* name);    // decoded value of name=..., or null
void html_esc(StrBuf* b, const char* text);           // < > & " '
void js_esc(StrBuf* b, const char* text);             // for a '...' script string in a "..." attribute
int str_icontains(const char* haystack, const char* needle);  // ASCII case-insensitive; null/empty needle: 1
