#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth.h"
#include "config.h"
#include "covers.h"
#include "handlers.h"
#include "http.h"
#include "settings.h"

namespace {

// What a handler may wait on besides this program: each kind has its own
// pool of threads, so a slow provider or image host holds up only its own.
enum class Waits { kNothing, kProvider, kImageHost };

struct Route {
    const char* path;
    void (*plain)(int fd);                       // handlers that take no text
    void (*with_text)(int fd, const char* text);  // handlers given the query or the body
    Waits waits;                                  // what the handler may wait on, which picks its pool
};

const Route kGetRoutes[] = {
    {"/", handle_index, nullptr, Waits::kNothing},
    {"", handle_index, nullptr, Waits::kNothing},
    {"/iptv.css", send_css, nullptr, Waits::kNothing},
    {"/series", nullptr, handle_series_cats, Waits::kProvider},
    {"/series/cat", nullptr, handle_series_list, Waits::kProvider},
    {"/series/show", nullptr, handle_series_show, Waits::kProvider},
    {"/movies", nullptr, handle_movie_cats, Waits::kProvider},
    {"/movies/cat", nullptr, handle_movie_list, Waits::kProvider},
    {"/search", nullptr, handle_search, Waits::kProvider},
    {"/search/results", nullptr, handle_search_results, Waits::kProvider},
    {"/cover", nullptr, handle_cover, Waits::kImageHost},
    {"/downloads", handle_downloads, nullptr, Waits::kNothing},
    {"/api/downloads", handle_api_downloads, nullptr, Waits::kNothing},
    {"/api/account", handle_api_account, nullptr, Waits::kProvider},
    {"/api/notifications", handle_api_notifications, nullptr, Waits::kNothing},
    {"/settings", handle_settings, nullptr, Waits::kNothing},
    {"/api/interfaces", handle_api_interfaces, nullptr, Waits::kNothing},
};

const Route kPostRoutes[] = {
    {"/api/download", nullptr, handle_api_download, Waits::kNothing},
    {"/api/download_movie", nullptr, handle_api_download_movie, Waits::kNothing},
    {"/api/cancel", nullptr, handle_api_cancel, Waits::kNothing},
    {"/api/clear", nullptr, handle_api_clear, Waits::kNothing},
    {"/api/clear-cancelled", handle_api_clear_cancelled, nullptr, Waits::kNothing},
    {"/api/retry-interrupted", handle_api_retry_interrupted, nullptr, Waits::kNothing},
    {"/api/retry", nullptr, handle_api_retry, Waits::kNothing},
    {"/api/queue/top", nullptr, handle_api_queue_top, Waits::kNothing},
    {"/api/queue/remove", nullptr, handle_api_queue_remove, Waits::kNothing},
    {"/api/clean-partials", handle_api_clean_partials, nullptr, Waits::kNothing},
    {"/api/notifications/test", handle_api_notifications_test, nullptr, Waits::kNothing},
    {"/api/notifications/dismiss", nullptr, handle_api_notifications_dismiss, Waits::kNothing},
    {"/api/settings", nullptr, handle_api_settings, Waits::kNothing},
    // The connection tests wait on outside services, like the catalogue pages.
    {"/api/settings/test/provider", nullptr, handle_api_test_provider, Waits::kProvider},
    {"/api/settings/test/stream", nullptr, handle_api_test_stream, Waits::kProvider},
    {"/api/settings/test/webhook", nullptr, handle_api_test_webhook, Waits::kProvider},
    {"/api/settings/test/media", nullptr, handle_api_test_media, Waits::kProvider},
};

template <size_t N>
const Route* find_route(const Route (&table)[N], const char* path) {
    for (const Route& r : table)
        if (std::strcmp(r.path, path) == 0) return &r;
    return nullptr;
}

template <size_t N>
bool run_route(const Route (&table)[N], int fd, const char* path, const char* text) {
    const Route* r = find_route(table, path);
    if (r == nullptr) return false;
    if (r->plain != nullptr)
        r->plain(fd);
    else
        r->with_text(fd, text);
    return true;
}

// Runs the one handler that req's method and path name (exact whole-string
// matches); every other method or path gets the 404 response. The access
// rules see every request first and may answer it themselves.
void dispatch(int fd, const HttpRequest& req) {
    if (!auth_gate(fd, req)) return;
    if (std::strcmp(req.method, "GET") == 0) {
        if (!run_route(kGetRoutes, fd, req.path, req.query)) send_static_js(fd, req.path);
    } else if (std::strcmp(req.method, "POST") == 0) {
        if (!run_route(kPostRoutes, fd, req.path, req.body)) send_404(fd);
    } else {
        send_404(fd);
    }
}

// What req's handler may wait on: only catalogue pages (the provider) and
// covers (an image host) wait on another host.
Waits waits_of(const HttpRequest& req) {
    if (std::strcmp(req.method, "GET") != 0) return Waits::kNothing;
    const Route* r = find_route(kGetRoutes, req.path);
    return r != nullptr ? r->waits : Waits::kNothing;
}

// ---- handler threads ----

// A complete request waiting for a handler thread: its connection and the
// bytes that came. The handler parses them again into a record of its own,
// so a queued request keeps the few hundred bytes most requests are instead
// of a 64 KiB record.
struct Job {
    int fd;
    std::string bytes;
    size_t held;  // what the bytes count against g_held_bytes
};

// One pool of handler threads and the requests waiting for them, oldest first.
struct Pool {
    std::mutex jobs_mutex;
    std::condition_variable jobs_ready;
    std::deque<Job> jobs;
};

Pool g_provider_pool, g_cover_pool, g_local_pool;

// Request bytes held at once, in readers and in requests waiting for a
// handler (counted as the room their strings take). The loop adds, and the
// loop or a handler thread takes off when the bytes are given up.
std::atomic<size_t> g_held_bytes{0};

// Connections whose answer is written, on their way back to the event loop
// for the draining close; g_back_event wakes the loop.
std::mutex g_back_mutex;
std::vector<int> g_back;
int g_back_event = -1;

void pool_push(Pool* pool, Job job) {
    {
        std::lock_guard<std::mutex> lock(pool->jobs_mutex);
        pool->jobs.push_back(std::move(job));
    }
    pool->jobs_ready.notify_one();
}

Job pool_take(Pool* pool) {
    std::unique_lock<std::mutex> lock(pool->jobs_mutex);
    pool->jobs_ready.wait(lock, [pool] { return !pool->jobs.empty(); });
    Job job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    return job;
}

void hand_back(int fd) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(g_back_mutex);
        wake = g_back.empty();
        g_back.push_back(fd);
    }
    // The loop empties the whole list on one wake-up.
    if (wake) eventfd_write(g_back_event, 1);
}

// The client's address as text into req->peer; left empty when it cannot be
// told (which the access rules take for a client from outside).
void set_peer(int fd, HttpRequest* req) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, req->peer, sizeof req->peer);
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, req->peer, sizeof req->peer);
}

void handler_thread(Pool* pool, std::unique_ptr<HttpRequest> req) {
    // A peer that stops reading gives up its handler thread once a write has
    // made no progress for this long, instead of keeping it for ever.
    const timeval send_limit{kRequestTimeoutMs / 1000, 0};
    for (;;) {
        Job job = pool_take(pool);
        parse_request(job.bytes, req.get());  // the loop has found its request line
        std::string().swap(job.bytes);        // parsed: its room is given back before the route runs
        g_held_bytes -= job.held;
        set_peer(job.fd, req.get());
        setsockopt(job.fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        dispatch(job.fd, *req);
        // Our FIN goes out now; the loop reads what the peer still has in
        // flight before closing, since closing a socket with unread bytes
        // makes the kernel answer with a reset, which can destroy an answer
        // the client has not read yet.
        shutdown(job.fd, SHUT_WR);
        hand_back(job.fd);
    }
}

// ---- the event loop ----

// How long a written connection is drained before it is closed all the
// same, so that a peer that never closes cannot keep it.
constexpr int kDrainMs = 1000;
// Accepting pauses this long when descriptors or memory run out all the
// same: the listener stays readable, and waiting on it again at once would spin.
constexpr int kAcceptPauseMs = 50;
// Descriptors kept from connections (a quarter of the limit, at most this
// many), so that handlers can still save the history, open a transfer or
// read a file when clients hold every connection they can.
constexpr long kReservedDescriptors = 64;
// Most connections accepted, and most timers acted on, in one turn: reading
// goes on in a flood, and when thousands of idle connections reach their
// limit together, other connections are read between the closes.
constexpr int kAcceptBurst = 256;
constexpr int kExpireBurst = 256;
constexpr int kEventBatch = 256;

// A connection the loop is reading a request from, or draining.
struct Conn {
    uint64_t serial;   // tells this connection from a later one on the same descriptor
    bool draining;     // the answer is written; read only to close without a reset
    RequestReader reader;
    size_t held = 0;   // what reader counts against g_held_bytes
};

struct Timer {
    long long due;
    int fd;
    uint64_t serial;
};

struct Loop {
    int listener = -1;
    int epoll_fd = -1;
    std::vector<std::unique_ptr<Conn>> conns;  // by descriptor; null where there is none
    // Every timer of a kind has the same length, so each list is in order of
    // due time as it is filled; entries of connections already gone are
    // skipped when they come due.
    std::deque<Timer> request_limits, drain_limits;
    int open_conns = 0;            // accepted and not yet closed, with a handler or not
    int max_conns = 0;             // at this many, accepting waits for a close
    bool accepting = true;
    long long accept_resumes = 0;  // when not 0, a paused accept resumes then
    uint64_t next_serial = 1;
    std::unique_ptr<char[]> scratch;    // one read's bytes
    std::unique_ptr<HttpRequest> head;  // for checking a request line and choosing the pool
};

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Conn* conn_at(const Loop& loop, int fd) {
    return static_cast<size_t>(fd) < loop.conns.size() ? loop.conns[fd].get() : nullptr;
}

void set_accepting(Loop& loop, bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0U;
    ev.data.fd = loop.listener;
    epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, loop.listener, &ev);
    loop.accepting = on;
}

// Closes a connection the loop has no record of (any more).
void drop(Loop& loop, int fd) {
    close(fd);  // which also takes it out of the epoll set
    --loop.open_conns;
    if (!loop.accepting && loop.accept_resumes == 0 && loop.open_conns < loop.max_conns)
        set_accepting(loop, true);
}

void close_conn(Loop& loop, int fd) {
    g_held_bytes -= loop.conns[fd]->held;
    loop.conns[fd].reset();
    drop(loop, fd);
}

// Starts reading (or draining) fd under its time limit; closes it when it
// cannot be watched.
void watch(Loop& loop, int fd, bool draining, long long now) {
    const uint64_t serial = loop.next_serial++;
    try {
        std::deque<Timer>& limits = draining ? loop.drain_limits : loop.request_limits;
        limits.push_back(Timer{now + (draining ? kDrainMs : kRequestTimeoutMs), fd, serial});
        if (static_cast<size_t>(fd) >= loop.conns.size()) loop.conns.resize(static_cast<size_t>(fd) + 1);
        loop.conns[fd] = std::make_unique<Conn>(Conn{serial, draining, {}});
    } catch (const std::bad_alloc&) {
        if (static_cast<size_t>(fd) < loop.conns.size()) loop.conns[fd].reset();
        drop(loop, fd);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) close_conn(loop, fd);
}

// The request on fd is over (complete, at its time limit or at the peer's
// end): a request line goes to a handler thread, anything else is closed
// unanswered. So is a request whose header block had not ended by then: what
// it lacks may be the very headers the access rules look at. One that filled
// the reader goes on, to be refused there: its client is still waiting.
void finish_request(Loop& loop, int fd) {
    Conn& c = *loop.conns[fd];
    // Nothing came: the usual end of a silent connection, spared the parse
    // (which clears a 64 KiB record).
    if (c.reader.bytes.empty() || parse_request(c.reader.bytes, loop.head.get()) != 0 ||
        loop.head->head_end == HeadEnd::unfinished) {
        close_conn(loop, fd);
        return;
    }
    // The handler thread owns the descriptor from here until it hands it back.
    epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    const Waits waits = waits_of(*loop.head);
    Pool* pool = waits == Waits::kProvider ? &g_provider_pool : waits == Waits::kImageHost ? &g_cover_pool : &g_local_pool;
    try {
        pool_push(pool, Job{fd, std::move(c.reader.bytes), c.held});
    } catch (const std::bad_alloc&) {
        close_conn(loop, fd);
        return;
    }
    loop.conns[fd].reset();  // its bytes are counted on in the job
}

// Adds one read's bytes to c's reader within kMaxHeldRequestBytes; false
// when they do not fit (or there is no memory for them).
bool take_bytes(Conn& c, const char* data, size_t n) {
    if (g_held_bytes + n > kMaxHeldRequestBytes) return false;
    try {
        request_feed(&c.reader, data, n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t held = c.reader.bytes.capacity();
    g_held_bytes += held - c.held;
    c.held = held;
    return true;
}

// Reads what has come on fd, as a blocking reader would on waking up: the
// completeness check between reads and each read as large as the room left,
// so a request ends on the same bytes however they are paced. Returns true
// when the request is still open (nothing more has come yet).
bool read_request(Loop& loop, int fd) {
    Conn& c = *loop.conns[fd];
    while (!request_complete(c.reader)) {
        const ssize_t n = recv(fd, loop.scratch.get(), request_room(c.reader), MSG_DONTWAIT);
        if (n > 0) {
            if (take_bytes(c, loop.scratch.get(), static_cast<size_t>(n))) continue;
            close_conn(loop, fd);
            return false;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        break;  // the peer's end or a failed read: what came is the request
    }
    finish_request(loop, fd);
    return false;
}

void drain(Loop& loop, int fd) {
    for (;;) {
        const ssize_t n = recv(fd, loop.scratch.get(), kMaxRequestBytes, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
    }
    close_conn(loop, fd);
}

void accept_ready(Loop& loop, long long now) {
    for (int i = 0; i < kAcceptBurst; ++i) {
        if (loop.open_conns >= loop.max_conns) {
            set_accepting(loop, false);  // until a connection is closed
            return;
        }
        const int fd = accept4(loop.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ++loop.open_conns;
            watch(loop, fd, false, now);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            set_accepting(loop, false);
            loop.accept_resumes = now + kAcceptPauseMs;
            return;
        }
        // Anything else (a connection reset before it was taken, a signal)
        // concerns that one connection only.
    }
}

void take_back(Loop& loop, long long now) {
    eventfd_t count;
    eventfd_read(g_back_event, &count);
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(g_back_mutex);
        fds.swap(g_back);
    }
    for (int fd : fds) watch(loop, fd, true, now);
}

void expire(Loop& loop, std::deque<Timer>& limits, long long now) {
    for (int i = 0; i < kExpireBurst && !limits.empty() && limits.front().due <= now; ++i) {
        const Timer t = limits.front();
        limits.pop_front();
        const Conn* c = conn_at(loop, t.fd);
        if (c == nullptr || c->serial != t.serial) continue;
        // Bytes that came by the limit count even when the loop was too busy
        // to read them before it; then the request is served with what came.
        if (c->draining)
            close_conn(loop, t.fd);
        else if (read_request(loop, t.fd))
            finish_request(loop, t.fd);
    }
}

// Milliseconds until the next timer or the end of an accept pause; -1 for none.
int wait_ms(const Loop& loop, long long now) {
    long long due = -1;
    auto consider = [&due](long long at) {
        if (due < 0 || at < due) due = at;
    };
    if (!loop.request_limits.empty()) consider(loop.request_limits.front().due);
    if (!loop.drain_limits.empty()) consider(loop.drain_limits.front().due);
    if (loop.accept_resumes != 0) consider(loop.accept_resumes);
    if (due < 0) return -1;
    return static_cast<int>(std::clamp(due - now, 0LL, 60000LL));
}

[[noreturn]] void run_loop(Loop& loop) {
    epoll_event events[kEventBatch];
    for (;;) {
        long long now = steady_ms();
        expire(loop, loop.request_limits, now);
        expire(loop, loop.drain_limits, now);
        if (loop.accept_resumes != 0 && loop.accept_resumes <= now) {
            loop.accept_resumes = 0;
            set_accepting(loop, true);
        }
        const int n = epoll_wait(loop.epoll_fd, events, kEventBatch, wait_ms(loop, now));
        now = steady_ms();
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == loop.listener) {
                if (loop.accepting) accept_ready(loop, now);
            } else if (fd == g_back_event) {
                take_back(loop, now);
            } else if (Conn* c = conn_at(loop, fd)) {
                if (c->draining)
                    drain(loop, fd);
                else
                    read_request(loop, fd);
            }
        }
    }
}

// Ten thousand idle connections need as many descriptors; the soft limit
// is often 1024 while the hard one allows far more. Returns how many
// connections may be open at once.
int raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - kReservedDescriptors;
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) getrlimit(RLIMIT_NOFILE, &lim);
    }
    const long limit = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, rlim_t{1} << 20));
    return static_cast<int>(limit - std::min(kReservedDescriptors, limit / 4));
}

bool start_handlers(Pool* pool, int count) {
    try {
        // Not zero-filled here: parse_request clears the record it fills, so
        // an idle handler's 64 KiB stay untouched (32 of them are 2 MiB of
        // resident memory otherwise).
        for (int i = 0; i < count; ++i)
            std::thread(handler_thread, pool, std::unique_ptr<HttpRequest>(new HttpRequest)).detach();
    } catch (const std::exception&) {  // no thread (system_error) or no memory
        return false;
    }
    return true;
}

}  // namespace

int server_listen() {
    // The port of start-up: one saved later is used from the next start.
    const int port = config_get().port;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "reelcrate: cannot listen on port %d: %s\n", port, std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int server_run(int listener) {
    const Config c = config_get();
    Loop loop;
    loop.max_conns = raise_descriptor_limit();
    loop.listener = listener;
    loop.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    g_back_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = loop.listener;
    const bool watched = loop.epoll_fd >= 0 && g_back_event >= 0 &&
                         epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, loop.listener, &ev) == 0;
    ev.data.fd = g_back_event;
    if (!watched || epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, g_back_event, &ev) != 0) {
        perror("epoll");
        return 1;
    }
    loop.scratch.reset(new (std::nothrow) char[kMaxRequestBytes]);
    loop.head.reset(new (std::nothrow) HttpRequest);
    if (!loop.scratch || !loop.head || !start_handlers(&g_provider_pool, kProviderHandlers) ||
        !start_handlers(&g_cover_pool, kCoverHandlers) || !start_handlers(&g_local_pool, kLocalHandlers)) {
        std::fprintf(stderr, "reelcrate: cannot start the handler threads\n");
        return 1;
    }
    std::fprintf(stderr, "reelcrate :%d (template_dir=%s data_dir=%s)\n", c.port, c.template_dir, c.data_dir);
    run_loop(loop);
}
