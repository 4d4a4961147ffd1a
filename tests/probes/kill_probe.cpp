// kill_probe — 100 SIGKILLs of the real program at random moments while
// downloads run and the history and notification files are saved. After each
// kill the files on disk are checked before the next start: the history is
// whole JSON and every "done" row names a file that exists with the size
// received; the temporaries of cut-short saves are counted, and after each
// start none may be left. Prints the counts. About a minute; only 127.0.0.1
// is spoken to. Exit status 1 when a check fails.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "standin.h"

namespace {

using nlohmann::json;

constexpr int kKills = 100;

// Files in dir whose names are those of the state files' temporaries.
int temporaries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strncmp(e->d_name, ".history.json.tmp-", 18) == 0 ||
                std::strncmp(e->d_name, ".notifications.json.tmp-", 24) == 0)
                ++n;
        closedir(d);
    }
    return n;
}

long long size_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main() {
    StandinProvider sp;
    StreamSpec shape;
    shape.size = 300000;
    shape.rate_bps = 3000000;  // a tenth of a second each
    sp.set_default_stream(shape);
    App app({{"stream_base", sp.base_url()}, {"iptv_user", "u"}, {"iptv_pass", "p"}, {"discord_webhook", sp.webhook_url()}});
    std::mt19937 rng(std::random_device{}());

    int kills = 0, done_rows = 0, bad_done = 0, broken_history = 0, left_by_kills = 0, left_after_start = 0;
    int next_id = 1;
    for (int round = 0; round < kKills; ++round) {
        if (!app.start()) {
            std::fprintf(stderr, "kill_probe: the program did not start in round %d\n%s", round, app.stderr_text().c_str());
            return 1;
        }
        left_after_start += temporaries(app.data_dir);
        // A few downloads, a retry of what the last kill cut off, now and then a clear or a cancel.
        http_post(app.port, "/api/retry_interrupted", "");
        for (int k = 0; k < 3; ++k) {
            const std::string id = std::to_string(next_id++);
            http_post(app.port, "/api/download_movie", R"({"id":")" + id + R"(","title":"Film )" + id + R"(","ext":"mkv"})");
        }
        if (rng() % 4 == 0) http_post(app.port, "/api/clear", "");
        if (rng() % 4 == 0) http_post(app.port, "/api/cancel", R"({"id":")" + std::to_string(next_id - 1) + R"(.mkv"})");
        sleep_ms(static_cast<int>(rng() % 400));
        app.kill();
        ++kills;

        left_by_kills += temporaries(app.data_dir);
        const json history = json::parse(read_file(app.data_dir + "/history.json"), nullptr, false);
        if (!history.is_array()) {
            ++broken_history;
            continue;
        }
        for (const json& row : history) {
            if (row.value("status", "") != "done") continue;
            ++done_rows;
            const std::string path = row.value("dest_dir", "") + "/" + row.value("filename", "");
            if (size_of(path) != row.value("downloaded", -1LL)) {
                ++bad_done;
                std::fprintf(stderr, "kill_probe: done row %s: %s has %lld bytes, the row says %lld\n",
                             row.value("id", "").c_str(), path.c_str(), size_of(path), row.value("downloaded", -1LL));
            }
        }
    }
    if (app.start()) left_after_start += temporaries(app.data_dir);

    std::printf("kills: %d\n", kills);
    std::printf("\"done\" rows checked after the kills: %d, of which without their file at the size received: %d\n",
                done_rows, bad_done);
    std::printf("history files that were not whole JSON: %d\n", broken_history);
    std::printf("temporaries left by the kills: %d, left after a start: %d\n", left_by_kills, left_after_start);
    return bad_done || broken_history || left_after_start ? 1 : 0;
}
