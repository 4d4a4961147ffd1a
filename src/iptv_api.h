// iptv_api.h — the provider client: one player-API transfer with the account
// and limit of the settings it is handed, its bytes passed on as they arrive,
// and the two stream URL forms. The catalogue and the connection tests call
// it from handler threads, several at once; the download engine forms stream
// URLs. Shares no mutable state and takes no lock: a call reads only the
// settings snapshot it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "buf.h"
#include "config.h"

// The time a page's player-API call may take.
constexpr long kApiTimeoutS = 20;

// How a player-API transfer ended.
enum class ApiEnd {
    kDone,      // the whole answer arrived with a success status
    kTooLarge,  // stopped past max_api_bytes
    kFailed,    // no answer, an error status, a time-out or a cut answer
};

// Receives each run of answer bytes in order.
using ApiSink = std::function<void(const char* bytes, size_t n)>;

// GET c.iptv_api?username=U&password=P&action=ACTION EXTRA with the account
// of c, within timeout_s, over HTTP or HTTPS only, redirects followed; extra
// is null, "" or "&key=value" pairs. A null action sends none: the provider
// then answers with the account ("user_info"). U and P are percent-encoded;
// EXTRA goes as it is, so callers encode the values they put into it with
// url_encode. The answer's bytes go to take as they arrive, at most
// c.max_api_bytes of them (a limit of 0 or less: no limit); an answer longer
// than that is stopped there (kTooLarge). With error given, it is set to ""
// when the whole answer came, else to what went wrong (libcurl's message,
// "HTTP 401", the limit), for a page to show.
ApiEnd api_fetch(const Config& c, const char* action, const char* extra, const ApiSink& take,
                 std::string* error = nullptr, long timeout_s = kApiTimeoutS);
// The whole answer as text, empty (never null) when nothing arrived; bounded
// and reported like api_fetch.
CText api_get_from(const Config& c, const char* action, const char* extra, std::string* error,
                   long timeout_s = kApiTimeoutS);

// stream_base/series/U/P/JOB_ID or stream_base/movie/U/P/JOB_ID of c, cut to size - 1.
void iptv_stream_url(const Config& c, char* out, size_t size, int is_movie, const char* job_id);
