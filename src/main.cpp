#include <curl/curl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "auth.h"
#include "config.h"
#include "file.h"
#include "http.h"
#include "jellyfin.h"
#include "notify.h"
#include "queue.h"
#include "server.h"

namespace {

constexpr char kUsage[] =
    "Usage: %s [--config PATH] [--dump-config] [--hash-password]\n"
    "  --config PATH     load config from PATH\n"
    "  --dump-config     print active config and exit\n"
    "  --hash-password   read a password from stdin, print its hash for\n"
    "                    auth_password_hash and exit\n"
    "Config search order:\n"
    "  --config arg \u2192 $REELCRATE_CONFIG \u2192 ~/.reelcrate/config.json\n"
    "  \u2192 /etc/reelcrate/config.json \u2192 built-in defaults\n";

}  // namespace

int main(int argc, char** argv) {
    const char* config_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0) {
            if (i + 1 < argc) config_path = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fprintf(stderr, kUsage, argv[0]);
            return 0;
        } else if (std::strcmp(argv[i], "--hash-password") == 0) {
            return auth_hash_password();
        } else if (std::strcmp(argv[i], "--dump-config") == 0) {
            config_load(config_path);
            config_dump();
            return 0;
        }
    }

    config_load(config_path);
    if (!http_load_templates()) {
        std::fprintf(stderr, "reelcrate: failed to load templates from %s/\n", g_cfg.template_dir);
        return 1;
    }
    auth_check_config();
    // Owner-only: the history holds stream URLs with the provider password.
    mkdir(g_cfg.data_dir, 0700);
    // Saves cut short by a kill (the normal way this process stops) leave their temporaries.
    char state_path[512];
    config_history_path(state_path, sizeof state_path);
    AtomicFile::sweep(state_path);
    config_notif_path(state_path, sizeof state_path);
    AtomicFile::sweep(state_path);
    // For the tests of stalled streams only: a stall in seconds, not a minute.
    // Anything but a whole number (atoi's overflow is undefined) leaves the minute.
    if (const char* stall = std::getenv("REELCRATE_TEST_STALL_SECONDS")) {
        char* end = nullptr;
        const long seconds = std::strtol(stall, &end, 10);
        if (end != stall && *end == '\0') dl_set_stall_seconds(seconds);
    }
    history_load();
    notify_load();
    clean_partials();
    sweep_show_manifests();
    curl_global_init(CURL_GLOBAL_ALL);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread(dl_worker).detach();
    // server_run comes back only when it cannot listen. The worker is running
    // by then, so the process ends without destroying the globals it reads.
    std::_Exit(server_run());
}
