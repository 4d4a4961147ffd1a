// The history loader: any file loads without a fault; what it loaded, saved
// and loaded again is the same table, and the saved file is valid JSON and
// saves to the same bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buf.h"
#include "config.h"
#include "fuzz_support.h"
#include "file.h"
#include "queue.h"

namespace {

// Text fields compare as C strings, so bytes after a terminator never count as a difference. A
// field not listed here, such as in_use, can differ unnoticed.
bool same_row(const DownloadRecord& a, const DownloadRecord& b) {
    return std::strcmp(a.id, b.id) == 0 && std::strcmp(a.name, b.name) == 0 &&
           std::strcmp(a.status, b.status) == 0 && std::strcmp(a.cover_url, b.cover_url) == 0 &&
           std::strcmp(a.url, b.url) == 0 && std::strcmp(a.dest_dir, b.dest_dir) == 0 &&
           std::strcmp(a.filename, b.filename) == 0 && a.downloaded == b.downloaded && a.total == b.total &&
           std::strcmp(a.etag, b.etag) == 0 && std::strcmp(a.last_modified, b.last_modified) == 0;
}

// Overwrites the file with the current table; history_save takes no path, so the caller passes the
// configured one.
std::string saved_file(const char* path) {
    history_save();
    std::string text;
    fuzz::check(file_read_all(path, text), "history_save wrote no file");
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The loader and saver take no path, so the scratch directory goes in through the shared
    // configuration before either runs.
    Config c = config_get();
    copy_field(c.data_dir, fuzz::scratch_dir());
    config_put(c);
    char path[512];
    config_history_path(path, sizeof path);
    fuzz::write_bytes(path, data, size);
    // The table outlives a call, so rows of the previous input must go first.
    dl_reset();
    history_load();
    fuzz::remove_files(fuzz::scratch_dir(), "history.json.bad-");
    const std::vector<DownloadRecord> first = dl_rows();

    const std::string saved = saved_file(path);
    fuzz::check(fuzz::valid_json(saved), "history.json as saved is not JSON", saved);
    // Emptied again so that the second set of rows comes from the file, not from memory.
    dl_reset();
    history_load();
    const std::vector<DownloadRecord> second = dl_rows();
    // Stops the run on a mismatch, which keeps second[i] below in range.
    fuzz::check(first.size() == second.size(), "row count changed through save and load");
    for (size_t i = 0; i < first.size(); ++i)
        fuzz::check(same_row(first[i], second[i]), "a row changed through save and load", first[i].name);
    fuzz::check(saved_file(path) == saved, "saving the reloaded table gave other bytes");
    return 0;
}
