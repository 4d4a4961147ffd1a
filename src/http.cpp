// STUB: replaced by the module's owner.
#include "http.h"
StaticAsset g_js[4];
std::unique_ptr<char[]> g_header, g_footer, g_css;
int32_t g_header_len, g_footer_len, g_css_len;
int parse_request(int, HttpRequest*) { return -1; }
void send_json(int, const char*) {}
void send_json_buf(int, const StrBuf*) {}
void send_404(int) {}
void send_all(int, const char*, size_t) {}
int load_file(const char*, std::unique_ptr<char[]>&, int32_t&) { return 0; }
int http_load_templates() { return 0; }
void send_page(int, const char*, const StrBuf*, const char*) {}
void send_css(int) {}
void send_static_js(int, const char*) {}
