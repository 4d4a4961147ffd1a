// STUB: replaced by the module's owner.
#include "json.h"
CText json_str(const char*, const char*) { return nullptr; }
std::optional<std::vector<std::string>> json_array(const char*) { return std::nullopt; }
void fwrite_json_str(FILE*, const char*) {}
void buf_json_str(StrBuf*, const char*) {}
std::string json_unescape(std::string_view s) { return std::string(s); }
void urldecode(char*) {}
CText qparam(const char*, const char*) { return nullptr; }
void html_esc(StrBuf*, const char*) {}
void js_esc(StrBuf*, const char*) {}
int str_icontains(const char*, const char*) { return 1; }
