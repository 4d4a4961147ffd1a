#include "covers.h"

#include <fcntl.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "curl_handle.h"
#include "file.h"
#include "http.h"
#include "json.h"

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kTagBytes = 12;              // 96 bits: no guessing them over a network
constexpr size_t kMaxImage = 5u << 20;        // no cover or still comes near it
constexpr long kFetchTimeoutS = 15;
constexpr long kConnectTimeoutS = 4;

// Written once by covers_init before other threads exist, read without a lock after.
unsigned char g_key[kKeyBytes];
// The cache directory under the data_dir of start-up: like the state files,
// the cache stays there until the next start.
std::string g_dir;

std::mutex g_cover_mutex;   // guards the three below and every ImageFlight's fields
bool g_counted = false;     // g_cached_bytes has been worked out from the directory
long long g_cached_bytes = 0;

std::string hex(const unsigned char* p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

std::string tag_of(std::string_view url) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, kKeyBytes, g_key);
    hmac_sha256_update(&ctx, url.size(), reinterpret_cast<const uint8_t*>(url.data()));
    uint8_t mac[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof mac, mac);
    return hex(mac, kTagBytes);
}

// The cache file's name: the address's digest, so any address maps to one
// plain name.
std::string file_name_of(std::string_view url) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, url.size(), reinterpret_cast<const uint8_t*>(url.data()));
    uint8_t md[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof md, md);
    return hex(md, 16);
}

void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

unsigned hex4(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return 0xFFFFFFFF;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

// The address a JSON string's contents spell: providers write "http:\/\/..."
// and may use \u escapes. Empty when an escape is broken.
std::string json_string_value(const char* s) {
    std::string out;
    for (const char* p = s; *p; ++p) {
        if (*p != '\\') {
            out += *p;
            continue;
        }
        const char c = *++p;
        switch (c) {
            case '"': case '\\': case '/': out += c; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (std::strlen(p + 1) < 4) return {};
                unsigned cp = hex4(p + 1);
                if (cp == 0xFFFFFFFF) return {};
                p += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && p[1] == '\\' && p[2] == 'u' && std::strlen(p + 3) >= 4) {
                    const unsigned low = hex4(p + 3);
                    if (low >= 0xDC00 && low < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        p += 6;
                    }
                }
                append_utf8(out, cp);
                break;
            }
            default: return {};
        }
    }
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// An address the cover route will fetch: http or https, nothing below a
// space or DEL in it (a header or request line could not carry them).
bool fetchable(std::string_view url) {
    if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// A query value that keeps what an address may hold in a query as it is,
// so the link stays short: "&", "=", "+", "#", "%" and the rest are %XX.
void append_query_value(StrBuf* b, std::string_view v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          std::strchr("-._~:/@!$()*,;?", c) != nullptr;
        if (keep) {
            buf_append(b, &c, 1);
        } else {
            const char enc[3] = {'%', kDigits[u >> 4], kDigits[u & 15]};
            buf_append(b, enc, 3);
        }
    }
}

// The media type alone, lower-cased, when it is an image type; else empty.
std::string image_type(const char* content_type) {
    if (!content_type) return {};
    std::string t;
    for (const char* p = content_type; *p && *p != ';' && *p != ' '; ++p) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("/.+-", c))) return {};
        t += c;
    }
    return t.rfind("image/", 0) == 0 && t.size() > 6 ? t : std::string();
}

struct Image {
    std::string type;
    std::string bytes;
};

// A fetch on its way; requests for the same image meanwhile wait for it.
struct ImageFlight {
    bool done = false;
    bool ok = false;
    Image img;
};
std::map<std::string, std::shared_ptr<ImageFlight>> g_flights;  // by address
std::condition_variable g_flight_cond;

size_t take_image(char* bytes, size_t size, size_t count, void* target) {
    auto* img = static_cast<std::string*>(target);
    const size_t n = size * count;
    if (img->size() + n > kMaxImage) return 0;  // past the cap: no image of ours
    img->append(bytes, n);
    return n;
}

bool fetch_image(const std::string& url, Image& out) {
    CurlHandle h(curl_open());
    if (!h) return false;
    curl_opt(h.get(), CURLOPT_URL, url.c_str());
    curl_opt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_opt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_opt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_opt(h.get(), CURLOPT_MAXREDIRS, 3L);
    curl_opt(h.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_opt(h.get(), CURLOPT_TIMEOUT, kFetchTimeoutS);
    curl_opt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxImage));
    curl_opt(h.get(), CURLOPT_WRITEFUNCTION, take_image);
    curl_opt(h.get(), CURLOPT_WRITEDATA, &out.bytes);
    if (curl_run(h.get()) != CURLE_OK) return false;
    long status = 0;
    curl_info(h.get(), CURLINFO_RESPONSE_CODE, &status);
    char* type = nullptr;
    curl_info(h.get(), CURLINFO_CONTENT_TYPE, &type);
    out.type = image_type(type);
    return status == 200 && !out.type.empty() && !out.bytes.empty();
}

// A cache file: the media type, a newline, the image's bytes.
bool read_cached(const std::string& path, Image& out, time_t& mtime) {
    std::string all;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !file_read_all(path.c_str(), all)) return false;
    const size_t nl = all.find('\n');
    if (nl == std::string::npos) return false;
    out.type = image_type(all.substr(0, nl).c_str());
    if (out.type.empty()) return false;
    out.bytes = all.substr(nl + 1);
    mtime = st.st_mtime;
    return true;
}

struct CachedFile {
    std::string name;
    timespec mtime;
    long long size;
};

std::vector<CachedFile> list_cache(const std::string& dir) {
    std::vector<CachedFile> files;
    DirHandle d(opendir(dir.c_str()));
    if (!d) return files;
    while (const dirent* e = readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({e->d_name, st.st_mtim, static_cast<long long>(st.st_size)});
    }
    return files;
}

// Adds a file's bytes to the count and, past the bound (cap_mb, the
// request's cover_cache_mb), drops the oldest files until a tenth of the
// bound is free again.
void account(long long added, int64_t cap_mb) {
    const long long cap = static_cast<long long>(cap_mb) << 20;
    const std::string& dir = g_dir;
    std::lock_guard lock(g_cover_mutex);
    if (!g_counted) {
        g_cached_bytes = 0;
        for (const CachedFile& f : list_cache(dir)) g_cached_bytes += f.size;
        g_counted = true;
    } else {
        g_cached_bytes += added;
    }
    if (g_cached_bytes <= cap) return;
    std::vector<CachedFile> files = list_cache(dir);
    std::sort(files.begin(), files.end(), [](const CachedFile& a, const CachedFile& b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    long long total = 0;
    for (const CachedFile& f : files) total += f.size;
    for (const CachedFile& f : files) {
        if (total <= cap - cap / 10) break;
        if (unlink((dir + "/" + f.name).c_str()) == 0) total -= f.size;
    }
    g_cached_bytes = total;
}

bool write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Written beside its final name and renamed over it, so a reader sees a
// whole file or none. Not synced: a cache file lost in a crash is fetched again.
void store(const std::string& path, const Image& img, int64_t cap_mb) {
    if (cap_mb <= 0) {
        // Nothing is kept under a bound of 0, also what an earlier bound kept.
        account(0, 0);
        return;
    }
    mkdir(g_dir.c_str(), 0755);
    std::string tmp = g_dir + "/.new.XXXXXX";
    Fd fd(mkstemp(tmp.data()));
    if (fd.get() < 0) return;
    const std::string head = img.type + "\n";
    const bool ok = write_fd(fd.get(), head) && write_fd(fd.get(), img.bytes) && fchmod(fd.get(), 0644) == 0;
    fd.reset();
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return;
    }
    account(static_cast<long long>(head.size() + img.bytes.size()), cap_mb);
}

// The image at url, fetched and stored at path by this request or by the
// one already fetching it; false when there is none.
bool fetch_once(const std::string& url, const std::string& path, int64_t cap_mb, Image& img) {
    std::unique_lock lock(g_cover_mutex);
    std::shared_ptr<ImageFlight>& slot = g_flights[url];
    const bool mine = !slot;
    if (mine) slot = std::make_shared<ImageFlight>();
    const std::shared_ptr<ImageFlight> flight = slot;
    if (mine) {
        lock.unlock();
        Image got;
        const bool ok = fetch_image(url, got);
        if (ok) store(path, got, cap_mb);
        lock.lock();
        flight->ok = ok;
        flight->img = std::move(got);
        flight->done = true;
        g_flights.erase(url);
        g_flight_cond.notify_all();
    } else {
        g_flight_cond.wait(lock, [&] { return flight->done; });
    }
    if (!flight->ok) return false;
    img = flight->img;
    return true;
}

void send_image(int fd, const Image& img, time_t mtime) {
    char date[64];
    tm t{};
    gmtime_r(&mtime, &t);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
    // The address names the image and the tag pins the address, so the
    // browser may keep it; nosniff and the sandboxing policy keep an SVG
    // opened on its own from running anything in this origin.
    char head[512];
    const int n = std::snprintf(head, sizeof head,
                                "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                                "Cache-Control: private, max-age=604800\r\nLast-Modified: %s\r\n"
                                "X-Content-Type-Options: nosniff\r\n"
                                "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; sandbox\r\n"
                                "Connection: close\r\n\r\n",
                                img.type.c_str(), img.bytes.size(), date);
    send_parts(fd, {std::string_view(head, static_cast<size_t>(n)), img.bytes});
}

}  // namespace

// Removes the files of stores cut short by a kill: they are no cache files
// (list_cache passes over dot files), so nothing else would ever count or
// remove them.
void remove_unfinished_stores(const std::string& dir) {
    DirHandle d(opendir(dir.c_str()));
    if (!d) return;
    while (const dirent* e = readdir(d.get())) {
        struct stat st;
        if (std::strncmp(e->d_name, ".new.", 5) == 0 &&
            fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

bool covers_init(const Config& c) {
    g_dir = std::string(c.data_dir) + "/covers";
    remove_unfinished_stores(g_dir);
    const std::string path = std::string(c.data_dir) + "/cover.key";
    std::string kept;
    if (file_read_all(path.c_str(), kept) && kept.size() == kKeyBytes) {
        std::memcpy(g_key, kept.data(), kKeyBytes);
        return true;
    }
    // A new key: links from an earlier key stop working, the cached images
    // themselves stay usable under their new links.
    if (getrandom(g_key, kKeyBytes, 0) != static_cast<ssize_t>(kKeyBytes)) return false;
    // Kept so that links in the browser's cache and in the download list
    // stay good across restarts; a data directory that cannot hold it only
    // costs that.
    AtomicFile out(path.c_str(), 0600);
    if (out.get()) {
        std::fwrite(g_key, 1, kKeyBytes, out.get());
        out.commit();
    }
    return true;
}

bool cover_link(StrBuf* b, const char* url) {
    if (!url) return false;
    const std::string value = json_string_value(url);
    if (!fetchable(value)) return false;
    StrBuf query;
    buf_str(&query, "u=");
    append_query_value(&query, value);
    buf_str(&query, "&k=");
    buf_str(&query, tag_of(value).c_str());
    // A query the request reader would cut could never pass the tag check:
    // no image rather than a broken one.
    if (query.len >= sizeof HttpRequest::query) return false;
    buf_str(b, "/cover?");
    buf_append(b, query.data, query.len);
    return true;
}

void handle_cover(int fd, const char* query) {
    CText url = qparam(query, "u");
    CText tag = qparam(query, "k");
    const std::string want = url ? tag_of(url.get()) : std::string();
    // Only addresses this program linked: anything else could make it a
    // fetcher of whatever a page's visitor asks for.
    if (!url || !tag || std::strlen(tag.get()) != want.size() ||
        !memeql_sec(tag.get(), want.data(), want.size()) || !fetchable(url.get())) {
        send_404(fd);
        return;
    }
    // The bound in force now: a smaller one saved in the settings shrinks the
    // cache when the next image is stored, and 0 serves none from the disk.
    const int64_t cap_mb = config_get().cover_cache_mb;
    const std::string path = g_dir + "/" + file_name_of(url.get());
    Image img;
    time_t mtime = 0;
    if (cap_mb > 0 && read_cached(path, img, mtime)) {
        send_image(fd, img, mtime);
        return;
    }
    if (!fetch_once(url.get(), path, cap_mb, img)) {
        send_404(fd);
        return;
    }
    send_image(fd, img, std::time(nullptr));
}
