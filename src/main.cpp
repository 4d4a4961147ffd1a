#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "auth.h"
#include "config.h"
#include "covers.h"
#include "file.h"
#include "http.h"
#include "jellyfin.h"
#include "notify.h"
#include "queue.h"
#include "server.h"

namespace {

constexpr char kUsage[] =
    "Usage: %s [--config PATH] [--dump-config] [--hash-password] [--version] [--help]\n"
    "  --config PATH     load config from PATH\n"
    "  --dump-config     print active config and exit\n"
    "  --hash-password   read a password from stdin, print its hash for\n"
    "                    auth_password_hash and exit\n"
    "  --version         print the version and exit\n"
    "  --help, -h        print this help and exit\n"
    "Config search order:\n"
    "  --config arg \u2192 $REELCRATE_CONFIG \u2192 ~/.reelcrate/config.json\n"
    "  \u2192 /etc/reelcrate/config.json \u2192 built-in defaults\n";

enum class Action { kRun, kDump, kHelp, kVersion, kHashPassword, kBad };

// The whole command line is read before anything is done, so that an
// option's place does not change its meaning and a mistyped one stops the
// program instead of being passed over.
Action parse_args(int argc, char** argv, const char*& config_path) {
    Action action = Action::kRun;
    // Help wins over the other actions, but not over a mistake after it:
    // "--help --bogus" is as wrong as "--bogus --help".
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--config") == 0) {
            // A following option is no path: "--config --dump-config" lost its value.
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0 || !argv[i + 1][0]) return Action::kBad;
            config_path = argv[++i];
        } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            help = true;
        } else if (std::strcmp(a, "--version") == 0) {
            action = Action::kVersion;
        } else if (std::strcmp(a, "--hash-password") == 0) {
            action = Action::kHashPassword;
        } else if (std::strcmp(a, "--dump-config") == 0) {
            if (action == Action::kRun) action = Action::kDump;
        } else {
            return Action::kBad;
        }
    }
    return help ? Action::kHelp : action;
}

}  // namespace

int main(int argc, char** argv) {
    const char* config_path = nullptr;
    switch (parse_args(argc, argv, config_path)) {
        case Action::kHelp:
            std::fprintf(stderr, kUsage, argv[0]);
            return 0;
        case Action::kBad:
            std::fprintf(stderr, kUsage, argv[0]);
            return 2;
        case Action::kVersion:
            std::printf("reelcrate %s\n", REELCRATE_VERSION);
            return 0;
        case Action::kHashPassword:
            return auth_hash_password();
        case Action::kDump:
            config_load(config_path);
            config_dump();
            return 0;
        case Action::kRun:
            break;
    }

    config_load(config_path);
    const Config start = config_get();
    if (!http_load_templates()) {
        std::fprintf(stderr, "reelcrate: failed to load templates from %s/\n", start.template_dir);
        return 1;
    }
    auth_check_config();
    // Owner-only: the history holds stream URLs with the provider password.
    mkdir(start.data_dir, 0700);
    const int listener = server_listen();
    if (listener < 0) return 1;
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
    if (!covers_init(start)) {
        std::fprintf(stderr, "reelcrate: no random key for the cover links\n");
        return 1;
    }
    history_load();
    notify_load();
    // Partial files that a row can resume stay; any other is a leftover.
    clean_partials(PartialClean::kUnnamed);
    dl_count_partials();
    sweep_show_manifests();
    // libcurl is loaded and sets itself up (TLS libraries and all) with the
    // first transfer (curl_handle): its initialisation is thread-safe in this
    // libcurl, and a process that has not yet talked to anyone keeps that memory.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread(dl_worker).detach();
    // server_run comes back only when it cannot serve. The worker is running
    // by then, so the process ends without destroying the globals it reads.
    std::_Exit(server_run(listener));
}
