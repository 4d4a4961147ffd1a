// The notification loader: any file loads without a fault; the ring it
// loaded, saved and loaded again is the same, the saved file and the list
// answer are valid JSON, and saving again gives the same bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buf.h"
#include "config.h"
#include "file.h"
#include "fuzz_support.h"
#include "notify.h"

namespace {

std::string saved_file(const char* path) {
    notify_save();
    std::string text;
    fuzz::check(file_read_all(path, text), "notify_save wrote no file");
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Config c = config_get();
    copy_field(c.data_dir, fuzz::scratch_dir());
    config_put(c);
    char path[512];
    config_notif_path(path, sizeof path);
    fuzz::write_bytes(path, data, size);
    notify_reset();
    notify_load();
    fuzz::remove_files(fuzz::scratch_dir(), "notifications.json.bad-");
    const std::vector<Notification> first = notify_entries();

    StrBuf list;
    notify_list_json(&list);
    fuzz::check(fuzz::valid_json(std::string(list.data, list.len)), "the list answer is not JSON", list.data);
    const std::string saved = saved_file(path);
    fuzz::check(fuzz::valid_json(saved), "notifications.json as saved is not JSON", saved);
    notify_reset();
    notify_load();
    const std::vector<Notification> second = notify_entries();
    fuzz::check(first.size() == second.size(), "entry count changed through save and load");
    for (size_t i = 0; i < first.size(); ++i) {
        const Notification &a = first[i], &b = second[i];
        fuzz::check(a.ts == b.ts && std::strcmp(a.type, b.type) == 0 && std::strcmp(a.msg, b.msg) == 0,
                    "an entry changed through save and load", a.msg);
    }
    fuzz::check(saved_file(path) == saved, "saving the reloaded ring gave other bytes");
    return 0;
}
