// iptv_api.h — the provider client: one player-API call per page view, and
// the two stream URL forms. Catalogue handlers and the connection test call
// api_get_from from their handler threads, several at once; the download
// engine forms stream URLs. Shares no mutable state and takes no lock: each
// call reads the settings it is given (a page's one snapshot).
#pragma once

#include <cstddef>
#include <string>

#include "buf.h"
#include "config.h"

// The time a page's player-API call may take.
constexpr long kApiTimeoutS = 20;

// GET c.iptv_api?username=U&password=P&action=ACTION EXTRA with the account
// of c, within timeout_s, over HTTP or HTTPS only, redirects followed; extra
// is null, "" or "&key=value" pairs. A null action
// sends none: the provider then answers with the account ("user_info"). U and P are
// percent-encoded; EXTRA goes as it is, so callers encode the values they put
// into it with url_encode. Returns the answer body exactly as received, empty
// text (never null) when nothing arrived. With error given, it is set to ""
// when the provider answered with a success status, else to what went wrong
// (libcurl's message, or "HTTP 401"), for the page to show.
CText api_get_from(const Config& c, const char* action, const char* extra, std::string* error,
                   long timeout_s = kApiTimeoutS);

// stream_base/series/U/P/JOB_ID or stream_base/movie/U/P/JOB_ID of c, cut to size - 1.
void iptv_stream_url(const Config& c, char* out, size_t size, int is_movie, const char* job_id);
