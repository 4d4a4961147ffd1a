// STUB: replaced by the module's owner.
#include "notify.h"
Notification g_notifs[kMaxNotifications];
int g_notif_tail;
int g_notif_count;
std::mutex notif_mutex;
int notify_slot(int k) { return k; }
void notify_add(const char*, const char*) {}
int notify_dismiss(int64_t) { return 0; }
void notify_load() {}
void notify_save() {}
