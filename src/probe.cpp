#include "probe.h"

#include <curl/curl.h>

#include <charconv>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "buf.h"
#include "curl_handle.h"
#include "discord.h"
#include "iface.h"
#include "iptv_api.h"

namespace {

// The tests wait for an answer on the page, so they give up sooner than the
// transfers they stand for.
constexpr long kProbeTimeoutS = 10;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// How one request went: the status code, or libcurl's message when no
// answer came.
struct Reply {
    long status = 0;
    std::string error;
};

// Runs a prepared handle with the probes' limits; the answer body is dropped.
Reply perform(CURL* h) {
    char why[CURL_ERROR_SIZE] = "";
    curl_http_only(h);
    curl_opt(h, CURLOPT_ERRORBUFFER, why);
    curl_opt(h, CURLOPT_TIMEOUT, kProbeTimeoutS);
    curl_opt(h, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_run(h);
    Reply r;
    if (rc != CURLE_OK) {
        r.error = why[0] ? why : curl_error_text(rc);
    } else {
        curl_info(h, CURLINFO_RESPONSE_CODE, &r.status);
    }
    return r;
}

// A POST to a URL the user gave, told as its status code.
ProbeResult post_probe(const char* url, const char* body, const char* header, const char* what) {
    if (!url[0]) return {false, std::string(what) + " is not set"};
    CurlHandle h(curl_open());
    if (!h) return {false, curl_error_text(CURLE_FAILED_INIT)};
    CurlHeaders headers(header ? curl_headers_add(nullptr, header) : nullptr);
    curl_set_post(h.get(), url, body, headers.get());
    const Reply r = perform(h.get());
    if (!r.error.empty()) return {false, r.error};
    const bool ok = r.status >= 200 && r.status < 300;
    return {ok, "HTTP " + std::to_string(r.status) + (ok ? " (accepted)" : " (refused)")};
}

// The number of elements of a JSON array answer, or -1 when it is none.
long long array_size(const CText& body) {
    const nlohmann::json j = nlohmann::json::parse(body.get(), nullptr, false);
    return j.is_array() ? static_cast<long long>(j.size()) : -1;
}

// A field of user_info as text, whether the provider sent it as a string or
// a number.
std::string info_text(const nlohmann::json& info, const char* key) {
    const auto it = info.find(key);
    // Only a string or a number: an array or an object may nest deeper than
    // the stack allows, and writing one out recurses once per level.
    if (it == info.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->is_number() || it->is_boolean() ? it->dump() : "";
}

// exp_date is seconds since the epoch (as text, mostly); none means no
// expiry, and so does a date no calendar of this machine can show (too many
// digits for a number, or a year beyond gmtime's reach): the provider's text
// is not the user's fault.
std::string expiry_text(const std::string& exp) {
    if (exp.empty() || exp.find_first_not_of("0123456789") != std::string::npos) return "no expiry";
    std::time_t t = 0;
    const auto [end, failed] = std::from_chars(exp.data(), exp.data() + exp.size(), t);
    std::tm tm{};
    if (failed != std::errc() || end != exp.data() + exp.size() || !gmtime_r(&t, &tm)) return "no expiry";
    char out[32];
    std::strftime(out, sizeof out, "expires %Y-%m-%d", &tm);
    return out;
}

}  // namespace

ProbeResult probe_provider(const Config& c) {
    std::string error;
    // The login is the player API without an action: the account's facts.
    CText login = api_get_from(c, nullptr, nullptr, &error, kProbeTimeoutS);
    if (!error.empty()) return {false, error};
    const nlohmann::json j = nlohmann::json::parse(login.get(), nullptr, false);
    const auto info = j.is_object() ? j.find("user_info") : j.end();
    if (!j.is_object() || info == j.end() || !info->is_object())
        return {false, "the answer is not a player-API login answer (is the URL right?)"};
    if (info_text(*info, "auth") != "1")
        return {false, "the provider refused the account (wrong user name or password)"};
    const std::string status = info_text(*info, "status");
    const long long series = array_size(api_get_from(c, "get_series_categories", nullptr, &error, kProbeTimeoutS));
    if (!error.empty()) return {false, "logged in, but the series categories failed: " + error};
    const long long movies = array_size(api_get_from(c, "get_vod_categories", nullptr, &error, kProbeTimeoutS));
    if (!error.empty()) return {false, "logged in, but the movie categories failed: " + error};
    std::string text = "account " + (status.empty() ? std::string("(no status)") : status) + ", " +
                       expiry_text(info_text(*info, "exp_date")) + ", " + std::to_string(series < 0 ? 0 : series) +
                       " series categories, " + std::to_string(movies < 0 ? 0 : movies) + " movie categories";
    return {status.empty() || status == "Active", text};
}

ProbeResult probe_stream(const Config& c) {
    if (!c.stream_base[0]) return {false, "the stream base is not set"};
    if (const std::string absent = iface_absent(c.bind_iface); !absent.empty())
        return {false, "this machine has no " + absent + ", which downloads are bound to"};
    CurlHandle h(curl_open());
    if (!h) return {false, curl_error_text(CURLE_FAILED_INIT)};
    const std::string url = std::string(c.stream_base) + "/";
    curl_opt(h.get(), CURLOPT_URL, url.c_str());
    curl_opt(h.get(), CURLOPT_RANGE, "0-0");
    curl_opt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    if (c.bind_iface[0]) curl_opt(h.get(), CURLOPT_INTERFACE, c.bind_iface);
    const Reply r = perform(h.get());
    const std::string route = c.bind_iface[0] ? std::string(" through ") + c.bind_iface : std::string();
    if (!r.error.empty()) return {false, r.error + (route.empty() ? "" : " (" + route.substr(1) + ")")};
    // The base itself is no file, so any answer (a 404 included) shows that
    // the server is there.
    return {true, "reachable" + route + " (HTTP " + std::to_string(r.status) + ")"};
}

ProbeResult probe_webhook(const Config& c) {
    StrBuf body;
    discord_body(&body, ":test_tube: reelcrate test message");
    return post_probe(c.discord_webhook, body.data, "Content-Type: application/json", "the webhook URL");
}

ProbeResult probe_media(const Config& c) {
    return post_probe(c.jellyfin_url, nullptr, nullptr, "the media-server URL");
}
