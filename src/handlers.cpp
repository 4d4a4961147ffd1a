// The catalogue, series and search pages, and safe_title. Each page asks the
// provider once from its handler thread and builds its body in a StrBuf.
#include "handlers.h"

#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "buf.h"
#include "http.h"
#include "iptv_api.h"
#include "json.h"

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

void category_page(int fd, const char* action, const char* heading, const char* link,
                   const char* title) {
    CText answer = api_get(action, nullptr);
    auto elements = json_array(answer.get());
    StrBuf body;
    buf_fmt(&body,
            "<p class=lbl>%s</p><input class=search placeholder='filter...' "
            "oninput=filter(this)><div class=grid id=g>",
            heading);
    if (elements) {
        for (const std::string& el : *elements) {
            CText id = json_str(el.c_str(), "category_id");
            CText name = json_str(el.c_str(), "category_name");
            buf_fmt(&body, "<a class=card href='%s?id=", link);
            html_esc(&body, json_or(id, ""));
            buf_str(&body, "'><div class=card-name>");
            html_esc(&body, json_or(name, "?"));
            buf_str(&body, "</div></a>");
        }
    }
    buf_str(&body, "</div>");
    send_page(fd, title, &body, nullptr);
}

// The lazy cover (only when there is one; a broken image hides its box) and
// the name that end every series and movie card.
void append_card_tail(StrBuf* b, const CText& image, const CText& name) {
    if (image && *image) {
        buf_str(b, "<div class=card-img><img src='");
        html_esc(b, image.get());
        buf_str(b, "' loading=lazy onerror=\"this.parentNode.style.display='none'\"></div>");
    }
    buf_str(b, "<div class=card-name>");
    html_esc(b, json_or(name, "?"));
    buf_str(b, "</div></a>");
}

void append_series_card(StrBuf* b, const char* el) {
    CText id = json_str(el, "series_id");
    CText name = json_str(el, "name");
    CText cover = json_str(el, "cover");
    buf_str(b, "<a class=card href='series/show?id=");
    html_esc(b, json_or(id, ""));
    buf_str(b, "'>");
    append_card_tail(b, cover, name);
}

void append_movie_card(StrBuf* b, const char* el) {
    CText id = json_str(el, "stream_id");
    CText name = json_str(el, "name");
    CText ext = json_str(el, "container_extension");
    CText icon = json_str(el, "stream_icon");
    buf_str(b, "<a class=card href='#' onclick=\"dlMov('");
    js_esc(b, json_or(id, ""));
    buf_str(b, "','");
    js_esc(b, json_or(name, "?"));
    buf_str(b, "','");
    js_esc(b, json_or(ext, "mp4"));
    buf_str(b, "','");
    js_esc(b, json_or(icon, ""));
    buf_str(b, "');return false\">");
    append_card_tail(b, icon, name);
}

template <class Card>
void list_page(int fd, const char* query, const char* action, const char* kind, const char* title,
               Card card) {
    char extra[128];
    id_param(extra, "category_id", query);
    CText answer = api_get(action, extra);
    auto elements = json_array(answer.get());
    StrBuf body;
    buf_fmt(&body,
            "<p class=bc><a href='%s'>%s</a> / category</p><p class=lbl>%s \u2014 %d results</p>"
            "<input class=search placeholder='Filter...' oninput=filter(this)><div class=grid id=g>",
            kind, kind, kind, elements ? static_cast<int>(elements->size()) : 0);
    if (elements) {
        for (const std::string& el : *elements) card(&body, el.c_str());
    }
    buf_str(&body, "</div>");
    send_page(fd, title, &body, nullptr);
}

}  // namespace

void handle_index(int fd) {
    StrBuf body;
    buf_str(&body,
            "<p class=lbl>reelcrate</p><p style='font-size:12px;color:var(--dim)'>Browse "
            "<a href='series' style='color:var(--strawberry)'>series</a>, "
            "<a href='movies' style='color:var(--strawberry)'>movies</a>, or "
            "<a href='search' style='color:var(--strawberry)'>search by name</a>.</p>");
    send_page(fd, "Reelcrate", &body, nullptr);
}

void handle_series_cats(int fd) {
    category_page(fd, "get_series_categories", "series categories", "series/cat", "Series");
}

void handle_movie_cats(int fd) {
    category_page(fd, "get_vod_categories", "movie categories", "movies/cat", "Movies");
}

void handle_series_list(int fd, const char* query) {
    list_page(fd, query, "get_series", "series", "Series", append_series_card);
}

void handle_movie_list(int fd, const char* query) {
    list_page(fd, query, "get_vod_streams", "movies", "Movies", append_movie_card);
}

void handle_series_show(int fd, const char* query) {
    char extra[64];
    id_param(extra, "series_id", query);
    CText answer = api_get("get_series_info", extra);
    // Season entries before "info" carry names of their own; the series'
    // name and cover are the ones from "info" on.
    const char* info = std::strstr(answer.get(), "\"info\":");
    const char* from = info ? info : answer.get();
    CText name_val = json_str(from, "name");
    CText cover_val = json_str(from, "cover");
    const char* name = json_or(name_val, "Unknown");
    const char* cover = json_or(cover_val, "");

    StrBuf body;
    buf_str(&body, "<p class=bc><a href='series'>series</a> / ");
    html_esc(&body, name);
    buf_str(&body, "</p><p class=lbl>");
    html_esc(&body, name);
    buf_str(&body,
            "</p><div id=tabs style='margin-bottom:10px'></div>"
            "<div style='margin-bottom:10px'><button class='btn btn-g' onclick=dlSelected()>"
            "\u2B07 Download Selected</button></div><div id=seasons></div>"
            "<script>var TITLE='");
    js_esc(&body, name);
    buf_str(&body, "';\nvar COVER='");
    js_esc(&body, cover);
    buf_str(&body, "';\nvar SEASONS=");
    append_script_json(&body, episodes_text(answer.get()));
    buf_str(&body, ";</script>");
    send_page(fd, "Series", &body, "/series_show.js");
}

void handle_search(int fd, const char* query) {
    CText q = qparam(query, "q");
    CText type = qparam(query, "type");
    const bool movies = type && std::strcmp(type.get(), "movies") == 0;

    StrBuf body;
    buf_str(&body,
            "<p class=lbl>search</p><form method=get action='search' class=sform>"
            "<input class=search name=q placeholder='name...' value='");
    if (q) html_esc(&body, q.get());
    buf_fmt(&body,
            "' style='margin-bottom:0'><select name=type><option value=series%s>series</option>"
            "<option value=movies%s>movies</option></select>"
            "<button type=submit class='btn btn-s'>go</button></form>",
            movies ? "" : " selected", movies ? " selected" : "");
    if (!q || !*q) {
        send_page(fd, "Search", &body, nullptr);
        return;
    }

    CText answer = api_get(movies ? "get_vod_streams" : "get_series", nullptr);
    auto elements = json_array(answer.get());
    // The results line stands before the grid but needs the count, so the
    // grid is built apart and joined after it.
    StrBuf grid;
    buf_str(&grid, "<div class=grid id=g>");
    int count = 0;
    if (elements) {
        for (const std::string& el : *elements) {
            CText name = json_str(el.c_str(), "name");
            if (!str_icontains(name.get(), q.get())) continue;
            if (movies) {
                append_movie_card(&grid, el.c_str());
            } else {
                append_series_card(&grid, el.c_str());
            }
            ++count;
        }
    }
    buf_str(&grid, "</div>");
    buf_fmt(&body, "<p class=lbl style='margin-bottom:12px'>%d results</p>", count);
    buf_append(&body, grid.data, grid.len);
    send_page(fd, "Search", &body, nullptr);
}
