// The stand-in provider. One httplib server in its own thread; every handler
// records its request first, so a test that has its answer also finds the
// request in requests(). Waits (answer delays, pacing) watch the stop flag so
// that the destructor never waits for a slow stream to finish.
#include "standin.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Until a test sets something else, a webhook post is answered with 204 and no body.
struct Reply {
    int status = 204;
    std::string body;
    int delay_ms = 0;
};

struct File {
    std::string content_type;
    std::string body;
    int delay_ms = 0;
};

// The raw query of a request target: everything after the first '?'.
std::string raw_query(const std::string& target) {
    // Just the first question mark splits: "/p?a=1?b" gives "a=1?b". Percent escapes stay as they
    // were sent.
    const size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// The player-API key of a raw query: the action name followed by every byte
// after it, e.g. "get_series&category_id=20"; empty when there is no action.
std::string answer_key(const std::string& query) {
    // Parameters ahead of the action are dropped, so "username=u&password=p&action=get_series"
    // gives "get_series". That way a stored answer does not depend on the account.
    size_t at = std::string::npos;
    if (query.rfind("action=", 0) == 0) {
        at = 7;
    } else {
        // Searching with the ampersand keeps a name that merely ends in "action" from matching.
        // The 8 is the length of the searched text, as the 7 above is for the form at the start.
        const size_t p = query.find("&action=");
        if (p != std::string::npos) at = p + 8;
    }
    return at == std::string::npos ? std::string() : query.substr(at);
}

// Without an ampersand find returns npos and substr keeps the whole key; an empty key stays empty.
std::string bare_action(const std::string& key) { return key.substr(0, key.find('&')); }

// A status not named here still gets a page, with "Error" as its reason.
std::string error_page(int status) {
    const char* reason = status == 401 ? "Unauthorized"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                       : status == 509 ? "Bandwidth Limit Exceeded"
                       : "Error";
    const std::string head = std::to_string(status) + " " + reason;
    return "<html><head><title>" + head + "</title></head><body><h1>" + head + "</h1></body></html>";
}

}  // namespace

// State shared by the handler threads and the thread that sets things up. Handlers copy what they
// need under mutex and let go before they wait or send, so a slow answer holds up neither the
// setters nor other requests. Stopping has a mutex of its own for the same reason.
struct StandinProvider::Impl {
    httplib::Server svr;
    std::thread thread;
    // Written before the server thread starts and not changed afterwards, so handlers read it
    // without the lock. 0 means not bound.
    int port = 0;

    mutable std::mutex mutex;  // guards everything below
    std::map<std::string, std::string> answers;
    int api_delay_ms = 0;
    std::string account_user, account_pass;  // empty: every account is taken
    // The key is the last part of the request path, extension included, such as "90001.mp4".
    std::map<std::string, StreamSpec> streams;
    StreamSpec default_stream;
    Reply webhook_reply;
    std::map<std::string, File> files;
    // Grows with every request until clear_requests is called.
    std::vector<RecordedRequest> recorded;
    std::function<void(const RecordedRequest&)> observer;
    // Drawing a number changes the generator, so it too must be used under the mutex.
    std::mt19937_64 rng{std::random_device{}()};

    // Atomic because senders read it without a lock. The destructor still sets it under
    // stop_mutex, so that a waiter cannot miss the change.
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    std::condition_variable stop_cond;

    // Sleeps up to ms; false when the server is stopping meanwhile.
    bool pause(int ms) {
        if (ms <= 0) return !stopping;
        std::unique_lock<std::mutex> lock(stop_mutex);
        // wait_for returns the predicate's value, so true means stopping and is turned round here.
        // The predicate also makes it sleep on after a spurious wake-up.
        return !stop_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
    }
    // A time already past returns at once, so a stream that has fallen behind goes on sending
    // without a pause.
    bool pause_until(Clock::time_point t) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        return !stop_cond.wait_until(lock, t, [this] { return stopping.load(); });
    }

    void record(const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.query = raw_query(req.target);
        r.body = req.body;
        for (const auto& [name, value] : req.headers) {
            // httplib files the peer's addresses among the headers; they were never sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            r.headers.emplace(name, value);
        }
        // The observer runs under the same lock as the append, so it sees requests in the order
        // they are stored. It must not call back into the provider: the mutex is not recursive and
        // the call would wait forever.
        std::lock_guard<std::mutex> lock(mutex);
        if (observer) observer(r);
        recorded.push_back(std::move(r));
    }

    void serve_api(const httplib::Request& req, httplib::Response& res);
    void serve_stream(const httplib::Request& req, httplib::Response& res, const std::string& kind,
                      const std::string& rest, bool redirected);
    bool serve_hostile(httplib::Response& res, const StreamSpec& shape, const std::string& location);
    void serve_reply(httplib::Response& res);
    void start(int want_port);
};

// Looks for an answer in falling order of precision: the full key, the bare action, the built-in
// default for that action, and last an empty list. The account is checked ahead of all of them.
void StandinProvider::Impl::serve_api(const httplib::Request& req, httplib::Response& res) {
    const std::string key = answer_key(raw_query(req.target));
    const std::string action = bare_action(key);
    std::string body;
    bool found = false;
    int delay = 0;
    {
        // The scope ends before the pause below. If the lock were held through an answer delay,
        // all other requests would queue behind it.
        std::lock_guard<std::mutex> lock(mutex);
        delay = api_delay_ms;
        if (!account_user.empty() &&
            (req.get_param_value("username") != account_user || req.get_param_value("password") != account_pass)) {
            // Without an action a wrong account is told so in an ordinary JSON answer with auth 0;
            // with one it gets a 401 page. Neither waits for the configured delay.
            if (action.empty()) {
                res.set_content("{\"user_info\":{\"auth\":0}}", "application/json");
            } else {
                res.status = 401;
                res.set_content(error_page(401), "text/html");
            }
            return;
        }
        auto it = answers.find(key);
        // With an answer stored for "get_series" alone, "get_series&category_id=99" finds nothing
        // under its full key and gets that one.
        if (it == answers.end()) it = answers.find(action);
        if (it != answers.end()) {
            body = it->second;
            found = true;
        }
    }
    // The built-in answers look at the action alone, so any category or series id receives the
    // same text.
    if (!found) {
        if (action == "get_series_categories") body = default_series_categories();
        else if (action == "get_series") body = default_series();
        else if (action == "get_series_info") body = default_series_info();
        else if (action == "get_vod_categories") body = default_vod_categories();
        else if (action == "get_vod_streams") body = default_vod_streams();
        else if (action.empty())
            body = default_account(port);
        else body = "[]";
    }
    // When the server is stopping the handler returns without setting a body.
    if (!pause(delay)) return;
    res.set_content(body, "application/json");
}

// The first and last byte a "bytes=A-" or "bytes=A-B" range asks of a file
// of size bytes (B held at the end); false for any other form.
bool parse_range(const std::string& value, int64_t size, int64_t& first, int64_t& last) {
    if (value.rfind("bytes=", 0) != 0) return false;
    const std::string bounds = value.substr(6);
    const size_t dash = bounds.find('-');
    // Refuses "bytes=-500", which counts from the end, and lists of ranges. The caller then sends
    // the whole file.
    if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos) return false;
    first = std::stoll(bounds.substr(0, dash));
    // For 1000 bytes "bytes=100-" and "bytes=100-5000" both end at 999. Whether first lies inside
    // the file is left to the caller.
    last = dash + 1 < bounds.size() ? std::min<int64_t>(std::stoll(bounds.substr(dash + 1)), size - 1) : size - 1;
    return true;
}

void StandinProvider::Impl::serve_stream(const httplib::Request& req, httplib::Response& res, const std::string& kind,
                                         const std::string& rest, bool redirected) {
    // A path without a slash works too: npos plus one is 0, so the whole text becomes the id.
    const std::string job_id = rest.substr(rest.rfind('/') + 1);
    StreamSpec shape;
    std::string token;
    {
        // The shape is copied, so a later set_stream affects new requests and not a transfer under
        // way.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = streams.find(job_id);
        shape = it != streams.end() ? it->second : default_stream;
        // Sixteen hex digits and the closing zero.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
        token = hex;
    }
    if (!pause(shape.delay_ms)) return;
    // Keeps kind and rest, so the redirected request finds the same shape again. The token is
    // there to make each address new; the route accepts any.
    const std::string tokenised = "/tok/" + token + "/" + kind + "/" + rest;
    if (serve_hostile(res, shape, tokenised)) return;
    // The flag is set on the /tok/ route, so the redirected request gets the stream and not
    // another redirect.
    if (shape.redirect && !redirected) {
        res.set_redirect(tokenised, 302);
        return;
    }
    res.status = shape.status;
    std::string body = shape.body;
    if (body.empty() && shape.status >= 400) body = error_page(shape.status);
    // A body given in the shape decides the length. Without one the shape's size counts, and the
    // bytes are computed while sending, so a large file takes no memory.
    const int64_t whole = body.empty() ? shape.size : static_cast<int64_t>(body.size());
    const char* type = body.empty() ? "video/mp4" : shape.status >= 400 ? "text/html" : "application/octet-stream";
    if (!shape.etag.empty()) res.set_header("ETag", shape.etag);
    if (!shape.last_modified.empty()) res.set_header("Last-Modified", shape.last_modified);

    // Ranges are this stand-in's to answer as the shape says; the library's
    // own range handling would answer them whatever the shape.
    const_cast<httplib::Request&>(req).ranges.clear();
    int64_t from = 0, size = whole;
    int64_t first = 0, last = 0;
    const std::string if_range = req.get_header_value("If-Range");
    // When the shape honours If-Range, the header must equal one of the validators exactly; an
    // empty validator cannot match. On a mismatch the range is ignored and the whole file goes
    // out, as the client's part belongs to another version.
    const bool same_file = !shape.if_range || if_range.empty() ||
                           (!shape.etag.empty() && if_range == shape.etag) ||
                           (!shape.last_modified.empty() && if_range == shape.last_modified);
    // Comes ahead of the normal range handling, so the shape can make every request with a Range
    // fail while plain ones succeed.
    if (shape.range_status != 0 && !req.get_header_value("Range").empty()) {
        res.status = shape.range_status;
        return;
    }
    bool partial = false;
    if (shape.ranges && shape.status == 200 && same_file && parse_range(req.get_header_value("Range"), whole, first, last)) {
        // A client that already holds all 1000 bytes asks from 1000 and gets 416, with the true
        // length after the star.
        if (first >= whole) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(whole));
            res.set_content("", type);
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(whole));
        from = first;
        // range_extra alters the bytes sent but not the Content-Range above: 100-199 with an extra
        // of 10 announces 100 bytes there and sets the body length to 110.
        size = last - first + 1 + shape.range_extra;
        partial = true;
    }
    // Keeps an empty file, or a range shortened to nothing, away from the conversions to size_t
    // below, where a negative length would become huge.
    if (size <= 0) {
        res.set_content("", type);
        return;
    }

    // One chunk per call; a paced stream sends about fifty chunks a second so
    // that progress moves smoothly, and sleeps until each chunk is due.
    const int64_t rate = shape.rate_bps;
    // A rate of 1500000 gives chunks of 30000 bytes. Very slow streams are held at 512 bytes, so
    // they send less often; above 3276800 a second the chunk stays at 65536 and more are sent.
    const size_t chunk = rate > 0 ? static_cast<size_t>(std::clamp<int64_t>(rate / 50, 512, 65536)) : 65536;
    // Shared because send is copied into the wrappers below, and every copy has to see the start
    // time set by the first call.
    auto started = std::make_shared<Clock::time_point>();
    const int64_t drop_after = shape.drop_after;
    const unsigned char salt = shape.salt;
    // Runs after this handler has returned, so it captures by value and takes the body along. The
    // captured this stays valid because the destructor joins the server thread. Returning false
    // ends the transfer and the connection.
    auto send = [this, body = std::move(body), size, from, rate, chunk, started, drop_after, salt](
                    size_t offset, httplib::DataSink& sink) {
        if (offset == 0) *started = Clock::now();
        // Past the body (a length announced longer than it): the connection goes.
        if (static_cast<int64_t>(offset) >= size) return false;
        // A link that drops: the connection goes without the rest.
        if (drop_after >= 0 && static_cast<int64_t>(offset) >= drop_after) return false;
        if (rate > 0) {
            // Due times count from the start and not from the previous chunk, so small delays do
            // not add up. At 1500000 bytes a second the chunk at offset 3000000 is due after two
            // seconds. Multiplying first keeps the fraction that dividing first would lose.
            const auto due = *started + std::chrono::microseconds(static_cast<int64_t>(offset) * 1000000 / rate);
            if (!pause_until(due)) return false;
        } else if (stopping) {
            return false;
        }
        int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk), size - static_cast<int64_t>(offset));
        // Makes the cut exact: with drop_after 100000 and chunks of 65536 the second chunk is
        // 34464 bytes, and the third call drops the link.
        if (drop_after >= 0) n = std::min<int64_t>(n, drop_after - static_cast<int64_t>(offset));
        // The position in the whole file, so a resumed part carries the very bytes that the full
        // download has there.
        const int64_t at = from + static_cast<int64_t>(offset);
        std::string out;
        if (body.empty()) {
            out.resize(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<char>(stream_byte(at + i, salt));
        } else {
            out.assign(body, static_cast<size_t>(at), static_cast<size_t>(n));
        }
        // A failed write, as when the client has gone, is passed on and ends the stream.
        return sink.write(out.data(), out.size());
    };
    // No length is announced here; the body ends when send returns false at size and the
    // connection closes.
    if (partial && shape.range_close) {
        res.set_header("Connection", "close");
        res.set_content_provider(type, [send](size_t offset, httplib::DataSink& sink) { return send(offset, sink); });
    } else if (partial && shape.range_length >= 0) {
        res.set_content_provider(static_cast<size_t>(shape.range_length), type,
                                 [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
    } else if (shape.send_length) {
        res.set_content_provider(static_cast<size_t>(size), type,
                                 [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
    } else {
        res.set_chunked_content_provider(type, [send, size](size_t offset, httplib::DataSink& sink) {
            // The end has to be tested before send, which treats it as a failure and would cut the
            // connection. done writes the closing chunk that tells the client the body is
            // complete.
            if (static_cast<int64_t>(offset) >= size) {
                sink.done();
                return true;
            }
            return send(offset, sink);
        });
    }
}

// The hostile shapes; false when shape is none of them. location is a fresh
// tokenised location of the same stream.
bool StandinProvider::Impl::serve_hostile(httplib::Response& res, const StreamSpec& shape,
                                          const std::string& location) {
    // The first shape that is set wins, and the caller asks here before its own redirect, status
    // and ranges. A stream with one of these shapes therefore ignores those settings.
    if (!shape.redirect_to.empty()) {
        res.set_redirect(shape.redirect_to, 302);
        return true;
    }
    // Every lap leads to a new token, so a client that looks for a repeated address will not
    // notice the loop; it has to count redirects.
    if (shape.redirect_loop) {
        res.set_redirect(location, 302);
        return true;
    }
    if (shape.silent) {
        // The headers go out before the provider is first asked for bytes.
        res.set_content_provider(static_cast<size_t>(std::max<int64_t>(shape.size, 1)), "video/mp4",
                                 [this](size_t, size_t, httplib::DataSink&) {
                                     // Waits about 24 days at most; in practice the stop flag ends
                                     // it, and false then closes the connection.
                                     pause(std::numeric_limits<int>::max());
                                     return false;
                                 });
        return true;
    }
    if (shape.endless) {
        // Sent in chunks because no length can be given. It ends when the client leaves, which
        // makes write fail, or when the server stops.
        res.set_chunked_content_provider("video/mp4", [this](size_t offset, httplib::DataSink& sink) {
            if (stopping) return false;
            std::string out(65536, '\0');
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(stream_byte(static_cast<int64_t>(offset + i)));
            return sink.write(out.data(), out.size());
        });
        return true;
    }
    return false;
}

void StandinProvider::Impl::serve_reply(httplib::Response& res) {
    Reply r;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied so that the lock is free during the delay below.
        r = webhook_reply;
    }
    if (!pause(r.delay_ms)) return;
    res.status = r.status;
    res.set_content(r.body, "application/json");
}

// Registers the routes, binds, and then starts the thread. The library tries patterns in the order
// they were added, so the two catch-all routes must come last or they would swallow the routes
// meant before them. A failed bind returns early with port at 0 and no thread.
void StandinProvider::Impl::start(int want_port) {
    // A few clients at once (pages, a download, a webhook post) each hold a thread.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // One request per connection, so an idle client does not keep a pool thread.
    svr.set_keep_alive_max_count(1);

    svr.Get("/player_api.php", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        serve_api(req, res);
    });
    // "/series/demo/demo/90001.mp4" splits into "series" and "demo/demo/90001.mp4".
    svr.Get(R"(/(series|movie)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        serve_stream(req, res, req.matches[1], req.matches[2], false);
    });
    svr.Get(R"(/tok/[^/]+/(series|movie)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        serve_stream(req, res, req.matches[1], req.matches[2], true);
    });
    // The webhook and the library refresh share one configured reply; a test tells them apart by
    // the recorded path.
    auto reply = [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        serve_reply(res);
    };
    svr.Post("/webhook", reply);
    svr.Post("/Library/Refresh", reply);
    // Serves the stored files, and answers 404 for other GET requests. These are recorded too, so
    // a wrong address shows up in requests().
    svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        File f;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = files.find(req.path);
            if (it != files.end()) {
                f = it->second;
                found = true;
            }
        }
        if (found) {
            if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
            res.set_content(f.body, f.content_type);
        } else {
            res.status = 404;
            res.set_content(error_page(404), "text/html");
        }
    });
    svr.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.status = 404;
        res.set_content(error_page(404), "text/html");
    });

    if (want_port > 0) {
        if (!svr.bind_to_port("127.0.0.1", want_port)) return;
        port = want_port;
    } else {
        // Any failure value is brought to 0, so callers have a single sign of a failed bind to
        // test.
        port = svr.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            port = 0;
            return;
        }
    }
    // The socket is bound already, so the port is known before the thread exists.
    thread = std::thread([this] { svr.listen_after_bind(); });
    // stop() before the loop runs would be lost and the thread never end.
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Returns once the server is running or the bind has failed, so a caller can send requests at once
// if port() is not 0.
StandinProvider::StandinProvider() : impl_(new Impl) { impl_->start(0); }
// A port of 0 or below behaves like the default constructor and takes any free port.
StandinProvider::StandinProvider(int port) : impl_(new Impl) { impl_->start(port); }

StandinProvider::~StandinProvider() {
    {
        // Without the lock a waiter could test the flag, miss the notification before falling
        // asleep, and sleep out its full time.
        std::lock_guard<std::mutex> lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_cond.notify_all();
    // Waiters are woken first, so the handlers can finish; stop then ends the listening loop and
    // join waits for it. After a failed bind there is no thread, hence the joinable test.
    impl_->svr.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int StandinProvider::port() const { return impl_->port; }
std::string StandinProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string StandinProvider::api_url() const { return base_url() + "/player_api.php"; }
std::string StandinProvider::webhook_url() const { return base_url() + "/webhook"; }
// The route matches the path alone, so the key is not checked; it can be read in the recorded
// query.
std::string StandinProvider::jellyfin_url() const { return base_url() + "/Library/Refresh?api_key=standin"; }

// Replaces an earlier answer for the same key and applies from the next request on. The key must
// be spelled as the client sends it, from the action name to the end of the query.
void StandinProvider::set_answer(const std::string& key, std::string body) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->answers[key] = std::move(body);
}

// An empty user turns the check off, whatever the password.
void StandinProvider::set_account(const std::string& user, const std::string& pass) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->account_user = user;
    impl_->account_pass = pass;
}

void StandinProvider::set_api_delay_ms(int ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->api_delay_ms = ms;
}

// The id includes the file extension, because it is compared with the last part of the path.
void StandinProvider::set_stream(const std::string& job_id, StreamSpec shape) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->streams[job_id] = std::move(shape);
}

void StandinProvider::set_default_stream(StreamSpec shape) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->default_stream = std::move(shape);
}

void StandinProvider::set_webhook_reply(int status, std::string body, int delay_ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->webhook_reply = Reply{status, std::move(body), delay_ms};
}

void StandinProvider::set_file(const std::string& path, std::string content_type, std::string body, int delay_ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // "series/101.svg" is stored as "/img/series/101.svg", while a path with a leading slash is
    // kept. Files under "/series/" or "/movie/" would not be reached, as the stream routes match
    // first.
    impl_->files[path.rfind('/', 0) == 0 ? path : "/img/" + path] = File{std::move(content_type), std::move(body), delay_ms};
}

// Returns a copy, so the caller can walk it while further requests come in.
std::vector<RecordedRequest> StandinProvider::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->recorded;
}

// Compares the path without its query, and keeps the order of arrival.
std::vector<RecordedRequest> StandinProvider::requests_to(const std::string& path_prefix) const {
    std::vector<RecordedRequest> out;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const RecordedRequest& r : impl_->recorded)
        if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    return out;
}

// Holds one observer at a time; an empty function switches it off.
void StandinProvider::on_request(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

// Drops just the record; answers, streams and the observer stay, so a test can count afresh from
// here.
void StandinProvider::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->recorded.clear();
}

// The account answer (no action), shaped like a real one: the account's
// own name and password come back in it, the expiry as seconds in a string.
std::string StandinProvider::default_account(int port) {
    // Only the port varies. Numbers such as the port and the expiry are strings here, while auth
    // and timestamp_now are bare.
    return "{\"user_info\":{\"username\":\"demo\",\"password\":\"demo-pass\",\"message\":\"\",\"auth\":1,"
           "\"status\":\"Active\",\"exp_date\":\"1767225600\",\"is_trial\":\"0\",\"active_cons\":\"0\","
           "\"created_at\":\"1700000000\",\"max_connections\":\"1\",\"allowed_output_formats\":[\"m3u8\",\"ts\"]},"
           "\"server_info\":{\"url\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) +
           "\",\"https_port\":\"\",\"server_protocol\":\"http\",\"timezone\":\"UTC\","
           "\"timestamp_now\":1700000000,\"time_now\":\"2023-11-14 22:13:20\"}}";
}

std::string StandinProvider::default_series_categories() {
    return R"J([{"category_id":"20","category_name":"Drama","parent_id":0},)J"
           R"J({"category_id":"21","category_name":"Kids & Family","parent_id":0},)J"
           R"J({"category_id":"22","category_name":"Documentary","parent_id":0}])J";
}

std::string StandinProvider::default_series() {
    // The J delimiter is needed because the text holds a closing bracket followed by a quote,
    // after "(2019", which would end a plain raw string. The entries differ in form: ids as string
    // or number, covers filled, empty or null, and optional fields left out.
    return R"J([{"num":1,"name":"Harbour Lights (2019)","title":"Harbour Lights","year":"2019","stream_type":"series",)J"
           R"J("series_id":"101","cover":"http://127.0.0.1/img/101.jpg","plot":"A lighthouse keeper finds a logbook that should not exist.",)J"
           R"J("cast":"","director":"","genre":"Drama","release_date":"2019-03-02","last_modified":"1700000000",)J"
           R"J("rating":"7.4","rating_5based":3.7,"backdrop_path":["http://127.0.0.1/img/101b.jpg"],)J"
           R"J("episode_run_time":"45","category_id":"20","category_ids":[20]},)J"
           R"J({"num":2,"name":"The Copper Kettle","stream_type":"series","series_id":102,)J"
           R"J("cover":"http://127.0.0.1/img/102.jpg","plot":"Three sisters run a failing tea room.","genre":"Drama",)J"
           R"J("rating":"6.9","backdrop_path":[],"category_id":"20","category_ids":[20]},)J"
           R"J({"num":3,"name":"Pip & the Paper Boats","stream_type":"series","series_id":"201","cover":"",)J"
           R"J("plot":"A small girl sails paper boats to faraway places.","genre":"Kids","category_id":"21"},)J"
           R"J({"num":4,"name":"Deep Blue Atlas","stream_type":"series","series_id":"301","cover":null,)J"
           R"J("plot":"The oceans, from the shallows to the trenches.","genre":"Documentary","category_id":"22"}])J";
}

std::string StandinProvider::default_series_info() {
    // Covers several forms of one field: episode_num, id, season and duration_secs each appear as
    // number and as string, and one episode has an empty array where the others have an info
    // object.
    return R"J({"seasons":[{"season_number":1,"name":"Season 1","episode_count":3,"id":5001,"cover":"http://127.0.0.1/img/s1.jpg"},)J"
           R"J({"season_number":2,"name":"Season 2","episode_count":1,"id":5002,"cover":""}],)J"
           R"J("info":{"name":"Harbour Lights (2019)","cover":"http://127.0.0.1/img/101.jpg","plot":"A lighthouse keeper finds a logbook that should not exist.",)J"
           R"J("genre":"Drama","releaseDate":"2019-03-02","rating":"7.4","category_id":"20","episode_run_time":"45"},)J"
           R"J("episodes":{"1":[{"id":"90011","episode_num":1,"title":"Harbour Lights - S01E01 - First Light",)J"
           R"J("container_extension":"mkv","season":1,"added":"1700000000","direct_source":"",)J"
           R"J("info":{"duration_secs":2712,"duration":"00:45:12","plot":"The new keeper arrives on the island.",)J"
           R"J("movie_image":"http://127.0.0.1/img/e1.jpg","bitrate":2791}},)J"
           R"J({"id":"90012","episode_num":"2","title":"Harbour Lights - S01E02 - Fog","container_extension":"mp4","season":1,"info":[]},)J"
           R"J({"id":90013,"episode_num":3,"title":"Harbour Lights - S01E03 - The Logbook","container_extension":"mkv","season":"1",)J"
           R"J("info":{"duration_secs":"2650","duration":"00:44:10","plot":"A page is missing.","movie_image":""}}],)J"
           R"J("2":[{"id":"90021","episode_num":1,"title":"Harbour Lights - S02E01 - Spring Tide","container_extension":"mkv","season":2,)J"
           R"J("info":{"duration_secs":2803,"duration":"00:46:43","plot":"Visitors come with the tide.","movie_image":"http://127.0.0.1/img/e4.jpg"}}]}})J";
}

std::string StandinProvider::default_vod_categories() {
    return R"J([{"category_id":"1","category_name":"Feature Films","parent_id":0},)J"
           R"J({"category_id":"2","category_name":"Comedy","parent_id":0}])J";
}

std::string StandinProvider::default_vod_streams() {
    // The second movie has a null icon and no rating, and a letter outside ASCII in its name; the
    // other two give the rating once as a number and once as a string.
    return R"J([{"num":1,"name":"The Quiet Orchard (2008)","year":2008,"stream_type":"movie","stream_id":3001,)J"
           R"J("stream_icon":"http://127.0.0.1/img/m3001.jpg","rating":8.1,"rating_5based":4.05,"added":"1700000000",)J"
           R"J("category_id":"1","category_ids":[1,2],"container_extension":"mp4","custom_sid":"","direct_source":""},)J"
           R"J({"num":2,"name":"Amélie's Garden","stream_type":"movie","stream_id":"3002","stream_icon":null,)J"
           R"J("category_id":"2","container_extension":"mkv"},)J"
           R"J({"num":3,"name":"Northbound Night Train","stream_type":"movie","stream_id":"3003",)J"
           R"J("stream_icon":"http://127.0.0.1/img/m3003.jpg","rating":"6.8","category_id":"1","container_extension":"mp4"}])J";
}

#if defined(__SANITIZE_THREAD__)
// The HTTP server library is a prebuilt, uninstrumented shared library: its
// own synchronisation is invisible to ThreadSanitizer, which then reports its
// internal copies as races even for a server with one trivial handler. Calls
// made from that library are left out; the stand-in's own code stays checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
