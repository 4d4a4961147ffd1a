// STUB: replaced by the module's owner.
#include "iptv_api.h"
CText api_get(const char*, const char*) { return CText(static_cast<char*>(std::calloc(1, 1))); }
void iptv_stream_url(char* out, size_t, int, const char*) { out[0] = 0; }
void url_encode(StrBuf*, const char*) {}
