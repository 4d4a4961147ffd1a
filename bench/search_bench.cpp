// search_bench — search over a large catalogue through the real program,
// uncached (the first query, which fetches the answer) and cached (the
// queries after it), against a C++ baseline that parses the same bytes with
// nlohmann-json and filters the names, in the same run; and the program's
// memory: idle, idle again after a first transfer (libcurl is loaded by
// then), at the peak of the first search and of concurrent first searches
// (as a multiple of the answer), and holding the kept catalogue.
//
// Usage: search_bench [--bin PATH] [--titles N] [--queries Q] [--concurrent C]
//
// The provider is the stand-in on 127.0.0.1, answering get_series with N
// series shaped like a real provider's (about 670 bytes each).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "catalogue.h"
#include "standin.h"

namespace {

struct Options {
    std::string bin = REELCRATE_BIN;
    int titles = 120000;
    int queries = 15;
    int concurrent = 16;
};

const char* const kAdjectives[] = {
    "Silver", "Long", "Quiet", "Broken", "Golden", "Hidden", "Northern", "Burning", "Frozen", "Distant",
    "Crimson", "Lonely", "Wild", "Bright", "Secret", "Fallen", "Rising", "Endless", "Little", "Electric",
    "Hollow", "Restless", "Velvet", "Iron", "Paper", "Glass", "Salt", "Copper", "Midnight", "Summer",
    "Winter", "Autumn", "Spring", "Ancient", "Modern", "Savage", "Gentle", "Stolen", "Lucky", "Final"};
const char* const kNouns[] = {
    "River", "Road", "Harbour", "Orchard", "Station", "Kingdom", "Garden", "Empire", "Island", "Mountain",
    "Valley", "Forest", "Desert", "City", "Village", "Bridge", "Tower", "Castle", "House", "Kitchen",
    "Office", "School", "Hospital", "Courtroom", "Precinct", "Frontier", "Colony", "Voyage", "Journey", "Promise",
    "Secret", "Stranger", "Sisters", "Brothers", "Family", "Detective", "Doctor", "Lawyer", "Pilot", "Captain",
    "Queen", "King", "Prince", "Witness", "Signal", "Code", "Heist", "Letter", "Diary", "Mirror",
    "Shadow", "Storm", "Tide", "Flame", "Stone", "Crown", "Sword", "Ghost", "Engine", "Machine"};
constexpr int kAdj = sizeof kAdjectives / sizeof *kAdjectives;
constexpr int kNoun = sizeof kNouns / sizeof *kNouns;

std::string title_of(int i) {
    return std::string("The ") + kAdjectives[i % kAdj] + " " + kNouns[(i / kAdj) % kNoun] + " (" +
           std::to_string(1960 + i % 64) + ")";
}

// One provider answer of n series, each shaped like a real provider's element.
std::string catalogue(int n, const std::string& img) {
    std::string out = "[";
    out.reserve(static_cast<size_t>(n) * 700);
    for (int i = 0; i < n; ++i) {
        char el[1024];
        std::snprintf(
            el, sizeof el,
            "%s{\"num\":%d,\"name\":\"%s\",\"stream_type\":\"series\",\"series_id\":%d,"
            "\"cover\":\"%s\\/covers\\/%d.jpg\",\"plot\":\"When a stranger arrives with a letter nobody expected, "
            "the quiet town is pulled into a story of old debts, new loves and a secret kept for forty years. "
            "Season after season the family learns what it costs to tell the truth.\",\"cast\":\"Ann Example, "
            "Bo Sample, Cy Placeholder\",\"director\":\"Di Rector\",\"genre\":\"Drama \\/ Mystery\","
            "\"releaseDate\":\"2019-03-01\",\"last_modified\":\"1700000000\",\"rating\":\"7.%d\","
            "\"rating_5based\":3.%d,\"backdrop_path\":[\"%s\\/backdrops\\/%d.jpg\"],\"youtube_trailer\":\"\","
            "\"episode_run_time\":\"45\",\"category_id\":\"%d\"}",
            i ? "," : "", i + 1, title_of(i).c_str(), 100000 + i, img.c_str(), i, i % 10, i % 10, img.c_str(), i,
            20 + i % 12);
        out += el;
    }
    return out + "]";
}

// A movie list of n films shaped like a real provider's get_vod_streams
// elements, with escaped https icon addresses of an image host's usual length.
std::string movie_catalogue(int n, const std::string& img) {
    std::string host;
    for (char c : img) host += c == '/' ? std::string("\\/") : std::string(1, c);
    std::string out = "[";
    out.reserve(static_cast<size_t>(n) * 420);
    for (int i = 0; i < n; ++i) {
        char el[1024];
        std::snprintf(el, sizeof el,
                      "%s{\"num\":%d,\"name\":\"%s\",\"year\":%d,\"stream_type\":\"movie\",\"stream_id\":%d,"
                      "\"stream_icon\":\"%s\\/t\\/p\\/w600_and_h900_bestv2\\/%08x%08x.jpg\",\"rating\":\"7.%d\","
                      "\"rating_5based\":3.%d,\"added\":\"%d\",\"category_id\":\"%d\",\"category_ids\":[%d],"
                      "\"container_extension\":\"mkv\",\"custom_sid\":\"\",\"direct_source\":\"\"}",
                      i ? "," : "", i + 1, title_of(i).c_str(), 1960 + i % 64, 300000 + i, host.c_str(),
                      static_cast<unsigned>(i) * 2654435761u, static_cast<unsigned>(i) ^ 0x5bd1e995u, i % 10, i % 10,
                      1700000000 + i, 1 + i % 12, 1 + i % 12);
        out += el;
    }
    return out + "]";
}

// The compact form of an answer, built in this process, against its size.
void print_index(const char* what, const std::string& answer, ListScanner scanner) {
    const double t0 = bench::now_s();
    // In runs of 16 KiB, as libcurl hands them on.
    for (size_t at = 0; at < answer.size(); at += 16384)
        scanner.feed(answer.data() + at, std::min<size_t>(16384, answer.size() - at));
    const CatList list = scanner.take();
    const double secs = bench::seconds_since(t0);
    const double bytes = static_cast<double>(list.text.size() + list.recs.size() * sizeof(CatList::Rec));
    std::printf("RESULT %s index: %zu titles in %.1f MB, %.3f of the answer; read in %.3f s (%.0f MB/s)\n", what,
                list.recs.size(), bytes / 1e6, bytes / static_cast<double>(answer.size()), secs,
                static_cast<double>(answer.size()) / 1e6 / secs);
}

// The baseline: parse the whole answer and keep the matching names.
size_t baseline_search(const std::string& answer, const std::string& needle) {
    const nlohmann::json all = nlohmann::json::parse(answer);
    size_t hits = 0;
    for (const auto& el : all) {
        std::string name = el.value("name", "");
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name.find(needle) != std::string::npos) ++hits;
    }
    return hits;
}

std::string query_of(int i) {
    return std::string(kAdjectives[(i * 7 + 3) % kAdj]) + "+" + kNouns[(i * 11 + 5) % kNoun];
}

std::string lower_words(std::string q) {
    std::replace(q.begin(), q.end(), '+', ' ');
    std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return std::tolower(c); });
    return q;
}

// "N results" of a search page, or -1.
long results_of(const std::string& page) {
    const size_t at = page.find(" results</p>");
    if (at == std::string::npos) return -1;
    size_t from = page.rfind('>', at);
    return from == std::string::npos ? -1 : std::atol(page.c_str() + from + 1);
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--bin") o.bin = v;
        else if (k == "--titles") o.titles = std::atoi(v);
        else if (k == "--queries") o.queries = std::atoi(v);
        else if (k == "--concurrent") o.concurrent = std::atoi(v);
        else return false;
    }
    return argc % 2 == 1 && o.titles > 0 && o.queries > 0 && o.concurrent > 0 && o.concurrent <= 64;
}

struct App {
    pid_t pid = -1;
    int port = 0;
};

App start_app(const Options& o, const std::string& dir, const std::string& api) {
    App a;
    a.port = bench::free_port();
    bench::write_text(dir + "/config.json",
                      "{\"port\": " + std::to_string(a.port) + ", \"template_dir\": \"" REELCRATE_ASSETS
                      "\", \"data_dir\": \"" + dir + "/data\", \"dl_dir_tv\": \"" + dir + "/tv\", \"dl_dir_mov\": \"" +
                          dir + "/mov\", \"bind_iface\": \"\", \"iptv_api\": \"" + api +
                          "\", \"iptv_user\": \"bench\", \"iptv_pass\": \"bench\"}\n");
    a.pid = bench::start_program({o.bin, "--config", dir + "/config.json"}, a.port, dir + "/app.log");
    return a;
}

// Any page that asks the provider: the categories, which the search does not use.
void load_transfer_stack(int port) { bench::get(port, "/series"); }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        std::fprintf(stderr, "Usage: %s [--bin PATH] [--titles N] [--queries Q] [--concurrent C]\n", argv[0]);
        return 1;
    }
    StandinProvider sp;
    const std::string answer = catalogue(o.titles, sp.base_url() + "/img");
    sp.set_answer("get_series", answer);
    const double mb = static_cast<double>(answer.size()) / 1e6;
    std::printf("catalogue: %d titles, %.1f MB answer\n", o.titles, mb);

    // The compact form alone, built in this process from the same bytes,
    // and from a movie list of as many films.
    print_index("series", answer, ListScanner("series_id", "name", "cover", nullptr, "added", "last_modified"));
    print_index("movie", movie_catalogue(o.titles, "https://image.example.org"),
                ListScanner("stream_id", "name", "stream_icon", "container_extension", "added", "last_modified"));

    std::vector<double> base;
    for (int i = 0; i < 3; ++i) {
        const double t0 = bench::now_s();
        baseline_search(answer, lower_words(query_of(i)));
        base.push_back(bench::seconds_since(t0));
    }
    const double base_s = bench::median(base);
    std::printf("baseline (nlohmann parse + filter of the same bytes): %.3f s median of 3 (%.3f..%.3f)\n", base_s,
                bench::min_of(base), bench::max_of(base));

    const std::string dir = bench::temp_dir("search_bench");
    std::filesystem::create_directories(dir + "/data");
    App app = start_app(o, dir, sp.api_url());
    if (app.pid < 0) {
        std::fprintf(stderr, "search_bench: %s did not start (see %s/app.log)\n", o.bin.c_str(), dir.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idle_kb = bench::kb_of(app.pid, "VmRSS:");
    std::printf("RESULT idle: RSS %.1f MB (anonymous %.1f MB)\n", idle_kb / 1024.0,
                bench::kb_of(app.pid, "RssAnon:") / 1024.0);

    // libcurl and its libraries come with the first transfer: a page of
    // categories loads them, so the search's figures are its own.
    load_transfer_stack(app.port);
    const long loaded_kb = bench::kb_of(app.pid, "VmRSS:");
    std::printf("RESULT idle after a first transfer: RSS %.1f MB (anonymous %.1f MB)\n", loaded_kb / 1024.0,
                bench::kb_of(app.pid, "RssAnon:") / 1024.0);

    bench::reset_peak(app.pid);
    const long before_kb = bench::kb_of(app.pid, "VmRSS:");
    double t0 = bench::now_s();
    const bench::Reply first = bench::get(app.port, "/search?q=" + query_of(0));
    const double first_s = bench::seconds_since(t0);
    const long peak_kb = bench::kb_of(app.pid, "VmHWM:");
    const long want = static_cast<long>(baseline_search(answer, lower_words(query_of(0))));
    if (results_of(first.body) != want) {
        std::fprintf(stderr, "search_bench: %ld results, the baseline found %ld\n", results_of(first.body), want);
        bench::stop_program(app.pid);
        return 1;
    }
    std::printf("RESULT uncached search: %.3f s (%ld results), %.2f x the baseline\n", first_s, want,
                first_s / base_s);
    std::printf("RESULT first search peak: %.1f MB over the %.1f MB before it, %.2f x the answer\n",
                (peak_kb - before_kb) / 1024.0, before_kb / 1024.0,
                (peak_kb - before_kb) * 1024.0 / static_cast<double>(answer.size()));

    std::vector<double> cached;
    for (int i = 1; i <= o.queries; ++i) {
        t0 = bench::now_s();
        const bench::Reply r = bench::get(app.port, "/search?q=" + query_of(i));
        cached.push_back(bench::seconds_since(t0));
        if (r.status != 200) std::fprintf(stderr, "search_bench: query %d: status %d\n", i, r.status);
    }
    const double cached_s = bench::median(cached);
    std::printf("RESULT later searches: %.1f ms median of %d (%.1f..%.1f ms), %.4f x the baseline\n",
                cached_s * 1000, o.queries, bench::min_of(cached) * 1000, bench::max_of(cached) * 1000,
                cached_s / base_s);
    const long holding_kb = bench::kb_of(app.pid, "VmRSS:");
    std::printf("RESULT holding the catalogue: RSS %.1f MB, %.1f MB over the idle RSS after a first transfer, "
                "%.3f of the answer\n",
                holding_kb / 1024.0, (holding_kb - loaded_kb) / 1024.0,
                (holding_kb - loaded_kb) * 1024.0 / static_cast<double>(answer.size()));
    bench::stop_program(app.pid);

    // Concurrent first searches on a fresh process: they share one transfer.
    app = start_app(o, dir, sp.api_url());
    if (app.pid < 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    load_transfer_stack(app.port);
    const long fresh_kb = bench::kb_of(app.pid, "VmRSS:");
    sp.clear_requests();
    t0 = bench::now_s();
    std::vector<std::thread> clients;
    std::vector<int> statuses(static_cast<size_t>(o.concurrent));
    for (int i = 0; i < o.concurrent; ++i)
        clients.emplace_back([&, i] { statuses[static_cast<size_t>(i)] = bench::get(app.port, "/search?q=" + query_of(i)).status; });
    for (std::thread& c : clients) c.join();
    const double all_s = bench::seconds_since(t0);
    const long cpeak_kb = bench::kb_of(app.pid, "VmHWM:");
    const long ok = std::count(statuses.begin(), statuses.end(), 200);
    std::printf("RESULT %d concurrent first searches: %ld answered in %.2f s, %zu provider transfers, "
                "peak %.1f MB over the RSS before them, %.2f x the answer\n",
                o.concurrent, ok, all_s, sp.requests_to("/player_api.php").size(), (cpeak_kb - fresh_kb) / 1024.0,
                (cpeak_kb - fresh_kb) * 1024.0 / static_cast<double>(answer.size()));
    bench::stop_program(app.pid);
    std::filesystem::remove_all(dir);
    return 0;
}
