// library_bench — what a page pays to say what is in the library: the
// lookup of a series page (a show of 8 seasons of 24 episodes) and of a movie
// list page (500 cards), each against a walk of the whole library it looks
// in (every directory read, every file's size looked at), the cost the
// lookup exists to avoid. The download table is full (256 rows).
//
// Usage: library_bench [--shows N] [--movies N] [--runs N] [--dir DIR]
//
// Both run with the directories in the page cache, as a page opened again
// finds them; the figures are the median of the runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "buf.h"
#include "library.h"
#include "queue.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSeasons = 8;
constexpr int kEpisodes = 24;
constexpr int kCards = 500;

struct Options {
    int shows = 200;
    int movies = 2000;
    int runs = 200;
    std::string dir;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--shows") && has_value) {
            o.shows = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--movies") && has_value) {
            o.movies = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--runs") && has_value) {
            o.runs = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--dir") && has_value) {
            o.dir = argv[++i];
        } else {
            return false;
        }
    }
    return o.shows > 0 && o.movies >= kCards && o.runs > 0;
}

void write_byte(const fs::path& p) { std::ofstream(p) << 'x'; }

std::string show_name(int i) { return "Show " + std::to_string(i); }
std::string movie_name(int i) { return "Film " + std::to_string(i); }

// Every show has every season directory, with every other episode in it.
void make_tv(const fs::path& tv, int shows) {
    for (int s = 0; s < shows; ++s) {
        for (int season = 1; season <= kSeasons; ++season) {
            char dir[32];
            std::snprintf(dir, sizeof dir, "Season %02d", season);
            const fs::path d = tv / show_name(s) / dir;
            fs::create_directories(d);
            for (int e = 1; e <= kEpisodes; e += 2) {
                char file[96];
                std::snprintf(file, sizeof file, "%s S%02dE%02d.mkv", show_name(s).c_str(), season, e);
                write_byte(d / file);
            }
        }
    }
}

// Every other film is in the library.
void make_movies(const fs::path& mov, int movies) {
    for (int m = 0; m < movies; m += 2) {
        const fs::path d = mov / movie_name(m);
        fs::create_directories(d);
        write_byte(d / (movie_name(m) + ".mkv"));
    }
}

// A full table of ended rows, none of them a title the pages show.
void fill_table() {
    for (int i = 0; i < kMaxDownloads; ++i) {
        DownloadRecord r{};
        r.in_use = 1;
        copy_field(r.id, std::to_string(900000 + i) + ".mkv");
        copy_field(r.name, "row");
        copy_field(r.status, "done");
        dl_put(r);
    }
}

// The whole library read: every directory listed, every file's size looked at.
size_t walk(const fs::path& root) {
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0 && st.st_size > 0) ++files;
    }
    return files;
}

template <class F>
double median_us(int runs, F f) {
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    return us[us.size() / 2];
}

// Times the lookup against the walk and prints both and their ratio; false
// when the lookup did not find what the library holds.
bool compare(const char* what, const fs::path& root, const fs::path& library, const std::vector<Wanted>& wanted,
             int runs) {
    size_t held = 0;
    for (const HeldState& h : held_states(root.string(), wanted)) held += h.held == Held::kInLibrary;
    const size_t want = (wanted.size() + 1) / 2;
    if (held != want) {
        std::fprintf(stderr, "library_bench: %s: %zu in the library, %zu expected\n", what, held, want);
        return false;
    }
    // Kept, so that the optimiser cannot drop the timed calls.
    volatile size_t sink = 0;
    const double lookup = median_us(runs, [&] { sink = sink + held_states(root.string(), wanted).size(); });
    // The walk is far slower; a tenth of the runs gives a steady median.
    const double whole = median_us(std::max(1, runs / 10), [&] { sink = sink + walk(library); });
    std::printf("RESULT library, %-12s %5zu titles: lookup %9.1f us, walk of the library %11.1f us, lookup/walk %.4f\n", what,
                wanted.size(), lookup, whole, lookup / whole);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s [--shows N] [--movies N (at least %d)] [--runs N] [--dir DIR]\n", argv[0],
                     kCards);
        return 1;
    }
    std::string base = opt.dir;
    if (base.empty()) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string root = base + "/library_bench.XXXXXX";
    if (!mkdtemp(root.data())) {
        std::perror("library_bench: mkdtemp");
        return 1;
    }
    const fs::path tv = fs::path(root) / "TV", mov = fs::path(root) / "Movies";
    make_tv(tv, opt.shows);
    make_movies(mov, opt.movies);
    fill_table();
    std::printf("library_bench: %d shows of %d x %d episodes, %d films, %d rows, in %s\n", opt.shows, kSeasons,
                kEpisodes, opt.movies, kMaxDownloads, root.c_str());

    // The series page of the first show: its every episode.
    std::vector<Wanted> episodes;
    for (int season = 1; season <= kSeasons; ++season) {
        char dir[32];
        std::snprintf(dir, sizeof dir, "Season %02d", season);
        for (int e = 1; e <= kEpisodes; ++e) {
            char file[96];
            std::snprintf(file, sizeof file, "%s S%02dE%02d.mkv", show_name(0).c_str(), season, e);
            episodes.push_back({std::to_string(season * 100 + e) + ".mkv", dir, file});
        }
    }
    // A movie list page: the first 500 films of the catalogue.
    std::vector<Wanted> cards;
    for (int m = 0; m < kCards; ++m)
        cards.push_back({std::to_string(5000 + m) + ".mkv", movie_name(m), movie_name(m) + ".mkv"});

    const bool ok = compare("series page", tv / show_name(0), tv, episodes, opt.runs) &&
                    compare("movie page", mov, mov, cards, opt.runs);
    fs::remove_all(root);
    return ok ? 0 : 1;
}
