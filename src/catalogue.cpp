#include "catalogue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "buf.h"
#include "config.h"
#include "iptv_api.h"
#include "json.h"

namespace {

// A value longer than this is cut: no title or address comes near it, and a
// hostile answer cannot make one element cost more.
constexpr size_t kMaxValue = 65535;
constexpr size_t kMaxKey = 64;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Which keys fill an action's fields, and whether its answer can be the
// whole catalogue (those transfers are the ones bounded to two at once).
struct Shape {
    const char* action;
    const char* id;
    const char* name;
    const char* cover;
    const char* ext;
    bool titles;  // a title list: sort data kept; without a category it is the whole catalogue
};
const Shape kShapes[] = {
    {"get_series_categories", "category_id", "category_name", nullptr, nullptr, false},
    {"get_vod_categories", "category_id", "category_name", nullptr, nullptr, false},
    {"get_series", "series_id", "name", "cover", nullptr, true},
    {"get_vod_streams", "stream_id", "name", "stream_icon", "container_extension", true},
};

const Shape* shape_of(const char* action) {
    for (const Shape& s : kShapes)
        if (std::strcmp(s.action, action) == 0) return &s;
    return nullptr;
}

// Whatever the provider said, one cached value for each kind of page.
struct Result {
    CatAnswer list{std::make_shared<const CatList>(), CatHow::kFailed, {}};
    SeriesAnswer series{std::make_shared<const SeriesInfo>(), CatHow::kFailed, {}};
};

// A transfer on its way; everyone who asked for its key waits for done.
struct Flight {
    bool done = false;
    Result result;
};

struct Entry {
    bool kept = false;
    long long fetched_ms = 0;
    size_t bytes = 0;  // what the kept result costs, about
    Result result;
    std::shared_ptr<Flight> flight;  // set while the key's transfer runs
    std::list<std::string>::iterator order;  // its place in g_order while kept
};

std::mutex g_cat_mutex;  // guards the five below and every Flight's fields
std::condition_variable g_cat_cond;
std::map<std::string, Entry> g_entries;
// The keys of the kept entries, oldest first: the kept results expire and
// give way to the budget from the front, without a walk of every entry.
std::list<std::string> g_order;
size_t g_kept_bytes = 0;
// What the kept results may cost together; past it the oldest go first.
size_t g_budget = 256u << 20;
std::string g_account;  // the account of the kept results
// Two whole-catalogue transfers at once at most: each may hold hundreds of
// megabytes of the provider's bytes in flight and its compact form.
std::counting_semaphore<2> g_catalogue_transfers(2);

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long long ttl_ms(const Config& c) {
    const int64_t s = c.catalogue_ttl_s;
    if (s <= 0) return 0;
    return s > 1000000000 ? 1000000000000LL : static_cast<long long>(s) * 1000;
}

// The account an answer belongs to: the API address and the user. The
// password is left out: a new password for the same account gets the same
// catalogue.
std::string account_of(const Config& c) { return std::string(c.iptv_api) + '\n' + c.iptv_user; }

// What a result costs kept, about: its blocks and strings.
size_t cost_of(const std::string& key, const Result& r) {
    const CatList& l = *r.list.list;
    const SeriesInfo& s = *r.series.info;
    return key.size() + l.text.capacity() + l.recs.capacity() * sizeof(CatList::Rec) + s.episodes.capacity() +
           (s.name ? s.name->capacity() : 0) + (s.cover ? s.cover->capacity() : 0) + 256;
}

void drop_kept(std::map<std::string, Entry>::iterator it) {
    g_kept_bytes -= it->second.bytes;
    g_order.erase(it->second.order);
    g_entries.erase(it);
}

// Kept results past their time (by the asking request's settings, so a
// shorter time applies at once) are dropped, and all of them when another
// account asks.
void drop_expired(long long now, long long ttl, const std::string& account) {
    if (account != g_account) {
        while (!g_order.empty()) drop_kept(g_entries.find(g_order.front()));
        g_account = account;
    }
    while (!g_order.empty()) {
        const auto it = g_entries.find(g_order.front());
        if (now - it->second.fetched_ms < ttl) break;
        drop_kept(it);
    }
}

// Keeps r under key (its entry e), then drops the oldest others while the
// kept results cost more than the budget.
void keep(const std::string& key, Entry& e, const Result& r) {
    e.kept = true;
    e.result = r;
    e.fetched_ms = steady_ms();
    e.bytes = cost_of(key, r);
    e.order = g_order.insert(g_order.end(), key);
    g_kept_bytes += e.bytes;
    while (g_kept_bytes > g_budget && g_order.front() != key) drop_kept(g_entries.find(g_order.front()));
}

// The cache's key of what (an action and its extra) for c's account.
std::string key_of(const Config& c, const std::string& what) { return account_of(c) + '\n' + what; }

// The kept result of what (an action and its extra) for c's account, or
// the one of the transfer on its way, or a new transfer's.
Result cached(const Config& c, const std::string& what, const std::function<Result()>& fetch) {
    const std::string account = account_of(c);
    const std::string key = key_of(c, what);
    const long long ttl = ttl_ms(c);
    std::unique_lock lock(g_cat_mutex);
    drop_expired(steady_ms(), ttl, account);
    Entry& e = g_entries[key];
    if (e.flight) {
        const std::shared_ptr<Flight> flight = e.flight;
        g_cat_cond.wait(lock, [&] { return flight->done; });
        return flight->result;
    }
    if (e.kept) return e.result;
    const auto flight = std::make_shared<Flight>();
    e.flight = flight;
    lock.unlock();
    Result r;
    // The flight must end whatever happens, or every later request for the
    // key would wait for it: an answer that cannot be held fails instead.
    try {
        r = fetch();
    } catch (const std::bad_alloc&) {
        r = Result{};
    }
    lock.lock();
    flight->result = r;
    flight->done = true;
    // The entry cannot have gone: only kept entries are dropped, and one in
    // flight is not kept.
    e.flight.reset();
    // A result of an account that is no longer the one asking is not kept.
    if (ttl > 0 && r.list.how != CatHow::kFailed && r.series.how != CatHow::kFailed && account == g_account)
        keep(key, e, r);
    else
        g_entries.erase(key);
    g_cat_cond.notify_all();
    return r;
}

CatHow how_of(ApiEnd end) {
    switch (end) {
        case ApiEnd::kDone: return CatHow::kOk;
        case ApiEnd::kTooLarge: return CatHow::kTooLarge;
        case ApiEnd::kFailed: break;
    }
    return CatHow::kFailed;
}

struct TransferSlot {
    explicit TransferSlot(bool take) : taken(take) {
        if (taken) g_catalogue_transfers.acquire();
    }
    ~TransferSlot() {
        if (taken) g_catalogue_transfers.release();
    }
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;
    bool taken;
};

// Whether extra asks for no category, or for an empty or blank one: the
// provider answers each with its whole catalogue.
bool whole_catalogue(const char* extra) {
    if (!extra) return true;
    const char* v = std::strstr(extra, "category_id=");
    if (!v) return true;
    for (v += 12; *v && *v != '&'; ++v) {
        if (*v == '+' || *v == ' ') continue;
        if (std::strncmp(v, "%20", 3) == 0) {
            v += 2;
            continue;
        }
        return false;
    }
    return true;
}

CatAnswer fetch_list(const Config& c, const Shape& s, const char* extra) {
    ListScanner scanner(s.id, s.name, s.cover, s.ext, s.titles ? "added" : nullptr,
                        s.titles ? "last_modified" : nullptr);
    ApiEnd end;
    std::string error;
    {
        TransferSlot slot(s.titles && whole_catalogue(extra));
        end = api_fetch(c, s.action, extra, [&](const char* bytes, size_t n) { scanner.feed(bytes, n); }, &error);
    }
    auto list = std::make_shared<CatList>(scanner.take());
    // Growth leaves up to half of each block unused; the list is kept for
    // minutes, so it is worth one copy to the exact size.
    list->text.shrink_to_fit();
    list->recs.shrink_to_fit();
    return {std::move(list), how_of(end), std::move(error)};
}

// The part of a provider answer between the first "\"episodes\":" and the
// brace that closes the value, found by counting braces only; "{}" unless
// that text is one well-formed JSON object. Strings are not considered while
// counting, so braces inside titles can upset the count: the validity check
// is what keeps a broken value out of the page script.
std::string_view episodes_text(const char* answer) {
    static constexpr std::string_view kKey = "\"episodes\":";
    static constexpr std::string_view kEmpty = "{}";
    const char* key = std::strstr(answer, kKey.data());
    if (!key) return kEmpty;
    const char* start = key + kKey.size();
    int depth = 0;
    for (const char* p = start; *p; ++p) {
        if (*p == '{') {
            ++depth;
        } else if (*p == '}' && --depth == 0) {
            // The text ends in "}", so a well-formed one can only be an object.
            const std::string_view text(start, static_cast<size_t>(p + 1 - start));
            return nlohmann::json::accept(text) ? text : kEmpty;
        }
    }
    return kEmpty;
}

std::optional<std::string> optional_text(const CText& t) {
    if (!t) return std::nullopt;
    return std::string(t.get());
}

SeriesAnswer fetch_series(const Config& c, const char* extra) {
    // A series' answer is small (its seasons and episodes) and read whole,
    // within its own limit.
    Config limited = c;
    limited.max_api_bytes = series_info_limit(c);
    std::string answer;
    std::string error;
    const ApiEnd end = api_fetch(
        limited, "get_series_info", extra, [&](const char* bytes, size_t n) { answer.append(bytes, n); }, &error);
    auto info = std::make_shared<SeriesInfo>();
    if (end != ApiEnd::kTooLarge) {
        // Season entries before "info" carry names of their own; the series'
        // name and cover are the ones from "info" on.
        const char* text = answer.c_str();
        const char* at = std::strstr(text, "\"info\":");
        const char* from = at ? at : text;
        info->name = optional_text(json_str(from, "name"));
        info->cover = optional_text(json_str(from, "cover"));
        info->episodes = std::string(episodes_text(text));
        info->is_series = at || std::strstr(text, "\"episodes\":");
    } else {
        info->episodes = "{}";
    }
    return {std::move(info), how_of(end), std::move(error)};
}

}  // namespace

int64_t series_info_limit(const Config& c) {
    constexpr int64_t kMaxSeriesInfo = 64ll << 20;
    return c.max_api_bytes > 0 && c.max_api_bytes < kMaxSeriesInfo ? c.max_api_bytes : kMaxSeriesInfo;
}

size_t cat_size(const CatList& list) { return list.recs.size(); }

CatItem cat_item(const CatList& list, size_t i) {
    const CatList::Rec& r = list.recs[i];
    const char* p = list.text.data() + r.off;
    const char* f[7];
    for (const char*& field : f) {
        field = p;
        p += std::strlen(p) + 1;
    }
    const auto pick = [&](int bit, const char* v) { return (r.present >> bit) & 1 ? v : nullptr; };
    const char* added = pick(4, f[5]);
    return {pick(0, f[0]), pick(1, f[1]), pick(1, f[2]), pick(2, f[3]), pick(3, f[4]), added ? added : pick(5, f[6])};
}

bool cat_matches(const CatItem& item, std::string_view lower_needle) {
    if (!item.lower || lower_needle.empty()) return true;
    return std::string_view(item.lower).find(lower_needle) != std::string_view::npos;
}

CatAnswer catalogue_list(const Config& c, const char* action, const char* extra) {
    const Shape* s = shape_of(action);
    if (!s) return Result{}.list;
    return cached(c, std::string(action) + (extra ? extra : ""), [&] {
               Result r;
               r.list = fetch_list(c, *s, extra);
               r.series.how = r.list.how;
               return r;
           })
        .list;
}

SeriesAnswer catalogue_series(const Config& c, const char* extra) {
    return cached(c, std::string("get_series_info") + (extra ? extra : ""), [&] {
               Result r;
               r.series = fetch_series(c, extra);
               r.list.how = r.series.how;
               return r;
           })
        .series;
}

void catalogue_forget(const Config& c, const char* action, const char* extra) {
    const std::string key = key_of(c, std::string(action) + (extra ? extra : ""));
    std::lock_guard lock(g_cat_mutex);
    const auto it = g_entries.find(key);
    if (it != g_entries.end() && it->second.kept) drop_kept(it);
}

void catalogue_set_budget(size_t bytes) {
    std::lock_guard lock(g_cat_mutex);
    g_budget = bytes;
}

ListScanner::ListScanner(const char* id_key, const char* name_key, const char* cover_key, const char* ext_key,
                         const char* added_key, const char* modified_key)
    : keys_{id_key ? id_key : "",     name_key ? name_key : "",   cover_key ? cover_key : "",
            ext_key ? ext_key : "",   added_key ? added_key : "", modified_key ? modified_key : ""} {}

void ListScanner::feed(const char* bytes, size_t n) {
    const char* const end = bytes + n;
    for (const char* p = bytes; p < end; ++p) {
        if (at_ == At::kAfter) return;
        // Inside a string only a quote or a backslash matters: the run before
        // the next one is skipped, or kept whole when it is a key or a value
        // being collected (plots and casts make up most of an answer).
        if (in_str_ && !esc_) {
            const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
            const char* stop = quote ? quote : end;
            const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(stop - p)));
            if (slash) stop = slash;
            if (in_key_) {
                key_.append(p, std::min(static_cast<size_t>(stop - p), kMaxKey + 1 - std::min(key_.size(), kMaxKey + 1)));
            } else if (field_ >= 0) {
                std::string& v = vals_[field_];
                const size_t from = v.size();
                v.append(p, std::min(static_cast<size_t>(stop - p), kMaxValue - std::min(from, kMaxValue)));
                // A NUL byte cannot stand in a field: each ends at its NUL.
                v.erase(std::remove(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), '\0'), v.end());
            }
            p = stop;
            if (p == end) return;
        }
        step(*p);
    }
}

CatList ListScanner::take() { return std::move(out_); }

void ListScanner::element_start(bool object) {
    depth_ = 1;
    object_ = object;
    want_key_ = object;
    want_value_ = false;
    in_key_ = false;
    in_bare_ = false;
    field_ = -1;
    key_field_ = -1;
    present_ = 0;
}

void ListScanner::element_end() {
    if (!object_) return;
    // Offsets are 32 bits (the list holds far less than the answer, which
    // max_api_bytes bounds); without a bound, a list past 4 GiB ends here.
    size_t need = kFields + 1 + vals_[1].size();
    for (const std::string& v : vals_) need += v.size();
    if (out_.text.size() + need > UINT32_MAX) {
        at_ = At::kAfter;
        return;
    }
    out_.recs.push_back({static_cast<uint32_t>(out_.text.size()), present_});
    const auto put = [&](const std::string& v) {
        out_.text += v;
        out_.text += '\0';
    };
    put(vals_[0]);
    put(vals_[1]);
    for (char c : vals_[1]) out_.text += lower(c);
    out_.text += '\0';
    for (int i = 2; i < kFields; ++i) put(vals_[i]);
    for (std::string& v : vals_) v.clear();
}

void ListScanner::value_done() {
    present_ = static_cast<uint8_t>(present_ | (1u << field_));
    field_ = -1;
    in_bare_ = false;
}

void ListScanner::step(char c) {
    if (at_ == At::kBeforeArray) {
        if (c == '[') {
            at_ = At::kArray;
            out_.saw_array = true;
        }
        return;
    }
    // A byte of the key or of a collected value; true when it was kept.
    const auto keep = [&](char b) {
        if (in_key_) {
            if (key_.size() > kMaxKey) return false;
            key_ += b;
            return true;
        }
        if (field_ < 0 || b == '\0' || vals_[field_].size() >= kMaxValue) return false;
        vals_[field_] += b;
        return true;
    };
    // The value after a ':' begins: collected when its key names a field
    // that has no value yet (the first occurrence counts).
    const auto start_value = [&] {
        want_value_ = false;
        if (key_field_ < 0 || (present_ >> key_field_) & 1) return false;
        field_ = key_field_;
        vals_[field_].clear();
        return true;
    };
    if (in_str_) {
        if (esc_) {
            esc_ = false;
            // A cover's "\/" is kept as "/": providers escape every slash
            // of an address, and the kept list is worth its bytes.
            if (c == '/' && field_ == kCoverField && esc_kept_)
                vals_[field_].back() = '/';
            else
                keep(c);
        } else if (c == '\\') {
            esc_ = true;
            esc_kept_ = keep(c);
        } else if (c == '"') {
            in_str_ = false;
            if (in_key_) {
                in_key_ = false;
                key_field_ = -1;
                for (int i = 0; i < kFields; ++i)
                    if (!keys_[i].empty() && key_ == keys_[i]) key_field_ = i;
            } else if (field_ >= 0) {
                value_done();
            }
        } else {
            keep(c);
        }
        return;
    }
    if (in_bare_) {
        if (c != ',' && c != '}' && c != ']' && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            keep(c);
            return;
        }
        value_done();
    }
    const bool own_level = depth_ == 1 && object_;
    switch (c) {
        case '"':
            in_str_ = true;
            if (own_level && want_key_) {
                in_key_ = true;
                key_.clear();
                want_key_ = false;
            } else if (own_level && want_value_) {
                start_value();
            }
            return;
        case ':':
            if (own_level) want_value_ = true;
            return;
        case ',':
            if (own_level) {
                want_key_ = true;
                want_value_ = false;
                key_field_ = -1;
            }
            return;
        case '{':
        case '[':
            if (depth_ == 0) {
                element_start(c == '{');
                return;
            }
            if (own_level) want_value_ = false;
            ++depth_;
            return;
        case '}':
        case ']':
            if (depth_ == 0) {
                // The array's own end: whatever follows is not part of it.
                if (c == ']') at_ = At::kAfter;
                return;
            }
            if (--depth_ == 0) element_end();
            return;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            return;
        default:
            if (own_level && want_value_ && start_value()) {
                in_bare_ = true;
                keep(c);
            }
            return;
    }
}
