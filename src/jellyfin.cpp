#include "jellyfin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "curl_handle.h"
#include "file.h"
#include "json.h"

namespace {

// Appends an item for every regular, non-dot file of one season directory,
// named season in the show directory show. A season that is a symbolic link
// is skipped: the manifest would list, into the library, the names and sizes
// of a directory anywhere on the disk. A file that is a link is listed with
// its target's size, as the media server sees it.
void list_season(int show, const char* season_name, std::vector<std::string>& items) {
    Fd fd(openat(show, season_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return;
    DirHandle dir(fdopendir(fd.get()));
    if (!dir) return;
    fd.release();  // the DIR owns it now
    const std::string season = json_escaped(season_name);
    while (const dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        items.push_back("{\"file\":\"" + season + "/" + json_escaped(e->d_name) +
                        "\",\"size\":" + std::to_string(static_cast<long long>(st.st_size)) + "}");
    }
}

constexpr char kManifestName[] = "show.json";

}  // namespace

void trigger_jellyfin_scan(const Config& c) {
    if (c.jellyfin_url[0]) post_and_forget(c.jellyfin_url, nullptr, nullptr);
}

void update_show_manifest(int show_dir, const char* title) {
    if (show_dir < 0) return;
    std::vector<std::string> items;
    {
        DirHandle dir = dir_listing(show_dir);
        if (!dir) return;
        while (const dirent* e = readdir(dir.get()))
            if (std::strncmp(e->d_name, "Season ", 7) == 0) list_season(show_dir, e->d_name, items);
    }
    // Byte order of the whole item texts: season directory, then file name.
    std::sort(items.begin(), items.end());

    // Replaced whole, so that a process killed mid-write leaves the old
    // manifest or the new one, never a truncated one.
    AtomicFile out(show_dir, kManifestName, 0644);
    if (!out.get()) return;
    std::fprintf(out.get(), "{\"title\":\"%s\",\"updated\":%ld,\"count\":%d,\"episodes\":[", json_escaped(title).c_str(),
                 static_cast<long>(std::time(nullptr)), static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) std::fputc(',', out.get());
        std::fputs(items[i].c_str(), out.get());
    }
    std::fputs("]}", out.get());
    out.commit();
}

void sweep_show_manifests() {
    const Config cfg = config_get();
    for (const char* root : {cfg.dl_dir_tv, cfg.dl_dir_mov}) {
        if (!root[0]) continue;
        Fd dir(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) continue;
        AtomicFile::sweep(dir.get(), kManifestName);
        DirHandle list = dir_listing(dir.get());
        if (!list) continue;
        while (const dirent* e = readdir(list.get())) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            Fd show(openat(dir.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (show.get() >= 0) AtomicFile::sweep(show.get(), kManifestName);
        }
    }
}
