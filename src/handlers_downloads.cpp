// The download request endpoints, the downloads page and status list, and
// the control endpoints (cancel, clear, clean partials, retry). They reach
// the table and the job list only through queue.h's operations; the naming
// of files and directories is theirs and is handed to the queue.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buf.h"
#include "config.h"
#include "handlers.h"
#include "http.h"
#include "iface.h"
#include "iptv_api.h"
#include "json.h"
#include "queue.h"
#include "status.h"

namespace {

// The extension of a stream that names none.
constexpr char kDefaultExt[] = "mp4";

// The extension used in ids: the default when missing or empty.
const char* ext_or_default(const CText& ext) {
    return ext && *ext ? ext.get() : kDefaultExt;
}

// Bytes in one file name, and what the partial file adds to it.
constexpr size_t kNameMax = 255;
constexpr size_t kPartialSuffixLen = sizeof ".part" - 1;
// The parts of a name that are kept whole within these widths.
constexpr size_t kExtMax = 32;
constexpr size_t kEpisodeTagMax = 64;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A text as it may stand inside a file name: one path component, so every
// "/" goes, and no control byte (a newline or an escape in a file name
// misleads every listing). Job ids keep the text as received; only names are filtered.
std::string name_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != '/' && !is_control(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

// At most n bytes of text, never ending inside a UTF-8 character.
std::string_view cut_utf8(std::string_view text, size_t n) {
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// head + tail + "." + ext by the naming rule (see handlers.h).
std::string file_name(std::string_view head, std::string_view tail, std::string_view ext) {
    std::string e(cut_utf8(name_text(ext), kExtMax));
    if (e.empty()) e = kDefaultExt;
    const std::string t(cut_utf8(name_text(tail), kEpisodeTagMax));
    const size_t room = kNameMax - kPartialSuffixLen - 1 - e.size() - t.size();
    return std::string(cut_utf8(name_text(head), room)) + t + "." + e;
}

// A stream id (or extension) as it may stand in the stream URL, where a
// "/", "?", "#" or "%" would change the path asked for, and a control byte
// the request itself.
bool url_safe_id(const char* id) {
    for (const char* p = id; *p; ++p) {
        if (*p == '/' || *p == '?' || *p == '#' || *p == '%' || is_control(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

constexpr char kInvalidStreamId[] = "{\"error\":\"invalid stream id\"}";

// What the download endpoints answer: the number queued, and what was not
// queued with the reasons, in the order below.
struct QueueTally {
    int queued = 0;
    int full = 0, live = 0, on_disk = 0;
    void add(Queued q) {
        switch (q) {
            case Queued::kYes: ++queued; break;
            case Queued::kFull: ++full; break;
            case Queued::kLive: ++live; break;
            case Queued::kOnDisk: ++on_disk; break;
        }
    }
    std::string answer() const {
        std::string out = "{\"queued\":" + std::to_string(queued);
        const int refused = full + live + on_disk;
        if (refused) {
            std::string reason;
            const std::pair<int, const char*> causes[] = {
                {full, "the download list is full"},
                {live, "already queued"},
                {on_disk, "already downloaded"},
            };
            for (const auto& [n, text] : causes) {
                if (!n) continue;
                if (!reason.empty()) reason += "; ";
                reason += text;
            }
            out += ",\"refused\":" + std::to_string(refused) + ",\"reason\":\"" + reason + "\"";
        }
        return out + "}";
    }
};

// A quotient cut toward zero into T, held at T's limits when it does not
// fit (a large remainder at a speed of a few bytes per second).
template <class T>
T cut_to(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(v);
}

// downloaded * 100 / total, cut toward zero and not capped at 100. Worked out
// wider than 64 bits: figures read back from an edited history file can make
// the product overflow, and the percentage is then held at int32's limits.
int32_t percent(int64_t downloaded, int64_t total) {
    if (total <= 0) return 0;
    const __int128 pct = static_cast<__int128>(downloaded) * 100 / total;
    return static_cast<int32_t>(std::clamp<__int128>(pct, std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
}

// A decimal prefix as int (leading blanks and a sign accepted, no digits: 0),
// held at int's limits.
int to_int(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The directory of a season of a show below the TV library: show / "Season NN".
void season_dir(char (&out)[512], const char* safe_show, int season) {
    fmt_cut(out, sizeof out, "%s/%s", safe_show, season_dir_name(season).c_str());
}

// The directory of an older history row that has none stored: the name up to
// its first " Sdd" makes the show folder, the number after the last such
// place the season.
void rebuild_dest_dir(char (&out)[512], const char* name) {
    char copy[256];
    copy_field(copy, name);
    int season = 0;
    char* cut = nullptr;
    for (char* p = copy; *p; ++p) {
        if (p[0] == ' ' && p[1] == 'S' && is_digit(p[2]) && is_digit(p[3])) {
            season = to_int(p + 2);
            if (!cut) cut = p;
        }
    }
    if (cut) *cut = 0;
    char show[256];
    safe_title(show, copy);
    char rel[512];
    season_dir(rel, show, season);
    fmt_cut(out, sizeof out, "%s/%s", config_get().dl_dir_tv, rel);
}

// The job that queues a row again (a retry). A row that names its library
// runs as a new download would: its stream URL and its directory are formed
// from the settings in force when it starts (a changed account, stream base
// or library reaches it). A row of an older history file lacks the library:
// its stored URL is used as it is (one without is an episode, formed like
// that), its missing fields rebuilt the way the download endpoints form them.
std::unique_ptr<DownloadJob> retry_job(const DownloadRecord& row) {
    auto job = std::make_unique<DownloadJob>();
    job->library = dl_library_of(row.library);
    if (job->library != kLibraryNone) {
        job->stream_kind = job->library == kLibraryMovies ? kStreamMovie : kStreamSeries;
        copy_field(job->rel_dir, row.rel_dir);
    } else if (row.url[0]) {
        copy_field(job->url, row.url);
    } else {
        job->stream_kind = kStreamSeries;
    }
    if (row.dest_dir[0]) {
        copy_field(job->dest_dir, row.dest_dir);
    } else {
        rebuild_dest_dir(job->dest_dir, row.name);
    }
    if (row.filename[0]) {
        copy_field(job->filename, row.filename);
    } else {
        char safe[256];
        safe_title(safe, row.name);
        const char* dot = std::strrchr(row.id, '.');
        copy_field(job->filename, movie_file_name(safe, dot ? dot + 1 : kDefaultExt));
    }
    copy_field(job->title, row.name);
    copy_field(job->id, row.id);
    copy_field(job->cover_url, row.cover_url);
    return job;
}

}  // namespace

std::string episode_file_name(const char* safe_show, int season, const char* episode_num, const char* ext) {
    char tag[32];
    fmt_cut(tag, sizeof tag, " S%02dE", season);
    return file_name(safe_show, tag + name_text(episode_num), ext);
}

std::string movie_file_name(const char* safe_title, const char* ext) { return file_name(safe_title, "", ext); }

int season_number(const char* key) { return to_int(key); }

std::string show_dir(const char* tv_dir, const char* safe_show) { return std::string(tv_dir) + "/" + safe_show; }

std::string season_dir_name(int season) {
    char name[32];
    fmt_cut(name, sizeof name, "Season %02d", season);
    return name;
}

std::string job_id_of(const char* stream_id, const char* ext) {
    char id[128];
    fmt_cut(id, sizeof id, "%s.%s", stream_id, ext && *ext ? ext : kDefaultExt);
    return id;
}

void handle_api_download(int fd, const char* body) {
    CText title_val = json_str(body, "series_title");
    CText series_id = json_str(body, "series_id");
    CText season_val = json_str(body, "season");
    CText cover = json_str(body, "cover_url");
    const char* title = json_or(title_val, "Unknown");
    const int season = season_number(json_or(season_val, "01"));

    char safe[256];
    library_title(safe, title, "Series", json_or(series_id, ""));
    // An empty title is a show its provider gave no name (the series page
    // sends it so): its rows are named as it is saved, by its id, so that
    // two such shows can be told apart in the list and the messages.
    const char* shown_title = *title ? title : safe;
    char rel_dir[512];
    season_dir(rel_dir, safe, season);
    // One snapshot for the whole request: every episode of it is queued with the same settings.
    const Config cfg = config_get();

    const char* list = std::strstr(body, "\"episodes\":");
    if (!list) {
        send_json(fd, "{\"queued\":0}");
        return;
    }
    auto episodes = json_array(list + std::strlen("\"episodes\":"));
    if (!episodes) {
        send_json(fd, "{\"queued\":0}");
        return;
    }
    // Every id is checked before any is queued: a refused request queues nothing.
    for (const std::string& ep : *episodes) {
        CText id = json_str(ep.c_str(), "id");
        CText ext_val = json_str(ep.c_str(), "ext");
        if ((id && !url_safe_id(id.get())) || (ext_val && !url_safe_id(ext_val.get()))) {
            send_json_400(fd, kInvalidStreamId);
            return;
        }
    }
    QueueTally tally;
    for (const std::string& ep : *episodes) {
        CText id = json_str(ep.c_str(), "id");
        if (!id) continue;
        CText num_val = json_str(ep.c_str(), "episode_num");
        CText ext_val = json_str(ep.c_str(), "ext");
        const char* num = json_or(num_val, "??");
        const char* ext = ext_or_default(ext_val);

        const std::string job_id = job_id_of(id.get(), ext);
        const std::string filename = episode_file_name(safe, season, num, ext);
        char shown[256];
        fmt_cut(shown, sizeof shown, "%s S%02dE%s", shown_title, season, num);
        tally.add(
            queue_download(cfg, job_id.c_str(), filename.c_str(), rel_dir, shown, 0, cover ? cover.get() : nullptr));
    }
    send_json(fd, tally.answer().c_str());
}

void handle_api_download_movie(int fd, const char* body) {
    CText id = json_str(body, "id");
    CText title = json_str(body, "title");
    CText ext_val = json_str(body, "ext");
    CText cover = json_str(body, "cover_url");
    const char* ext = ext_or_default(ext_val);
    if ((id && !url_safe_id(id.get())) || !url_safe_id(ext)) {
        send_json_400(fd, kInvalidStreamId);
        return;
    }

    char safe[256];
    // No title names the film by its id too: "Movie 9", or "Movie" without one.
    library_title(safe, json_or(title, ""), "Movie", json_or(id, ""));
    const std::string filename = movie_file_name(safe, ext);
    const std::string job_id = job_id_of(json_or(id, "0"), ext);
    QueueTally tally;
    tally.add(
        queue_download(config_get(), job_id.c_str(), filename.c_str(), safe, safe, 1, cover ? cover.get() : nullptr));
    send_json(fd, tally.answer().c_str());
}

void handle_downloads(int fd) {
    // Each clear names exactly the rows it removes; the page asks before any
    // of them, and before deleting partial files.
    StrBuf body;
    buf_str(&body, "<h1 class=lbl>Downloads</h1>");
    const Config c = config_get();
    if (const std::string absent = iface_absent(c.bind_iface); !absent.empty()) {
        buf_str(&body, "<p class=warn id=iface-warning role=alert>Downloads are bound to the <b>");
        html_esc(&body, absent.c_str());
        buf_str(&body,
                "</b>, which this machine does not have: every download fails until it is there or another is "
                "chosen. <a href='settings#f-bind_iface'>Choose the download interface</a></p>");
    }
    buf_str(&body,
            "<div class=dl-tools>"
            "<button type=button class=btn onclick=\"clearDl('done')\">Clear finished</button>"
            "<button type=button class=btn onclick=\"clearDl('failed')\">Clear failed</button>"
            "<button type=button class=btn onclick=clearCancelled()>Clear cancelled and interrupted</button>"
            "<button type=button class='btn btn-g' onclick=retryInterrupted()>Retry interrupted</button>"
            "<button type=button class='btn btn-r' onclick=cleanPartials()>Delete partial files</button>"
            "<label class=dl-filter>Show <select id=dl-filter><option value=''>all downloads</option>"
            "<option value=live>active and queued</option><option value=done>finished</option>"
            "<option value=error>failed</option><option value=stopped>cancelled or interrupted</option>"
            "</select></label></div>"
            "<div id=dl-table aria-busy=true><p class=loading>Loading\u2026</p></div>");
    send_page(fd, "Downloads", &body, "/downloads.js");
}

void handle_api_downloads(int fd) {
    const int64_t now = std::time(nullptr);
    // Under the table's lock only the figures and texts are taken, into one
    // block; the answer is written after. Polls from many pages then format
    // in parallel instead of one after another behind the lock.
    struct Figures {
        int64_t downloaded, total, last_byte_s;
        float speed_bps;
        bool running;
    };
    std::string texts;  // id, name, status, cover_url, filename of each row, each with its NUL
    std::vector<Figures> figures;
    texts.reserve(kMaxDownloads * 160);
    figures.reserve(kMaxDownloads);
    dl_each([&](const DownloadRecord& r) {
        for (const char* t : {r.id, r.name, r.status, r.cover_url, r.filename}) texts.append(t, std::strlen(t) + 1);
        figures.push_back({r.downloaded, r.total, r.last_byte_s, r.speed_bps, std::strcmp(r.status, kStatusDownloading) == 0});
    });
    StrBuf out;
    buf_str(&out, "[");
    const char* text = texts.c_str();
    const auto next = [&text] {
        const char* t = text;
        text += std::strlen(text) + 1;
        return t;
    };
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figures& r = figures[i];
        const int32_t pct = percent(r.downloaded, r.total);
        const int32_t eta = r.speed_bps > 0 && r.downloaded < r.total
                                ? cut_to<int32_t>(static_cast<float>(r.total - r.downloaded) / r.speed_bps)
                                : -1;
        if (i > 0) buf_str(&out, ",");
        buf_str(&out, "{\"id\":");
        buf_json_str(&out, next());
        buf_str(&out, ",\"name\":");
        buf_json_str(&out, next());
        buf_str(&out, ",\"status\":");
        buf_json_str(&out, next());
        buf_fmt(&out,
                ",\"downloaded\":%" PRId64 ",\"total\":%" PRId64 ",\"pct\":%" PRId32
                ",\"speed_bps\":%" PRId64 ",\"eta_s\":%" PRId32 ",\"cover_url\":",
                r.downloaded, r.total, pct, cut_to<int64_t>(r.speed_bps), eta);
        buf_json_str(&out, next());
        // Seconds since the running transfer last received a byte (-1 when
        // not running), and the file name only: the URL carries the account.
        const int64_t idle = r.running && r.last_byte_s > 0 ? std::max<int64_t>(0, now - r.last_byte_s) : -1;
        buf_fmt(&out, ",\"idle_s\":%" PRId64 ",\"file\":", idle);
        buf_json_str(&out, next());
        buf_str(&out, "}");
    }
    buf_str(&out, "]");
    send_json_buf(fd, &out);
}

void handle_api_cancel(int fd, const char* body) {
    CText id = json_str(body, "id");
    if (id) dl_cancel(id.get());
    send_json(fd, "{\"ok\":1}");
}

void handle_api_clear(int fd, const char* body) {
    // No "which" keeps the route's first meaning for scripts: every ended row.
    CText which = json_str(body, "which");
    DlClear rows = DlClear::kEnded;
    if (which && std::strcmp(which.get(), "done") == 0) rows = DlClear::kDone;
    if (which && std::strcmp(which.get(), "failed") == 0) rows = DlClear::kFailed;
    if (which && std::strcmp(which.get(), "cancelled") == 0) rows = DlClear::kCancelledOrInterrupted;
    dl_clear(rows);
    send_json(fd, "{\"ok\":1}");
}

void handle_api_clear_cancelled(int fd) {
    dl_clear(DlClear::kCancelledOrInterrupted);
    send_json(fd, "{\"ok\":1}");
}

void handle_api_clean_partials(int fd) {
    clean_partials(PartialClean::kAll);
    send_json(fd, "{\"ok\":1}");
}

void handle_api_retry_interrupted(int fd) {
    const int count = dl_requeue_interrupted(retry_job);
    char answer[32];
    fmt_cut(answer, sizeof answer, "{\"retried\":%d}", count);
    send_json(fd, answer);
}

void handle_api_retry(int fd, const char* body) {
    CText id = json_str(body, "id");
    const Retry r = id ? dl_retry(id.get(), retry_job) : Retry::kNoRow;
    switch (r) {
        case Retry::kYes: send_json(fd, "{\"retried\":1}"); break;
        case Retry::kNoRow: send_json(fd, "{\"retried\":0,\"reason\":\"no such download\"}"); break;
        case Retry::kLive: send_json(fd, "{\"retried\":0,\"reason\":\"already in the download list\"}"); break;
        case Retry::kDone: send_json(fd, "{\"retried\":0,\"reason\":\"already downloaded\"}"); break;
    }
}

namespace {

// The answer of a queue operation: {"KEY":1}, or {"KEY":0} and why not.
void send_queue_op(int fd, const char* key, QueueOp op) {
    char answer[96];
    const char* why = op == QueueOp::kNoRow ? "no such download" : "not waiting in the queue";
    if (op == QueueOp::kYes)
        fmt_cut(answer, sizeof answer, "{\"%s\":1}", key);
    else
        fmt_cut(answer, sizeof answer, "{\"%s\":0,\"reason\":\"%s\"}", key, why);
    send_json(fd, answer);
}

}  // namespace

void handle_api_queue_top(int fd, const char* body) {
    CText id = json_str(body, "id");
    send_queue_op(fd, "moved", id ? dl_move_to_top(id.get()) : QueueOp::kNoRow);
}

void handle_api_queue_remove(int fd, const char* body) {
    CText id = json_str(body, "id");
    send_queue_op(fd, "removed", id ? dl_unqueue(id.get()) : QueueOp::kNoRow);
}
