// The start page, the catalogue, series and search pages, the account
// answer, and safe_title. Each catalogue page asks the provider once from its
// handler thread and builds its body in a StrBuf.
#include "handlers.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "buf.h"
#include "config.h"
#include "http.h"
#include "iptv_api.h"
#include "json.h"
#include "library.h"
#include "settings.h"

void safe_title(char (&out)[256], const char* title) {
    size_t n = 0;
    for (const char* p = title; *p && n < sizeof out - 1; ++p) {
        const char c = *p;
        const bool keep = c == ' ' || c == '(' || c == ')' || c == '-' || c == '_' ||
                          (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (keep) out[n++] = c;
    }
    out[n] = 0;
}

namespace {

// "&key=ID" for a provider query. The id is percent-encoded: a decoded id
// holding "&" or "#" would otherwise add or cut parameters of the provider
// request. Digits pass unchanged. The cut keeps the fixed buffer width.
template <size_t N>
void id_param(char (&out)[N], const char* key, const char* query) {
    CText id = qparam(query, "id");
    StrBuf enc;
    url_encode(&enc, json_or(id, ""));
    fmt_cut(out, N, "&%s=%s", key, enc.data);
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

// In well-formed JSON a "<" stands only inside a string, where "\u003c"
// reads back the same; written so, no "</script>" can end the element.
void append_script_json(StrBuf* b, std::string_view json) {
    size_t from = 0;
    for (size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '<') continue;
        buf_append(b, json.data() + from, i - from);
        buf_str(b, "\\u003c");
        from = i + 1;
    }
    buf_append(b, json.data() + from, json.size() - from);
}

// The filter box every grid page opens with; Escape clears it.
constexpr char kFilterBox[] =
    "<input class=search type=search placeholder='Filter...' aria-label='Filter by name' "
    "oninput=filter(this)>";

// The sort control of a grid of series or movies: the provider's order by
// default, or by the cards' data-name and data-added.
constexpr char kSortBox[] =
    "<label class=sort>Sort <select onchange=sortCards(this)><option value=''>provider order</option>"
    "<option value=name>name</option><option value=new>newest first</option></select></label>";

constexpr char kDownloadIcon[] =
    "<svg class=ico viewBox='0 0 24 24' aria-hidden=true><path d='M12 3v12M7 10l5 5 5-5M4 20h16'/></svg>";

// The provider's answer for a page. Instead of an error from a provider
// nobody has set up, or an empty grid after a failure, the page gets the
// first-run card or the failure with a link to the provider test, and the
// answer is null.
CText provider_answer(StrBuf* body, const char* action, const char* extra) {
    const Config c = config_get();
    if (provider_unset(c)) {
        append_setup_card(body);
        return nullptr;
    }
    std::string error;
    CText answer = api_get_from(c, action, extra, &error);
    if (error.empty()) return answer;
    buf_str(body,
            "<section class=provider-error role=alert><h2>The provider did not answer</h2><p>");
    html_esc(body, error.c_str());
    buf_str(body, "</p><p><a href='settings#provider'>Test the provider connection</a></p></section>");
    return nullptr;
}

// The elements of a list answer; nullopt (after saying so on the page) when
// the answer holds no list, as a provider's refusal of the account does.
std::optional<std::vector<std::string>> provider_list(StrBuf* body, const char* action, const char* extra) {
    CText answer = provider_answer(body, action, extra);
    if (!answer) return std::nullopt;
    auto elements = json_array(answer.get());
    if (!elements)
        buf_str(body,
                "<section class=provider-error role=alert><h2>The provider sent no list</h2><p>Its answer "
                "holds no catalogue; a refused account often looks like this.</p><p><a "
                "href='settings#provider'>Test the provider connection</a></p></section>");
    return elements;
}

void category_page(int fd, const char* action, const char* heading, const char* link,
                   const char* title) {
    StrBuf body;
    auto elements = provider_list(&body, action, nullptr);
    if (!elements) {
        send_page(fd, title, &body, nullptr);
        return;
    }
    buf_fmt(&body, "<h1 class=lbl>%s</h1>%s<div class=grid id=g>", heading, kFilterBox);
    if (elements) {
        for (const std::string& el : *elements) {
            CText id = json_str(el.c_str(), "category_id");
            CText name = json_str(el.c_str(), "category_name");
            buf_fmt(&body, "<a class=card href='%s?id=", link);
            html_esc(&body, json_or(id, ""));
            buf_str(&body, "'><span class=card-name>");
            html_esc(&body, json_or(name, "?"));
            buf_str(&body, "</span></a>");
        }
    }
    buf_str(&body, "</div>");
    send_page(fd, title, &body, nullptr);
}

// The name and the time added that the page's sort reads: movies carry
// "added", series "last_modified".
void append_sort_data(StrBuf* b, const char* el, const CText& name) {
    CText added = json_str(el, "added");
    if (!added) added = json_str(el, "last_modified");
    buf_str(b, " data-name='");
    html_esc(b, json_or(name, "?"));
    buf_str(b, "' data-added='");
    html_esc(b, json_or(added, ""));
    buf_str(b, "'");
}

// The lazy cover (only when there is one; a broken image hides its box) and
// the name that end every series and movie card. The card names the title
// already, so the cover is decoration (empty alt).
void append_card_tail(StrBuf* b, const CText& image, const CText& name, const char* close) {
    if (image && *image) {
        buf_str(b, "<span class=card-img><img src='");
        html_esc(b, image.get());
        buf_str(b, "' alt='' loading=lazy onerror=\"this.parentNode.style.display='none'\"></span>");
    }
    buf_str(b, "<span class=card-name>");
    html_esc(b, json_or(name, "?"));
    buf_fmt(b, "</span>%s", close);
}

void append_series_card(StrBuf* b, const char* el) {
    CText id = json_str(el, "series_id");
    CText name = json_str(el, "name");
    CText cover = json_str(el, "cover");
    buf_str(b, "<a class=card href='series/show?id=");
    html_esc(b, json_or(id, ""));
    buf_str(b, "'");
    append_sort_data(b, el, name);
    buf_str(b, ">");
    append_card_tail(b, cover, name, "</a>");
}

// What a card or an episode says of its state in the library, "" for none.
std::string held_text(const HeldState& h) {
    switch (h.held) {
        case Held::kInLibrary: return "in library";
        case Held::kQueued: return "queued";
        case Held::kDownloading: return "downloading " + std::to_string(h.pct) + "%";
        case Held::kFailed: return "failed";
        case Held::kStopped: return "stopped";
        case Held::kNone: break;
    }
    return "";
}

// A movie card is a button that asks before it queues the film; a film in
// the library or the download list carries a badge that says so.
void append_movie_card(StrBuf* b, const char* el, const HeldState& held) {
    CText id = json_str(el, "stream_id");
    CText name = json_str(el, "name");
    CText ext = json_str(el, "container_extension");
    CText icon = json_str(el, "stream_icon");
    const std::string state = held_text(held);
    buf_str(b, "<button type=button class='card card-mov'");
    if (!state.empty()) buf_fmt(b, " data-held=%s", held_key(held.held));
    append_sort_data(b, el, name);
    buf_str(b, " aria-label='Download ");
    html_esc(b, json_or(name, "?"));
    // The state as the card shows it after the name, so that the name holds the words seen.
    if (!state.empty()) buf_fmt(b, " %s", state.c_str());
    buf_str(b, "' onclick=\"dlMov('");
    js_esc(b, json_or(id, ""));
    buf_str(b, "','");
    js_esc(b, json_or(name, "?"));
    buf_str(b, "','");
    js_esc(b, json_or(ext, "mp4"));
    buf_str(b, "','");
    js_esc(b, json_or(icon, ""));
    buf_str(b, "',this)\">");
    // After the name, as the button's name says it; the style sets it on the cover.
    std::string close = "</button>";
    if (!state.empty())
        close = " <span class='held-tag held-" + std::string(held_key(held.held)) + "'>" + state + "</span>" + close;
    append_card_tail(b, icon, name, close.c_str());
}

using Elements = std::vector<const std::string*>;

void append_series_cards(StrBuf* b, const Elements& elements) {
    for (const std::string* el : elements) append_series_card(b, el->c_str());
}

// The movie cards, each with its state: the movie library's root listed once.
void append_movie_cards(StrBuf* b, const Elements& elements) {
    std::vector<Wanted> wanted;
    wanted.reserve(elements.size());
    for (const std::string* el : elements) {
        CText id = json_str(el->c_str(), "stream_id");
        CText name = json_str(el->c_str(), "name");
        CText ext = json_str(el->c_str(), "container_extension");
        char safe[256];
        safe_title(safe, json_or(name, "?"));
        wanted.push_back({job_id_of(json_or(id, ""), json_or(ext, "")), safe, movie_file_name(safe, json_or(ext, ""))});
    }
    const std::vector<HeldState> held = held_states(config_get().dl_dir_mov, wanted);
    for (size_t i = 0; i < elements.size(); ++i) append_movie_card(b, elements[i]->c_str(), held[i]);
}

void list_page(int fd, const char* query, const char* action, const char* kind, const char* title,
               void (*cards)(StrBuf*, const Elements&)) {
    char extra[128];
    id_param(extra, "category_id", query);
    StrBuf body;
    auto elements = provider_list(&body, action, extra);
    if (!elements) {
        send_page(fd, title, &body, nullptr);
        return;
    }
    const int count = elements ? static_cast<int>(elements->size()) : 0;
    buf_fmt(&body,
            "<p class=bc><a href='%s'>%s</a> / category</p><h1 class=lbl>%s</h1>"
            "<div class=tools>%s%s<p class=count>%d %s</p></div><div class=grid id=g>",
            kind, kind, title, kFilterBox, kSortBox, count, count == 1 ? "result" : "results");
    Elements all;
    for (const std::string& el : *elements) all.push_back(&el);
    cards(&body, all);
    buf_str(&body, "</div>");
    send_page(fd, title, &body, nullptr);
}

// A provider's value as text, the way the series page's script reads it
// with String(): a string as it is, a number as written. Anything else
// (null, a boolean, an array, an object) counts as absent: an array or an
// object may nest deeper than the stack allows, and copying or writing one
// out recurses once per level.
std::optional<std::string> scalar_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

// The scalar text of an object's key, looked up without a copy; nullopt when
// the key is absent or its value is no scalar.
std::optional<std::string> field_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : scalar_text(*it);
}

// The episodes of a series page, in the shapes providers send (season keys
// to arrays or objects, or an array of arrays), each with its job id and
// where it would be saved, by the rules the page's script follows when it
// queues them: the season key (an array's from its first episode's season,
// else its place), the number with at least two digits, "mp4" for no
// extension. Entries without an id that is a string or a number are left
// out, and a season or number of another kind counts as none, as the script
// does.
std::vector<Wanted> series_episodes(const nlohmann::json& seasons, const char* safe_show) {
    std::vector<Wanted> out;
    auto as_list = [](const nlohmann::json& v) {
        std::vector<const nlohmann::json*> list;
        if (v.is_array() || v.is_object())
            for (const auto& e : v) list.push_back(&e);
        return list;
    };
    auto add = [&](const std::string& key, const std::vector<const nlohmann::json*>& list) {
        const std::string dir = season_dir_name(season_number(key.c_str()));
        for (const nlohmann::json* e : list) {
            const std::optional<std::string> id = e->is_object() ? field_text(*e, "id") : std::nullopt;
            if (!id) continue;
            std::string num = field_text(*e, "episode_num").value_or("");
            if (num.size() == 1 && num[0] >= '0' && num[0] <= '9') num = "0" + num;
            const std::string ext = field_text(*e, "container_extension").value_or("");
            out.push_back({job_id_of(id->c_str(), ext.c_str()), dir,
                           episode_file_name(safe_show, season_number(key.c_str()), num.c_str(), ext.c_str())});
        }
    };
    if (seasons.is_array()) {
        for (size_t i = 0; i < seasons.size(); ++i) {
            const auto list = as_list(seasons[i]);
            std::string key = std::to_string(i + 1);
            for (const nlohmann::json* e : list) {
                if (const auto season = e->is_object() ? field_text(*e, "season") : std::nullopt) {
                    key = *season;
                    break;
                }
            }
            add(key, list);
        }
    } else if (seasons.is_object()) {
        for (const auto& [key, eps] : seasons.items()) add(key, as_list(eps));
    }
    return out;
}

// The state of every episode in the library and the download list, by job
// id, for the series page's script: {"ID.EXT":{"s":"lib"}, ...}; episodes
// of no state are left out.
std::string episodes_held(std::string_view episodes, const char* safe_show) {
    const std::vector<Wanted> wanted =
        series_episodes(nlohmann::json::parse(episodes, nullptr, false), safe_show);
    const std::vector<HeldState> held = held_states(show_dir(config_get().dl_dir_tv, safe_show), wanted);
    nlohmann::json out = nlohmann::json::object();
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (held[i].held == Held::kNone) continue;
        nlohmann::json& e = out[wanted[i].job_id];
        e["s"] = held_key(held[i].held);
        if (held[i].held == Held::kDownloading) e["p"] = held[i].pct;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A size as the pages write it: "512 B", "1.5 GiB", "412 GiB".
void fmt_size(char (&out)[32], double n) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (n < 1024) {
        fmt_cut(out, sizeof out, "%.0f B", n);
        return;
    }
    int unit = -1;
    do {
        n /= 1024;
        ++unit;
    } while (n >= 1024 && unit < 4);
    fmt_cut(out, sizeof out, n >= 100 ? "%.0f %s" : "%.1f %s", n, kUnits[unit]);
}

// One library of the start page: its path and the free space of the file
// system it is on. A library not created yet (the first download creates
// it) is measured at its nearest existing parent.
void append_library(StrBuf* b, const char* label, const char* dir) {
    std::string at = dir;
    struct statvfs fs {};
    bool exists = true;
    while (statvfs(at.c_str(), &fs) != 0) {
        exists = false;
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos || at == "/") break;
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    buf_fmt(b, "<div class=lib><dt>%s</dt><dd><code>", label);
    html_esc(b, dir);
    buf_str(b, "</code>");
    if (fs.f_blocks > 0) {
        const double unit = static_cast<double>(fs.f_frsize);
        const double total = static_cast<double>(fs.f_blocks) * unit;
        const double avail = static_cast<double>(fs.f_bavail) * unit;
        char free_text[32], total_text[32];
        fmt_size(free_text, avail);
        fmt_size(total_text, total);
        const int used_pct = static_cast<int>(100.0 - avail * 100.0 / total);
        buf_fmt(b,
                "<span class=lib-free>%s free of %s</span>"
                "<span class=bar aria-hidden=true><i style='width:%d%%'></i></span>",
                free_text, total_text, std::clamp(used_pct, 0, 100));
    } else {
        buf_str(b, "<span class=lib-free>free space unknown</span>");
    }
    if (!exists) buf_str(b, "<span class=note>not created yet: the first download makes it</span>");
    buf_str(b, "</dd></div>");
}

}  // namespace

void handle_index(int fd) {
    // The live parts (the running download, the queue, the last finished
    // ones) come from the downloads poll, the account from /api/account, so
    // the page never waits on the provider; the libraries are read here.
    StrBuf body;
    const Config c = config_get();
    if (provider_unset(c)) append_setup_card(&body);
    buf_str(&body,
            "<h1 class=lbl>Overview</h1><div class=dash>"
            "<section class='panel dash-now' aria-labelledby=now-h><h2 id=now-h>Downloading now</h2>"
            "<div id=dash-now aria-busy=true><p class=loading>Loading\u2026</p></div>"
            "<p class=panel-foot><span id=dash-queue></span> <a href='downloads'>All downloads</a></p></section>"
            "<section class=panel aria-labelledby=recent-h><h2 id=recent-h>Recently finished</h2>"
            "<ul id=dash-recent class=recent></ul></section>"
            "<section class=panel aria-labelledby=lib-h><h2 id=lib-h>Libraries</h2><dl class=libs>");
    append_library(&body, "Series", c.dl_dir_tv);
    append_library(&body, "Movies", c.dl_dir_mov);
    buf_str(&body,
            "</dl></section>"
            "<section class=panel aria-labelledby=acct-h><h2 id=acct-h>Provider account</h2>"
            "<div id=dash-account aria-busy=true><p class=loading>Asking the provider\u2026</p></div>"
            "<p class=panel-foot><a href='settings'>Settings</a></p></section></div>");
    send_page(fd, "Overview", &body, "/downloads.js");
}

void handle_api_account(int fd) {
    // Only the account's state goes to the page: the answer also carries the
    // user name and password, which never leave the program.
    // No account yet: the default host is nobody's provider, so it is not
    // asked, and the page says what to do instead of that it did not answer.
    const Config c = config_get();
    if (provider_unset(c)) {
        send_json(fd, "{\"configured\":false}");
        return;
    }
    CText answer = api_get_from(c, nullptr, nullptr, nullptr);
    const auto doc = nlohmann::json::parse(answer.get(), nullptr, false);
    nlohmann::json out = {{"reachable", false}};
    if (doc.is_object() && doc.contains("user_info") && doc["user_info"].is_object()) {
        const nlohmann::json& info = doc["user_info"];
        out["reachable"] = true;
        // Scalars only: copying an array or object the provider nests deep recurses per level.
        for (const char* key : {"auth", "status", "exp_date", "is_trial", "max_connections", "active_cons"}) {
            const auto it = info.find(key);
            if (it != info.end() && it->is_primitive()) out[key] = *it;
        }
    }
    const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    send_json(fd, text.c_str());
}

void handle_series_cats(int fd) {
    category_page(fd, "get_series_categories", "Series categories", "series/cat", "Series");
}

void handle_movie_cats(int fd) {
    category_page(fd, "get_vod_categories", "Movie categories", "movies/cat", "Movies");
}

void handle_series_list(int fd, const char* query) {
    list_page(fd, query, "get_series", "series", "Series", append_series_cards);
}

void handle_movie_list(int fd, const char* query) {
    list_page(fd, query, "get_vod_streams", "movies", "Movies", append_movie_cards);
}

void handle_series_show(int fd, const char* query) {
    char extra[64];
    id_param(extra, "series_id", query);
    StrBuf body;
    CText answer = provider_answer(&body, "get_series_info", extra);
    if (!answer) {
        send_page(fd, "Series", &body, nullptr);
        return;
    }
    // Season entries before "info" carry names of their own; the series'
    // name and cover are the ones from "info" on.
    const char* info = std::strstr(answer.get(), "\"info\":");
    const char* from = info ? info : answer.get();
    CText name_val = json_str(from, "name");
    CText cover_val = json_str(from, "cover");
    const char* name = json_or(name_val, "Unknown");
    const char* cover = json_or(cover_val, "");

    buf_str(&body, "<p class=bc><a href='series'>series</a> / ");
    html_esc(&body, name);
    buf_str(&body, "</p><h1 class=lbl>");
    html_esc(&body, name);
    // The button follows the episodes, in the reading and the tab order; it
    // stays in sight at the bottom of the window while a season scrolls.
    buf_fmt(&body,
            "</h1><div id=tabs></div><div id=seasons></div>"
            "<div class=dl-bar><button type=button class='btn btn-g' id=dl-selected onclick=dlSelected()>"
            "%sDownload selected</button></div><script>var TITLE='",
            kDownloadIcon);
    js_esc(&body, name);
    buf_str(&body, "';\nvar COVER='");
    js_esc(&body, cover);
    buf_str(&body, "';\nvar SEASONS=");
    const std::string_view episodes = episodes_text(answer.get());
    append_script_json(&body, episodes);
    char safe[256];
    safe_title(safe, name);
    buf_str(&body, ";\nvar LIB=");
    append_script_json(&body, episodes_held(episodes, safe));
    buf_str(&body, ";</script>");
    send_page(fd, "Series", &body, "/series_show.js");
}

void handle_search(int fd, const char* query) {
    CText q = qparam(query, "q");
    CText type = qparam(query, "type");
    const bool movies = type && std::strcmp(type.get(), "movies") == 0;

    StrBuf body;
    buf_str(&body,
            "<h1 class=lbl>Search</h1><form method=get action='search' class=sform role=search>"
            "<input class=search type=search name=q placeholder='name...' aria-label='Search by name' value='");
    if (q) html_esc(&body, q.get());
    buf_fmt(&body,
            "'><select name=type aria-label='Search in'><option value=series%s>series</option>"
            "<option value=movies%s>movies</option></select>"
            "<button type=submit class='btn btn-s'>go</button></form>",
            movies ? "" : " selected", movies ? " selected" : "");
    if (!q || !*q) {
        if (provider_unset(config_get())) append_setup_card(&body);
        send_page(fd, "Search", &body, nullptr);
        return;
    }

    auto elements = provider_list(&body, movies ? "get_vod_streams" : "get_series", nullptr);
    if (!elements) {
        send_page(fd, "Search", &body, nullptr);
        return;
    }
    // The results line stands before the grid but needs the count, so the
    // grid is built apart and joined after it.
    StrBuf grid;
    buf_str(&grid, "<div class=grid id=g>");
    Elements found;
    for (const std::string& el : *elements) {
        CText name = json_str(el.c_str(), "name");
        if (str_icontains(name.get(), q.get())) found.push_back(&el);
    }
    (movies ? append_movie_cards : append_series_cards)(&grid, found);
    const int count = static_cast<int>(found.size());
    buf_str(&grid, "</div>");
    buf_fmt(&body, "<div class=tools>%s<p class=count>%d %s</p></div>", kSortBox, count,
            count == 1 ? "result" : "results");
    buf_append(&body, grid.data, grid.len);
    send_page(fd, "Search", &body, nullptr);
}
