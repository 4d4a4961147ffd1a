// notify.h — the notification log: a ring of the last 50 entries, rewritten
// whole to notifications.json after every change and read back at start-up.
// The ring is private to notify.cpp under its own lock, which every
// operation below takes itself; no other lock is taken while it is held.
// Writers: the worker (notify_add) and request threads.
#pragma once

#include <cstdint>
#include <vector>

#include "buf.h"

constexpr int kMaxNotifications = 50;

struct Notification {
    int64_t ts;     // seconds since the epoch; the key a dismissal names
    char type[16];  // "done" or "error"
    char msg[512];
};

void notify_add(const char* msg, const char* type);
int notify_dismiss(int64_t ts);  // removes the oldest entry with ts; 1 if one was removed
void notify_load();              // start-up only; a broken file is read as history_load reads one
void notify_save();
// The log as a JSON array, newest first, entries written as notify_save writes them.
void notify_list_json(StrBuf* out);
// A copy of the entries, oldest first.
std::vector<Notification> notify_entries();
// Empties the ring (tests).
void notify_reset();
