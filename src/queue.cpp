// STUB: replaced by the module's owner.
#include "queue.h"
DownloadRecord g_downloads[kMaxDownloads];
int32_t g_dl_count;
std::mutex g_dl_mutex;
std::unique_ptr<JobNode> g_q_head;
JobNode* g_q_tail;
std::mutex g_q_mutex;
std::condition_variable g_q_cond;
int dl_is_live(const char*) { return 0; }
DownloadRecord* dl_find(const char*) { return nullptr; }
void history_save() {}
void history_load() {}
void queue_download(const char*, const char*, const char*, const char*, int, const char*) {}
void queue_append(std::unique_ptr<DownloadJob>) {}
int queue_remove(const char*) { return 0; }
void dl_worker() {}
void do_download(std::unique_ptr<DownloadJob>) {}
int xprogress(void*, int64_t, int64_t, int64_t, int64_t) { return 0; }
void clean_partials() {}
