// The start page, the catalogue, series and search pages, the account
// answer, safe_title and library_title. Each catalogue page takes its
// provider answer from the catalogue (kept, or fetched on its handler
// thread) and builds its body in a StrBuf.
#include "handlers.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "buf.h"
#include "catalogue.h"
#include "config.h"
#include "covers.h"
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

void library_title(char (&out)[256], const char* title, const char* kind, const char* id) {
    const auto blank = [](const char* text) { return std::strspn(text, " ") == std::strlen(text); };
    safe_title(out, title);
    // What is left of a title whose non-Latin letters went and took every
    // letter with them (" 2", " (2020)") would be shared by every such
    // title with that number; a title made of digits ("1917") keeps its name.
    const auto has = [](const char* text, auto test) { return std::any_of(text, text + std::strlen(text), test); };
    const bool non_latin = has(title, [](char c) { return (c & 0x80) != 0; });
    const bool letter = has(out, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    if (!blank(out) && (letter || !non_latin)) return;
    char safe_id[256];
    safe_title(safe_id, id ? id : "");
    const std::string name = blank(safe_id) ? std::string(kind) : std::string(kind) + " " + safe_id;
    safe_title(out, name.c_str());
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

// A page's refresh link (refresh=1) drops the kept answer of action with
// extra and sends the browser on to the page's plain address, which fetches
// it again: a reload of that page then fetches nothing. True when it did.
bool refreshed(int fd, const char* query, const Config& c, const char* action, const char* extra,
               const std::string& plain) {
    CText r = qparam(query, "refresh");
    if (!r || std::strcmp(r.get(), "1") != 0) return false;
    catalogue_forget(c, action, extra);
    send_see_other(fd, plain);
    return true;
}

// The link that drops the kept copy of a page's provider answer and asks
// again; target is the page's own address with its parameters.
void append_refresh(StrBuf* b, const std::string& target) {
    buf_str(b, "<a class=refresh href='");
    html_esc(b, target.c_str());
    buf_str(b, target.find('?') == std::string::npos ? "?refresh=1" : "&amp;refresh=1");
    buf_str(b, "'>refresh</a>");
}

// Said on the page when the provider's answer was cut at limit: max_api_bytes
// of the request's settings c, or a series' own smaller one.
void append_answer_note(StrBuf* b, CatHow how, const Config& c, int64_t limit) {
    if (how != CatHow::kTooLarge) return;
    buf_fmt(b,
            "<p class=note>The provider's answer was too large (over %lld bytes, %s); only its beginning is "
            "shown.</p>",
            static_cast<long long>(limit),
            limit == c.max_api_bytes ? "the max_api_bytes setting" : "the most a series' details may hold");
}
void append_answer_note(StrBuf* b, CatHow how, const Config& c) { append_answer_note(b, how, c, c.max_api_bytes); }

std::string encoded(const char* text) {
    StrBuf b;
    url_encode(&b, text);
    return std::string(b.data, b.len);
}

void append_provider_error(StrBuf* body, const std::string& error) {
    buf_str(body, "<section class=provider-error role=alert><h2>The provider did not answer</h2><p>");
    html_esc(body, error.c_str());
    buf_str(body, "</p><p><a href='settings#provider'>Test the provider connection</a></p></section>");
}

// In place of an empty grid or series: the provider answered, but with no
// catalogue in it.
void append_no_catalogue(StrBuf* body) {
    buf_str(body,
            "<section class=provider-error role=alert><h2>The provider sent no list</h2><p>Its answer "
            "holds no catalogue; a refused account often looks like this.</p><p><a "
            "href='settings#provider'>Test the provider connection</a></p></section>");
}

// The provider's list answer for a page, from the catalogue with the
// request's settings c. Instead of an error from a provider nobody has set
// up, or an empty grid after a failure or an answer without a list (as a
// provider's refusal of the account gives), the page gets the first-run card
// or what went wrong with a link to the provider test, and nullopt.
std::optional<CatAnswer> provider_list(StrBuf* body, const Config& c, const char* action, const char* extra) {
    if (provider_unset(c)) {
        append_setup_card(body);
        return std::nullopt;
    }
    CatAnswer answer = catalogue_list(c, action, extra);
    if (answer.how == CatHow::kFailed) {
        append_provider_error(body, answer.error);
        return std::nullopt;
    }
    // An answer cut at the limit says so itself, list or not.
    if (answer.how == CatHow::kOk && !answer.list->saw_array) {
        append_no_catalogue(body);
        return std::nullopt;
    }
    return answer;
}

void category_page(int fd, const char* query, const char* action, const char* heading, const char* self,
                   const char* link, const char* title) {
    const Config c = config_get();
    if (refreshed(fd, query, c, action, "", std::string("/") + self)) return;
    StrBuf body;
    const auto answer = provider_list(&body, c, action, "");
    if (!answer) {
        send_page(fd, title, &body, nullptr);
        return;
    }
    buf_fmt(&body, "<h1 class=lbl>%s</h1>", heading);
    append_refresh(&body, self);
    append_answer_note(&body, answer->how, c);
    buf_fmt(&body, "%s<div class=grid id=g>", kFilterBox);
    for (size_t i = 0; i < cat_size(*answer->list); ++i) {
        const CatItem item = cat_item(*answer->list, i);
        buf_fmt(&body, "<a class=card href='%s?id=", link);
        html_esc(&body, item.id ? item.id : "");
        buf_str(&body, "'><span class=card-name>");
        html_esc(&body, item.name ? item.name : "?");
        buf_str(&body, "</span></a>");
    }
    buf_str(&body, "</div>");
    send_page(fd, title, &body, nullptr);
}

// The name and the time added that the page's sort reads: movies carry
// "added", series "last_modified".
void append_sort_data(StrBuf* b, const CatItem& item) {
    buf_str(b, " data-name='");
    html_esc(b, item.name ? item.name : "?");
    buf_str(b, "' data-added='");
    html_esc(b, item.added ? item.added : "");
    buf_str(b, "'");
}

// The lazy cover (only for an http or https address, served through the
// program; a broken image hides its box) and the name that end every series
// and movie card. The card names the title already, so the cover is
// decoration (empty alt).
void append_card_tail(StrBuf* b, const char* image, const char* name, const char* close) {
    StrBuf link;
    if (cover_link(&link, image)) {
        buf_str(b, "<span class=card-img><img src='");
        html_esc(b, link.data);
        buf_str(b, "' alt='' loading=lazy onerror=\"this.parentNode.style.display='none'\"></span>");
    }
    buf_str(b, "<span class=card-name>");
    html_esc(b, name ? name : "?");
    buf_fmt(b, "</span>%s", close);
}

void append_series_card(StrBuf* b, const CatItem& item) {
    buf_str(b, "<a class=card href='series/show?id=");
    html_esc(b, item.id ? item.id : "");
    buf_str(b, "'");
    append_sort_data(b, item);
    buf_str(b, ">");
    append_card_tail(b, item.cover, item.name, "</a>");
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
// the library or the download list carries a badge that says so. The
// download list shows the cover from the address handed on here, so it is
// the program's own link too.
void append_movie_card(StrBuf* b, const CatItem& item, const HeldState& held) {
    StrBuf cover;
    cover_link(&cover, item.cover);
    const std::string state = held_text(held);
    buf_str(b, "<button type=button class='card card-mov'");
    if (!state.empty()) buf_fmt(b, " data-held=%s", held_key(held.held));
    append_sort_data(b, item);
    buf_str(b, " aria-label='Download ");
    html_esc(b, item.name ? item.name : "?");
    // The state as the card shows it after the name, so that the name holds the words seen.
    if (!state.empty()) buf_fmt(b, " %s", state.c_str());
    buf_str(b, "' onclick=\"dlMov('");
    js_esc(b, item.id ? item.id : "");
    buf_str(b, "','");
    js_esc(b, item.name ? item.name : "?");
    buf_str(b, "','");
    js_esc(b, item.ext ? item.ext : "mp4");
    buf_str(b, "','");
    js_esc(b, cover.data);
    buf_str(b, "',this)\">");
    // After the name, as the button's name says it; the style sets it on the cover.
    std::string close = "</button>";
    if (!state.empty())
        close = " <span class='held-tag held-" + std::string(held_key(held.held)) + "'>" + state + "</span>" + close;
    append_card_tail(b, item.cover, item.name, close.c_str());
}

using Items = std::vector<CatItem>;

void append_series_cards(StrBuf* b, const Config&, const Items& items) {
    for (const CatItem& item : items) append_series_card(b, item);
}

// The movie cards, each with its state: the movie library's root (of the
// request's settings c) listed once.
void append_movie_cards(StrBuf* b, const Config& c, const Items& items) {
    std::vector<Wanted> wanted;
    wanted.reserve(items.size());
    for (const CatItem& item : items) {
        const char* ext = item.ext ? item.ext : "";
        char safe[256];
        library_title(safe, item.name ? item.name : "?", "Movie", item.id);
        wanted.push_back({job_id_of(item.id ? item.id : "", ext), safe, movie_file_name(safe, ext)});
    }
    const std::vector<HeldState> held = held_states(c.dl_dir_mov, wanted);
    for (size_t i = 0; i < items.size(); ++i) append_movie_card(b, items[i], held[i]);
}

// Whether a category id can be sent as one: digits, as providers number
// their categories. A provider answers a missing or empty one with its whole
// catalogue, which only search asks for (within the bound on such transfers).
bool category_id_ok(const char* id) {
    if (!id || !*id) return false;
    for (const char* p = id; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

void list_page(int fd, const char* query, const char* action, const char* kind, const char* title,
               void (*cards)(StrBuf*, const Config&, const Items&)) {
    if (CText id = qparam(query, "id"); !category_id_ok(id.get())) {
        send_see_other(fd, std::string("/") + kind);
        return;
    }
    char extra[128];
    id_param(extra, "category_id", query);
    const Config c = config_get();
    CText id = qparam(query, "id");
    if (refreshed(fd, query, c, action, extra, std::string("/") + kind + "/cat?id=" + id.get())) return;
    StrBuf body;
    const auto answer = provider_list(&body, c, action, extra);
    if (!answer) {
        send_page(fd, title, &body, nullptr);
        return;
    }
    const CatList& list = *answer->list;
    const size_t count = cat_size(list);
    buf_fmt(&body, "<p class=bc><a href='%s'>%s</a> / category</p><h1 class=lbl>%s</h1>", kind, kind, title);
    append_refresh(&body, std::string(kind) + "/cat?id=" + encoded(json_or(id, "")));
    append_answer_note(&body, answer->how, c);
    buf_fmt(&body, "<div class=tools>%s%s<p class=count>%zu %s</p></div><div class=grid id=g>", kFilterBox,
            kSortBox, count, count == 1 ? "result" : "results");
    Items items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) items.push_back(cat_item(list, i));
    cards(&body, c, items);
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
std::string episodes_held(const Config& c, std::string_view episodes, const char* safe_show) {
    const std::vector<Wanted> wanted =
        series_episodes(nlohmann::json::parse(episodes, nullptr, false), safe_show);
    const std::vector<HeldState> held = held_states(show_dir(c.dl_dir_tv, safe_show), wanted);
    nlohmann::json out = nlohmann::json::object();
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (held[i].held == Held::kNone) continue;
        nlohmann::json& e = out[wanted[i].job_id];
        e["s"] = held_key(held[i].held);
        if (held[i].held == Held::kDownloading) e["p"] = held[i].pct;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The search page's own address for q, as its refresh link names it.
std::string search_address(const char* q, bool movies) {
    return std::string("search?q=") + encoded(q) + "&type=" + (movies ? "movies" : "series");
}

// A search shows at most this many cards: typing one letter would otherwise
// send a page of the whole catalogue on every key.
constexpr size_t kMaxShown = 500;

// The search's results: the tools with the count, the refresh link and the
// grid; the part of the search page that search-as-you-type replaces.
void append_results(StrBuf* body, const Config& c, const char* q, bool movies) {
    const auto answer = provider_list(body, c, movies ? "get_vod_streams" : "get_series", "");
    if (!answer) return;
    const CatList& list = *answer->list;
    // The needle folded like the kept names, and cut like str_icontains cuts it.
    std::string needle(q, strnlen(q, 255));
    for (char& ch : needle)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The results line stands before the grid but needs the count, so the
    // grid is built apart and joined after it.
    Items shown;
    size_t count = 0;
    for (size_t i = 0; i < cat_size(list); ++i) {
        const CatItem item = cat_item(list, i);
        if (!cat_matches(item, needle)) continue;
        if (++count <= kMaxShown) shown.push_back(item);
    }
    StrBuf grid;
    buf_str(&grid, "<div class=grid id=g>");
    (movies ? append_movie_cards : append_series_cards)(&grid, c, shown);
    buf_str(&grid, "</div>");
    buf_fmt(body, "<div class=tools>%s<p class=count>%zu %s", kSortBox, count, count == 1 ? "result" : "results");
    if (count > kMaxShown) buf_fmt(body, ", the first %zu shown", kMaxShown);
    buf_str(body, "</p></div>");
    append_refresh(body, search_address(q, movies));
    append_answer_note(body, answer->how, c);
    buf_append(body, grid.data, grid.len);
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
    // The account answer is a few hundred bytes; read past 1 MiB it is
    // nobody's account, and the start page asks it on every visit.
    constexpr int64_t kMaxAccountBytes = 1 << 20;
    Config c = config_get();
    if (provider_unset(c)) {
        send_json(fd, "{\"configured\":false}");
        return;
    }
    if (c.max_api_bytes <= 0 || c.max_api_bytes > kMaxAccountBytes) c.max_api_bytes = kMaxAccountBytes;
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

void handle_series_cats(int fd, const char* query) {
    category_page(fd, query, "get_series_categories", "Series categories", "series", "series/cat", "Series");
}

void handle_movie_cats(int fd, const char* query) {
    category_page(fd, query, "get_vod_categories", "Movie categories", "movies", "movies/cat", "Movies");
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
    const Config c = config_get();
    CText id = qparam(query, "id");
    if (refreshed(fd, query, c, "get_series_info", extra, "/series/show?id=" + encoded(json_or(id, ""))))
        return;
    StrBuf body;
    if (provider_unset(c)) {
        append_setup_card(&body);
        send_page(fd, "Series", &body, nullptr);
        return;
    }
    const SeriesAnswer answer = catalogue_series(c, extra);
    if (answer.how == CatHow::kFailed) {
        append_provider_error(&body, answer.error);
        send_page(fd, "Series", &body, nullptr);
        return;
    }
    if (answer.how == CatHow::kOk && !answer.info->is_series) {
        append_no_catalogue(&body);
        send_page(fd, "Series", &body, nullptr);
        return;
    }
    const SeriesInfo& info = *answer.info;
    // The provider's name, empty when it gave none: the page then says
    // "Unknown" and the show is saved under its id, not in one "Unknown"
    // folder with every other such show.
    const char* provider_name = info.name ? info.name->c_str() : "";
    const char* name = *provider_name ? provider_name : "Unknown";
    StrBuf cover;
    cover_link(&cover, info.cover ? info.cover->c_str() : nullptr);

    buf_str(&body, "<p class=bc><a href='series'>series</a> / ");
    html_esc(&body, name);
    buf_str(&body, "</p><h1 class=lbl>");
    html_esc(&body, name);
    buf_str(&body, "</h1>");
    append_refresh(&body, "series/show?id=" + encoded(json_or(id, "")));
    append_answer_note(&body, answer.how, c, series_info_limit(c));
    // The button follows the episodes, in the reading and the tab order; it
    // stays in sight at the bottom of the window while a season scrolls.
    buf_fmt(&body,
            "<div id=tabs></div><div id=seasons></div>"
            "<div class=dl-bar><button type=button class='btn btn-g' id=dl-selected onclick=dlSelected()>"
            "%sDownload selected</button></div><script>var TITLE='",
            kDownloadIcon);
    js_esc(&body, provider_name);
    buf_str(&body, "';\nvar SERIES_ID='");
    js_esc(&body, json_or(id, ""));
    buf_str(&body, "';\nvar COVER='");
    js_esc(&body, cover.data);
    buf_str(&body, "';\nvar SEASONS=");
    append_script_json(&body, info.episodes);
    char safe[256];
    library_title(safe, provider_name, "Series", json_or(id, ""));
    buf_str(&body, ";\nvar LIB=");
    append_script_json(&body, episodes_held(c, info.episodes, safe));
    buf_str(&body, ";</script>");
    send_page(fd, "Series", &body, "/series_show.js");
}

void handle_search(int fd, const char* query) {
    CText q = qparam(query, "q");
    CText type = qparam(query, "type");
    const bool movies = type && std::strcmp(type.get(), "movies") == 0;
    const Config c = config_get();
    if (refreshed(fd, query, c, movies ? "get_vod_streams" : "get_series", "",
                  std::string("/").append(search_address(json_or(q, ""), movies))))
        return;

    StrBuf body;
    buf_str(&body,
            "<h1 class=lbl>Search</h1><form method=get action='search' class=sform role=search>"
            "<input class=search type=search name=q placeholder='name...' aria-label='Search by name' value='");
    if (q) html_esc(&body, q.get());
    buf_fmt(&body,
            "'><select name=type aria-label='Search in'><option value=series%s>series</option>"
            "<option value=movies%s>movies</option></select>"
            "<button type=submit class='btn btn-s'>go</button></form><div id=results>",
            movies ? "" : " selected", movies ? " selected" : "");
    if (q && *q)
        append_results(&body, c, q.get(), movies);
    else if (provider_unset(c))
        append_setup_card(&body);
    buf_str(&body, "</div>");
    send_page(fd, "Search", &body, "/search.js");
}

void handle_search_results(int fd, const char* query) {
    CText q = qparam(query, "q");
    CText type = qparam(query, "type");
    const bool movies = type && std::strcmp(type.get(), "movies") == 0;
    StrBuf body;
    if (q && *q) append_results(&body, config_get(), q.get(), movies);
    send_fragment(fd, &body);
}
