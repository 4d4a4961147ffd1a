// probe.h — the connection tests of the settings page: each tries one outside
// service with the settings it is given (not necessarily the saved ones) and
// tells in one line what happened. No state, no locks; each call makes its
// own transfers from the calling connection thread, with short time limits.
#pragma once

#include <string>

#include "config.h"

struct ProbeResult {
    bool ok = false;
    std::string text;  // for the user: what was found, or the exact error
};

// Logs in with the player API and counts the series and movie categories.
ProbeResult probe_provider(const Config& c);
// A one-byte range request of the stream base through bind_iface: any HTTP
// answer shows that the stream server is reachable the way downloads go.
ProbeResult probe_stream(const Config& c);
// Posts a test message to the chat webhook.
ProbeResult probe_webhook(const Config& c);
// Calls the media-server rescan URL and shows the status code.
ProbeResult probe_media(const Config& c);
