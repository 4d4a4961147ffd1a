// iptv_api.h — the provider client: one player-API call per page view, and
// the two stream URL forms. Catalogue handlers call api_get from their
// handler threads, several at once; the download engine forms stream URLs.
// Shares no mutable state and takes no lock; reads g_cfg only.
#pragma once

#include <cstddef>

#include "buf.h"

// GET iptv_api?username=U&password=P&action=ACTION EXTRA, 20 s limit,
// redirects followed; extra is null, "" or "&key=value" pairs. A null action
// sends none: the provider then answers with the account ("user_info"). U and P are
// percent-encoded; EXTRA goes as it is, so callers encode the values they put
// into it with url_encode. Returns the answer body exactly as received, empty
// text (never null) when nothing arrived.
CText api_get(const char* action, const char* extra);

// stream_base/series/U/P/JOB_ID or stream_base/movie/U/P/JOB_ID, cut to size - 1.
void iptv_stream_url(char* out, size_t size, int is_movie, const char* job_id);
