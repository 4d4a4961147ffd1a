#include "library.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "file.h"
#include "queue.h"
#include "status.h"

namespace {

// What the newest row of a title says, apart from its file.
HeldState row_state(const DownloadRecord& r) {
    HeldState h;
    if (std::strcmp(r.status, kStatusDownloading) == 0) {
        h.held = Held::kDownloading;
        // Wider than 64 bits: figures from an edited history file can overflow the product.
        if (r.total > 0)
            h.pct = static_cast<int32_t>(std::clamp<__int128>(static_cast<__int128>(r.downloaded) * 100 / r.total, 0, 100));
    } else if (std::strcmp(r.status, kStatusQueued) == 0) {
        h.held = Held::kQueued;
    } else if (std::strncmp(r.status, kStatusErrorPrefix, 5) == 0) {
        h.held = Held::kFailed;
    } else if (dl_is_retryable(r.status)) {
        h.held = Held::kStopped;
    }
    return h;
}

}  // namespace

std::vector<HeldState> held_states(const std::string& root, const std::vector<Wanted>& wanted) {
    std::vector<HeldState> out(wanted.size());
    std::vector<bool> on_disk(wanted.size());
    // One listing of root: a title whose directory is not there needs no look.
    if (DirHandle d{opendir(root.c_str())}) {
        std::unordered_set<std::string> dirs;
        while (const dirent* e = readdir(d.get())) dirs.insert(e->d_name);
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (!dirs.contains(wanted[i].dir)) continue;
            struct stat st;
            const std::string rel = wanted[i].dir + "/" + wanted[i].file;
            on_disk[i] = fstatat(dirfd(d.get()), rel.c_str(), &st, 0) == 0 && st.st_size > 0;
        }
    }
    // Rows name a title by its job id, cut to the width of a row's id.
    std::unordered_multimap<std::string, size_t> by_id;
    for (size_t i = 0; i < wanted.size(); ++i)
        by_id.emplace(wanted[i].job_id.substr(0, sizeof DownloadRecord::id - 1), i);
    std::vector<bool> live(wanted.size());
    // Oldest first: the newest live row wins, else the newest row.
    dl_each([&](const DownloadRecord& r) {
        const auto [from, to] = by_id.equal_range(r.id);
        for (auto it = from; it != to; ++it) {
            const size_t i = it->second;
            const bool is_live = dl_is_live(r.status) != 0;
            if (live[i] && !is_live) continue;
            live[i] = is_live;
            out[i] = row_state(r);
        }
    });
    for (size_t i = 0; i < wanted.size(); ++i)
        if (!live[i] && on_disk[i]) out[i] = HeldState{Held::kInLibrary, 0};
    return out;
}

const char* held_key(Held held) {
    switch (held) {
        case Held::kInLibrary: return "lib";
        case Held::kQueued: return "queued";
        case Held::kDownloading: return "downloading";
        case Held::kFailed: return "failed";
        case Held::kStopped: return "stopped";
        case Held::kNone: break;
    }
    return "";
}
