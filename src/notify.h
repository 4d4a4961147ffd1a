// notify.h — the notification log: a ring of the last 50 entries, rewritten
// whole to notifications.json after every change and read back at start-up.
// g_notifs, g_notif_tail and g_notif_count are guarded by notif_mutex, which
// the listing handler also takes to read the ring; no other lock is taken
// while it is held. Writers: the worker (notify_add) and request threads.
#pragma once

#include <cstdint>
#include <mutex>

constexpr int kMaxNotifications = 50;

struct Notification {
    int64_t ts;     // seconds since the epoch; the key a dismissal names
    char type[16];  // "done" or "error"
    char msg[512];
};

extern Notification g_notifs[kMaxNotifications];
extern int g_notif_tail;   // slot the next entry goes to
extern int g_notif_count;  // entries held; oldest at (tail - count) mod 50
extern std::mutex notif_mutex;

// Slot of logical position k (0 = oldest); call with notif_mutex held.
int notify_slot(int k);

void notify_add(const char* msg, const char* type);
int notify_dismiss(int64_t ts);  // removes the oldest entry with ts; 1 if one was removed
void notify_load();              // start-up only
void notify_save();
