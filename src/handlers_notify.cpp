// The notification endpoints: the log newest first, the two sample entries,
// and dismissal by timestamp, all through notify.h's operations.
#include <cstdint>
#include <cstdlib>

#include "buf.h"
#include "handlers.h"
#include "http.h"
#include "json.h"
#include "notify.h"

void handle_api_notifications(int fd) {
    StrBuf out;
    notify_list_json(&out);
    send_json_buf(fd, &out);
}

void handle_api_notifications_test(int fd) {
    notify_add(":white_check_mark: Downloaded: **Test Episode S01E99**", "done");
    notify_add(":x: Download failed: **Test Episode S01E00** \u2014 connection timeout", "error");
    send_json(fd, "{\"ok\":1,\"added\":2}");
}

void handle_api_notifications_dismiss(int fd, const char* body) {
    CText ts = json_str(body, "ts");
    if (!ts) {
        send_json(fd, "{\"ok\":0}");
        return;
    }
    const int64_t value = std::strtoll(ts.get(), nullptr, 10);
    send_json(fd, notify_dismiss(value) ? "{\"ok\":1}" : "{\"ok\":0}");
}
