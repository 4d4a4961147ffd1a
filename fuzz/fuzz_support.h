// fuzz_support.h — what the fuzz targets share: a scratch directory on
// /dev/shm (state files are saved with fsync, which costs nothing there),
// and the check that stops a run with a message when a property fails.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <sanitizer/common_interface_defs.h>

namespace fuzz {

// A directory of this process's own, made on first use and kept for the run.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string d = "/dev/shm/reelcrate-fuzz-" + std::to_string(getpid());
        ::mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

// Removes the files of dir whose names start with prefix (the copies a
// broken state file leaves, which would otherwise pile up by the thousand).
inline void remove_files(const std::string& dir, const std::string& prefix) {
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0) ::unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
}

inline void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// A property that must hold: on failure the input is kept by libFuzzer as a
// crash. The message goes out through the sanitizers' report channel, which
// stays open when fuzz/run.sh discards the program's own stderr.
inline void check(bool ok, const char* what, const std::string& detail = "") {
    if (ok) return;
    const std::string summary = std::string("property failed: ") + what + (detail.empty() ? "" : ": " + detail);
    __sanitizer_report_error_summary(summary.c_str());
    std::abort();
}

inline bool valid_json(const std::string& text) { return nlohmann::json::accept(text); }

}  // namespace fuzz
