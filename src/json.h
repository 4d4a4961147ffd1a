// json.h — tolerant JSON scanning, the reading of the state files, and the
// one JSON string writer, plus the text helpers the handlers share: URL
// decoding and encoding, query parameters, escaping for HTML and for script
// strings, and case-insensitive containment.
// Request bodies and provider answers are scanned, never parsed into a tree:
// a value is the text after the first occurrence of its quoted key; an array
// is the list of bracketed element texts of the first "[". The state files,
// which must read back exactly what was written, go through a real JSON
// parser instead (json_rows). No state, no locks.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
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

// One element of a state file's array: each key of the object with the text
// of its value when that is a string (decoded, bytes 1..31 left out and
// ending at a NUL, as the writers keep texts) or a number (as written).
// Values of other kinds are left out; of a key given twice the last string or
// number counts, as with nlohmann-json's own parse.
using JsonFields = std::map<std::string, std::string, std::less<>>;
// How far json_rows got: whole when the text is one valid JSON array, else
// why it is not (the parser's message, with where it stopped).
struct JsonRowsEnd {
    bool whole;
    std::string why;
};
// Reads text as a JSON array and calls each for every element that is an
// object, in order, as far as the text is valid: the elements before the
// first fault are all given. Bytes that are not valid UTF-8 (written by
// older versions) are read as U+FFFD, so they break nothing.
JsonRowsEnd json_rows(std::string_view text, const std::function<void(const JsonFields&)>& each);
// json_rows on the state file at path; false when it cannot be read (no
// file). A file that is not whole is warned about on stderr and kept as
// PATH.bad-UNIXTIME (see file_keep_aside) before anything can replace it.
bool json_load_rows(const char* path, const std::function<void(const JsonFields&)>& each);

// Writes text as one JSON string: a backslash before '"' and '\', bytes 1..31
// left out, each ill-formed UTF-8 part (see utf8_char) replaced by U+FFFD,
// every other byte unchanged, so the output is always valid JSON and valid
// text keeps its bytes.
void fwrite_json_str(FILE* f, const char* text);
// The same rule, appended to a buffer (with the surrounding quotes).
void buf_json_str(StrBuf* b, const char* text);
// The same rule without the quotes, for texts set into a quoted template.
std::string json_escaped(const char* text);

void urldecode(char* text);                           // in place: '+' and %XX
void url_encode(StrBuf* b, const char* text);         // for a query value: unreserved bytes kept, others %XX
CText qparam(const char* query, const char* name);    // decoded value of name=..., or null
void html_esc(StrBuf* b, const char* text);           // < > & " '
void js_esc(StrBuf* b, const char* text);             // for a '...' script string in a "..." attribute
int str_icontains(const char* haystack, const char* needle);  // ASCII case-insensitive; null/empty needle: 1
