// iptv_api.h — the provider client: one player-API call per page view, and
// the two stream URL forms. Catalogue handlers call api_get from their
// handler threads, several at once; the download engine forms stream URLs.
// Shares no mutable state and takes no lock; a page's call reads one
// snapshot of the settings (config_get), a stream URL the settings it is given.
#pragma once

#include <cstddef>
#include <string>

#include "buf.h"
#include "config.h"

// GET iptv_api?username=U&password=P&action=ACTION EXTRA, 20 s limit,
// redirects followed; extra is null, "" or "&key=value" pairs. A null action
// sends none: the provider then answers with the account ("user_info"). U and P are
// percent-encoded; EXTRA goes as it is, so callers encode the values they put
// into it with url_encode. Returns the answer body exactly as received, empty
// text (never null) when nothing arrived. With error given, it is set to ""
// when the provider answered with a success status, else to what went wrong
// (libcurl's message, or "HTTP 401"), for the page to show.
CText api_get(const char* action, const char* extra, std::string* error = nullptr);
// The same with the account and address of c instead of the settings in force.
CText api_get_from(const Config& c, const char* action, const char* extra, std::string* error);

// stream_base/series/U/P/JOB_ID or stream_base/movie/U/P/JOB_ID of c, cut to size - 1.
void iptv_stream_url(const Config& c, char* out, size_t size, int is_movie, const char* job_id);
