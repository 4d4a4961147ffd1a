#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <semaphore>
#include <thread>

#include "config.h"
#include "handlers.h"
#include "http.h"

namespace {

struct Route {
    const char* path;
    void (*plain)(int fd);                       // handlers that take no text
    void (*with_text)(int fd, const char* text);  // handlers given the query or the body
};

const Route kGetRoutes[] = {
    {"/", handle_index, nullptr},
    {"", handle_index, nullptr},
    {"/iptv.css", send_css, nullptr},
    {"/series", handle_series_cats, nullptr},
    {"/series/cat", nullptr, handle_series_list},
    {"/series/show", nullptr, handle_series_show},
    {"/movies", handle_movie_cats, nullptr},
    {"/movies/cat", nullptr, handle_movie_list},
    {"/search", nullptr, handle_search},
    {"/downloads", handle_downloads, nullptr},
    {"/api/downloads", handle_api_downloads, nullptr},
    {"/api/account", handle_api_account, nullptr},
    {"/api/notifications", handle_api_notifications, nullptr},
};

const Route kPostRoutes[] = {
    {"/api/download", nullptr, handle_api_download},
    {"/api/download_movie", nullptr, handle_api_download_movie},
    {"/api/cancel", nullptr, handle_api_cancel},
    {"/api/clear", nullptr, handle_api_clear},
    {"/api/clear-cancelled", handle_api_clear_cancelled, nullptr},
    {"/api/retry-interrupted", handle_api_retry_interrupted, nullptr},
    {"/api/clean-partials", handle_api_clean_partials, nullptr},
    {"/api/notifications/test", handle_api_notifications_test, nullptr},
    {"/api/notifications/dismiss", nullptr, handle_api_notifications_dismiss},
};

template <size_t N>
bool run_route(const Route (&table)[N], int fd, const char* path, const char* text) {
    for (const Route& r : table) {
        if (std::strcmp(r.path, path) != 0) continue;
        if (r.plain != nullptr)
            r.plain(fd);
        else
            r.with_text(fd, text);
        return true;
    }
    return false;
}

// Sends our FIN first and reads what the peer still has in flight before
// closing: closing a socket with unread bytes makes the kernel answer with a
// reset, which can destroy a response the client has not read yet. Bounded,
// so a peer that never closes cannot keep the thread.
void close_gracefully(int fd) {
    shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    close(fd);
}

// Free places for connection threads; the accept loop takes one before each
// accept and the thread gives it back when its connection is closed.
std::counting_semaphore<kMaxConnections> g_conn_slots(kMaxConnections);

// Runs the one handler that req's method and path name (exact whole-string
// matches); every other method or path gets the 404 response.
void dispatch(int fd, const HttpRequest& req) {
    if (std::strcmp(req.method, "GET") == 0) {
        if (!run_route(kGetRoutes, fd, req.path, req.query)) send_static_js(fd, req.path);
    } else if (std::strcmp(req.method, "POST") == 0) {
        if (!run_route(kPostRoutes, fd, req.path, req.body)) send_404(fd);
    } else {
        send_404(fd);
    }
}

// Body of a connection thread: read one request, dispatch, close fd.
void handle_conn(int fd) {
    // The record holds a 64 KiB body: on the heap it leaves the thread's
    // stack to the reader's receive buffer, also under sanitizers.
    std::unique_ptr<HttpRequest> req(new (std::nothrow) HttpRequest);
    if (!req || parse_request(fd, req.get()) != 0) {
        close(fd);
        return;
    }
    dispatch(fd, *req);
    close_gracefully(fd);
}

}  // namespace

int server_run() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(g_cfg.port));
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("bind");
        return 1;
    }
    if (listen(fd, 32) != 0) {
        perror("listen");
        return 1;
    }
    std::fprintf(stderr, "reelcrate :%d (template_dir=%s data_dir=%s)\n", g_cfg.port,
                 g_cfg.template_dir, g_cfg.data_dir);
    for (;;) {
        g_conn_slots.acquire();
        const int conn = accept(fd, nullptr, nullptr);
        if (conn < 0) {
            g_conn_slots.release();
            // A lasting failure (out of descriptors) would otherwise spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        try {
            std::thread([conn] {
                handle_conn(conn);
                g_conn_slots.release();
            }).detach();
        } catch (const std::exception&) {  // no thread (system_error) or no memory for its state
            close(conn);
            g_conn_slots.release();
        }
    }
}
