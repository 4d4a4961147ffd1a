// notify.cpp — the notification ring and its file.
#include "notify.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "buf.h"
#include "config.h"
#include "file.h"
#include "json.h"

Notification g_notifs[kMaxNotifications];
int g_notif_tail;
int g_notif_count;
std::mutex notif_mutex;

namespace {

// Writes the next entry, overwriting the oldest when the ring is full. Call with notif_mutex held.
void push(int64_t ts, std::string_view type, std::string_view msg) {
    Notification& n = g_notifs[g_notif_tail];
    n.ts = ts;
    copy_field(n.type, type);
    copy_field(n.msg, msg);
    g_notif_tail = (g_notif_tail + 1) % kMaxNotifications;
    if (g_notif_count < kMaxNotifications) ++g_notif_count;
}

}  // namespace

int notify_slot(int k) {
    const int slot = (g_notif_tail - g_notif_count + k) % kMaxNotifications;
    return slot < 0 ? slot + kMaxNotifications : slot;
}

void notify_add(const char* msg, const char* type) {
    {
        std::lock_guard lock(notif_mutex);
        push(std::time(nullptr), type, msg);
    }
    notify_save();
}

int notify_dismiss(int64_t ts) {
    {
        std::lock_guard lock(notif_mutex);
        int found = 0;
        while (found < g_notif_count && g_notifs[notify_slot(found)].ts != ts) ++found;
        if (found == g_notif_count) return 0;
        for (int k = found; k < g_notif_count - 1; ++k) g_notifs[notify_slot(k)] = g_notifs[notify_slot(k + 1)];
        // Both steps back together, so the oldest entry keeps its slot.
        --g_notif_count;
        g_notif_tail = (g_notif_tail + kMaxNotifications - 1) % kMaxNotifications;
    }
    notify_save();
    return 1;
}

void notify_load() {
    char path[512];
    config_notif_path(path, sizeof path);
    std::string text;
    if (!file_read_all(path, text)) return;
    const auto items = json_array(text.c_str());
    if (!items) return;

    // Nothing else runs yet at start-up; the lock only makes the load safe
    // where threads do exist (the engine tests).
    std::lock_guard lock(notif_mutex);
    for (const std::string& item : *items) {
        CText ts = json_str(item.c_str(), "ts");
        CText type = json_str(item.c_str(), "type");
        CText msg = json_str(item.c_str(), "msg");
        if (!ts || !type || !msg) continue;
        push(std::strtoll(ts.get(), nullptr, 10), type.get(), json_unescape(msg.get()));
    }
    std::fprintf(stderr, "reelcrate: loaded %d notifications\n", g_notif_count);
}

void notify_save() {
    char path[512];
    config_notif_path(path, sizeof path);
    std::lock_guard lock(notif_mutex);
    AtomicFile out(path, 0644);
    FILE* f = out.get();
    if (!f) return;
    std::fputc('[', f);
    for (int k = 0; k < g_notif_count; ++k) {
        const Notification& n = g_notifs[notify_slot(k)];
        if (k) std::fputc(',', f);
        std::fprintf(f, "{\"ts\":%ld,\"type\":\"%s\",\"msg\":", static_cast<long>(n.ts), n.type);
        fwrite_json_str(f, n.msg);
        std::fputc('}', f);
    }
    std::fputs("]\n", f);
    out.commit();
}
