// The configuration scanner. Half the inputs are files as they come: any
// text loads without a fault, and what config_save then writes is JSON. The
// other half are settings, saved and loaded again: every setting must come
// back, whatever the others hold (a value that spells a key included).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "buf.h"
#include "config.h"
#include "fuzz_support.h"
#include "json.h"

namespace {

std::string config_path() { return fuzz::scratch_dir() + "/config.json"; }

std::string read_all(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// The text fields of Config with their widths (the numbers are compared one by one).
struct TextField {
    char* field;
    size_t size;
};

std::vector<TextField> text_fields(Config& c) {
    return {{c.bind_iface, sizeof c.bind_iface},     {c.iptv_api, sizeof c.iptv_api},
            {c.iptv_user, sizeof c.iptv_user},       {c.iptv_pass, sizeof c.iptv_pass},
            {c.stream_base, sizeof c.stream_base},   {c.dl_dir_tv, sizeof c.dl_dir_tv},
            {c.dl_dir_mov, sizeof c.dl_dir_mov},     {c.discord_webhook, sizeof c.discord_webhook},
            {c.jellyfin_url, sizeof c.jellyfin_url}, {c.jellyfin_token, sizeof c.jellyfin_token},
            {c.template_dir, sizeof c.template_dir}, {c.data_dir, sizeof c.data_dir},
            {c.allowed_origins, sizeof c.allowed_origins}, {c.allowed_hosts, sizeof c.allowed_hosts},
            {c.auth_password_hash, sizeof c.auth_password_hash}, {c.api_key, sizeof c.api_key}};
}

const char* const kKeyNames[] = {"port", "bind_iface", "iptv_api", "iptv_user", "iptv_pass", "stream_base",
                                 "dl_dir_tv", "dl_dir_mov", "discord_webhook", "jellyfin_url",
                                 "jellyfin_token", "template_dir", "data_dir", "max_recv_speed", "min_free_mb",
                                 "allowed_origins", "allowed_hosts", "allow_public_clients",
                                 "auth_password_hash", "api_key", "catalogue_ttl_s", "max_api_bytes",
                                 "cover_cache_mb"};

// A text as the writer keeps it (controls left out, ill-formed UTF-8 made
// U+FFFD), so that saving it is lossless, cut between characters to fit.
std::string keepable(const std::string& raw, size_t size) {
    const std::string kept = nlohmann::json::parse("\"" + json_escaped(raw.c_str()) + "\"").get<std::string>();
    return kept.substr(0, utf8_cut(kept, size - 1));
}

void load_quietly(const std::string& path) {
    if (config_load(path.c_str()).empty()) fuzz::check(false, "config_load could not read its file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string path = config_path();
    if (data[0] & 1) {
        fuzz::write_bytes(path, data + 1, size - 1);
        load_quietly(path);
        fuzz::check(config_save(config_get(), path.c_str()).empty(), "config_save could not write");
        const std::string saved = read_all(path);
        fuzz::check(fuzz::valid_json(saved), "config_save wrote no JSON", saved);
        return 0;
    }

    FuzzedDataProvider in(data + 1, size - 1);
    Config want{};
    for (const TextField& f : text_fields(want)) {
        // Often the name of a key, so that values spelling keys are common.
        const std::string raw = in.ConsumeBool() ? kKeyNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeyNames) - 1)]
                                                 : in.ConsumeRandomLengthString(600);
        const std::string v = keepable(raw, f.size);
        std::memcpy(f.field, v.data(), v.size());
    }
    // Only digits are read back, so a saved number is never negative.
    want.port = in.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
    want.max_recv_speed = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    want.min_free_mb = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    want.allow_public_clients = in.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
    want.catalogue_ttl_s = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    want.max_api_bytes = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    want.cover_cache_mb = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);

    fuzz::check(config_save(want, path.c_str()).empty(), "config_save could not write");
    load_quietly(path);
    Config got = config_get();
    fuzz::check(got.port == want.port, "port did not come back");
    fuzz::check(got.max_recv_speed == want.max_recv_speed, "max_recv_speed did not come back");
    fuzz::check(got.min_free_mb == want.min_free_mb, "min_free_mb did not come back");
    fuzz::check(got.allow_public_clients == want.allow_public_clients, "allow_public_clients did not come back");
    fuzz::check(got.catalogue_ttl_s == want.catalogue_ttl_s, "catalogue_ttl_s did not come back");
    fuzz::check(got.max_api_bytes == want.max_api_bytes, "max_api_bytes did not come back");
    fuzz::check(got.cover_cache_mb == want.cover_cache_mb, "cover_cache_mb did not come back");
    const auto w = text_fields(want), g = text_fields(got);
    for (size_t i = 0; i < w.size(); ++i)
        fuzz::check(std::strcmp(w[i].field, g[i].field) == 0, "a setting did not come back",
                    std::string(w[i].field) + " / " + g[i].field);
    return 0;
}
