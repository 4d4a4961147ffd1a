// notify.cpp — the notification ring and its file.
#include "notify.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "buf.h"
#include "config.h"
#include "file.h"
#include "json.h"

namespace {

// The ring, guarded by notif_mutex: g_notif_count entries, the oldest at
// (g_notif_tail - g_notif_count) mod 50, the next one going to g_notif_tail.
Notification g_notifs[kMaxNotifications];
int g_notif_tail;
int g_notif_count;
std::mutex notif_mutex;

// Slot of logical position k (0 = oldest); call with notif_mutex held.
int notify_slot(int k) {
    const int slot = (g_notif_tail - g_notif_count + k) % kMaxNotifications;
    return slot < 0 ? slot + kMaxNotifications : slot;
}

// One entry as the file and the list answer hold it.
void append_entry(StrBuf* b, const Notification& n) {
    buf_fmt(b, "{\"ts\":%" PRId64 ",\"type\":", n.ts);
    buf_json_str(b, n.type);
    buf_str(b, ",\"msg\":");
    buf_json_str(b, n.msg);
    buf_str(b, "}");
}

// Writes the next entry, overwriting the oldest when the ring is full. Call
// with notif_mutex held. The texts are cut on a character boundary, so that
// an entry reads back from the file as it was held.
void push(int64_t ts, std::string_view type, std::string_view msg) {
    Notification& n = g_notifs[g_notif_tail];
    n.ts = ts;
    copy_text(n.type, type);
    copy_text(n.msg, msg);
    g_notif_tail = (g_notif_tail + 1) % kMaxNotifications;
    if (g_notif_count < kMaxNotifications) ++g_notif_count;
}

}  // namespace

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
    // Nothing else runs yet at start-up; the lock only makes the load safe
    // where threads do exist (the engine tests).
    std::lock_guard lock(notif_mutex);
    const bool read = json_load_rows(path, [](const JsonFields& fields) {
        const auto ts = fields.find("ts"), type = fields.find("type"), msg = fields.find("msg");
        if (ts == fields.end() || type == fields.end() || msg == fields.end()) return;
        // A decimal prefix, which also takes the digits of a quoted number.
        push(std::strtoll(ts->second.c_str(), nullptr, 10), type->second, msg->second);
    });
    if (read) std::fprintf(stderr, "reelcrate: loaded %d notifications\n", g_notif_count);
}

void notify_save() {
    char path[512];
    config_notif_path(path, sizeof path);
    StrBuf text;
    buf_str(&text, "[");
    // Held until the file is replaced, so that saves land in the order their
    // contents were taken.
    std::lock_guard lock(notif_mutex);
    for (int k = 0; k < g_notif_count; ++k) {
        if (k) buf_str(&text, ",");
        append_entry(&text, g_notifs[notify_slot(k)]);
    }
    buf_str(&text, "]\n");
    AtomicFile out(path, 0600);
    if (!out.get()) return;
    std::fwrite(text.data, 1, text.len, out.get());
    out.commit();
}

void notify_list_json(StrBuf* out) {
    buf_str(out, "[");
    {
        std::lock_guard lock(notif_mutex);
        for (int k = g_notif_count - 1; k >= 0; --k) {
            if (k != g_notif_count - 1) buf_str(out, ",");
            append_entry(out, g_notifs[notify_slot(k)]);
        }
    }
    buf_str(out, "]");
}

std::vector<Notification> notify_entries() {
    std::lock_guard lock(notif_mutex);
    std::vector<Notification> out;
    for (int k = 0; k < g_notif_count; ++k) out.push_back(g_notifs[notify_slot(k)]);
    return out;
}

void notify_reset() {
    std::lock_guard lock(notif_mutex);
    for (Notification& n : g_notifs) n = Notification{};
    g_notif_count = 0;
    g_notif_tail = 0;
}
