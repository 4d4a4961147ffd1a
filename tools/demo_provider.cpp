// demo_provider — the stand-in provider with a sample catalogue, for trying
// reelcrate on one machine: series and movie categories, a dozen series of two
// or three seasons, a few dozen movies, generated cover images, and stream
// files sent at a pace a person can watch. The account is demo, password demo. Prints its base URL on the first
// line of standard output and serves until SIGTERM, or SIGINT unless that
// arrives ignored.
//
// With --log, every stream request is written to standard output as a line
// "stream PATH range=RANGE" (RANGE empty when the request asked for the whole
// file), for the browser tests to see what was fetched.
//
// Usage: demo_provider [--port N] [--rate BYTES_PER_SEC] [--size BYTES] [--log]
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "standin.h"

namespace {

// The id is kept as text because it is compared with strcmp and built into answer keys. It must be
// digits all the same: the entries below also write it unquoted into category_ids.
struct Category {
    const char* id;
    const char* name;
};

// category has to match an id in kSeriesCategories; otherwise the series shows in the full list
// and in no category. Season ids are the series id times ten plus the season, so an eleventh
// season of series 101 would get 1021, the id of series 102's first.
struct Series {
    const char* name;
    const char* category;
    int year;
    int seasons;
    const char* genre;
    const char* plot;
};

// minutes is turned into seconds when the entry is written, so 112 becomes 6720 and "01:52:00".
struct Movie {
    const char* name;
    const char* category;
    int year;
    int minutes;
    const char* plot;
};

const Category kSeriesCategories[] = {
    {"20", "Drama"}, {"21", "Comedy"}, {"22", "Kids & Family"}, {"23", "Documentary"}};

// The position in this table decides the series id, starting from 101. Inserting or reordering
// rows therefore renumbers the series after them, along with their covers and episode ids.
const Series kSeries[] = {
    {"Harbour Lights", "20", 2019, 3, "Drama",
     "A lighthouse keeper on a windswept island finds a logbook that describes storms before they happen."},
    {"The Long Winter Road", "20", 2021, 2, "Drama",
     "Two estranged brothers drive a failing haulage firm's last truck across the frozen north."},
    {"Glass Orchard", "20", 2017, 3, "Drama",
     "In a valley of greenhouses, three families compete for water, land and each other's secrets."},
    {"Saltmarsh", "20", 2022, 2, "Crime",
     "A coastal detective returns home to solve the disappearance that made her leave twenty years ago."},
    {"The Copper Kettle", "21", 2018, 3, "Comedy",
     "Three sisters inherit a tea room that has not made a profit since 1974, and refuse to give up."},
    {"Flat 4B", "21", 2020, 2, "Comedy",
     "Five strangers share one flat, one bathroom and one very small kitchen in the middle of the city."},
    {"Office of Lost Things", "21", 2023, 2, "Comedy",
     "The staff of a railway lost-property office return umbrellas, violins and once a live goose."},
    {"Pip and the Paper Boats", "22", 2016, 3, "Animation",
     "Pip folds paper boats that sail her to faraway places, and always home again by supper."},
    {"Moonbeam Station", "22", 2019, 2, "Animation",
     "The youngest crew on the moon keeps the station running with help from a forgetful robot."},
    {"Deep Blue Atlas", "23", 2020, 2, "Documentary",
     "The oceans, from the sunlit shallows to the deepest trenches, and the creatures that live there."},
    {"Cities After Dark", "23", 2022, 3, "Documentary",
     "What happens in the world's great cities between midnight and dawn, told by those who work the night."},
    {"The Bread Makers", "23", 2018, 2, "Documentary",
     "Bakers in twelve countries, their ovens, their flours and the loaves their neighbours queue for."},
};

const Category kMovieCategories[] = {{"1", "Feature Films"}, {"2", "Comedy"}, {"3", "Thrillers"}};

// Ids count from 3001 in table order. The escaped bytes in one title are UTF-8 for an accented
// letter; a hex escape runs on through any hex digits after it, so this works because the next
// letter is r.
const Movie kMovies[] = {
    {"The Quiet Orchard", "1", 2008, 112, "An old farmer teaches a city boy how to listen to trees."},
    {"Northbound Night Train", "1", 2015, 98, "Six passengers, one sleeper car and a letter that must arrive."},
    {"A House of Paper Cranes", "1", 2012, 121, "A widow folds a thousand cranes and finds her family again."},
    {"The Cartographer's Daughter", "1", 2019, 134, "She inherits a map of a country that does not exist."},
    {"Winter in Valmont", "1", 2011, 105, "A ski town holds its breath when the snow fails to come."},
    {"Lumi\xc3\xa8re Street", "1", 2017, 117, "A projectionist keeps the last cinema in town alive."},
    {"The Last Ferry to Oren", "1", 2021, 109, "An island's ferry makes its final crossing."},
    {"Songs for a Small Planet", "1", 2014, 96, "A travelling choir sings its way across a continent."},
    {"The Beekeeper's Year", "1", 2020, 101, "Four seasons on a hillside with forty hives."},
    {"Ember & Ash", "1", 2016, 126, "Two firefighters, one summer and a forest that will not stop burning."},
    {"Uncle Barnaby's Wedding", "2", 2013, 94, "Everything that can go wrong at a wedding does, twice."},
    {"The Accidental Ambassador", "2", 2018, 99, "A hotel porter is mistaken for a visiting diplomat."},
    {"Three Goats and a Van", "2", 2022, 88, "A road trip, a van and three goats that belong to nobody."},
    {"Mrs Peabody Goes Electric", "2", 2019, 92, "A retired teacher starts a rock band in her garage."},
    {"The Worst Chef in Paris", "2", 2015, 97, "A restaurant critic is forced to cook for the first time."},
    {"Holiday at Aunt Ines's", "2", 2010, 90, "Twelve cousins, one beach house and a missing cake."},
    {"Parking Space Wars", "2", 2021, 86, "Two neighbours fight over the last space on the street."},
    {"The Substitute Santa", "2", 2017, 95, "A grumpy accountant has to fill in on the busiest night of the year."},
    {"Lost in the Garden Centre", "2", 2023, 84, "A family outing turns into an overnight expedition."},
    {"Our Man in Marmalade", "2", 2012, 93, "A spy's cover as a jam maker becomes a little too successful."},
    {"The Seventh Floor", "3", 2016, 108, "A lift stops between floors, and only one passenger is surprised."},
    {"Cold Harbour", "3", 2014, 115, "A dock worker witnesses a crime no one else will admit happened."},
    {"The Glass Witness", "3", 2020, 111, "The only witness to a murder is a smart home that will not talk."},
    {"Signal Lost", "3", 2022, 103, "A mountain rescue team loses contact with its own base."},
    {"Nine Minutes to Midnight", "3", 2018, 99, "A bank's night guard has nine minutes to stop a robbery."},
    {"The Ferryman's Debt", "3", 2011, 118, "A river pilot is asked to carry one passenger too many."},
    {"Dust Over Calder", "3", 2019, 122, "A sheriff's last week before retirement is his hardest."},
    {"Paper Alibi", "3", 2015, 106, "A forger is framed with a document only she could have made."},
    {"The Orchid Cipher", "3", 2021, 113, "A botanist decodes a message hidden in a rare flower."},
    {"Low Tide", "3", 2023, 101, "When the sea retreats further than ever, something is left on the sand."},
};

// The modulus in load_catalogue follows the table's length, so titles can be added freely, but the
// table must not be empty. Neighbouring episodes take neighbouring titles, and a season of at most
// five episodes does not repeat one.
const char* const kEpisodeTitles[] = {
    "Arrivals", "The First Storm", "Old Friends", "What the Tide Brings", "A Long Night", "Promises",
    "The Letter", "Crossroads", "Out of Season", "Homecoming", "Small Hours", "The Visitor",
};

// Text as a JSON string (the catalogue is plain text: quotes and backslashes only).
std::string js(const std::string& s) {
    std::string out = "\"";
    // Works byte by byte, which leaves UTF-8 sequences whole: neither escaped character can occur
    // inside one.
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Titles such as "Ember & Ash" would make the SVG malformed if they went in raw. Each input
// character is looked at once, so the ampersand of an entity just written is not escaped again.
// The result is used as element text, where a single quote needs no escape.
std::string xml(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The 32-bit FNV-1a hash: exclusive-or with the byte, then multiply, wrapping modulo 2^32. Unlike
// std::hash it gives the same number with every library, and ratings, dates, episode counts and
// cover colours all hang on it. The unsigned char keeps bytes above 127 from being sign-extended.
uint32_t hash(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// Up to two letters: the first of each word that is not a small joining word.
std::string initials(const std::string& title) {
    // Words are compared whole and by exact case, which is why some stand here in two spellings.
    static const char* const kSmall[] = {"The", "A", "An", "of", "and", "&", "the", "in", "to", "for", "at", "a"};
    std::string out;
    size_t i = 0;
    while (i < title.size() && out.size() < 2) {
        // For the last word find returns npos, which min cuts down to the length; i then lands
        // past the end and the loop stops.
        const size_t end = std::min(title.find(' ', i), title.size());
        const std::string word = title.substr(i, end - i);
        i = end + 1;
        // "The Copper Kettle" passes over The and gives CK, while "Flat 4B" gives F4 because
        // digits count too.
        if (std::find(std::begin(kSmall), std::end(kSmall), word) != std::end(kSmall)) continue;
        // Two blanks in a row give an empty word, read here as 0 and so passed over. The cast
        // matters because isalnum is undefined for negative values.
        const unsigned char c = static_cast<unsigned char>(word.empty() ? 0 : word[0]);
        if (std::isalnum(c)) out += static_cast<char>(std::toupper(c));
    }
    // A title of nothing but joining words would leave the cover blank, so "The" falls back to T.
    if (out.empty() && !title.empty()) out = title.substr(0, 1);
    return out;
}

// A gradient cover with the title's initials; the hues follow from the title,
// so every cover differs and stays the same from run to run.
std::string cover_svg(const std::string& title, const std::string& caption, int w, int h) {
    const uint32_t x = hash(title);
    // The second hue lies 30 to 69 degrees further round the colour wheel, so the two ends of the
    // gradient always differ. With hue1 at 340 and a step of 50 the sum 390 wraps to 30.
    const int hue1 = static_cast<int>(x % 360);
    const int hue2 = (hue1 + 30 + static_cast<int>((x >> 9) % 40)) % 360;
    // Only integers are formatted into this fixed buffer. Text of unknown length is appended
    // afterwards as std::string, so a long title cannot be cut off in the middle of the markup.
    char head[1024];
    std::snprintf(head, sizeof head,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">"
                  "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
                  "<stop offset=\"0\" stop-color=\"hsl(%d,65%%,55%%)\"/><stop offset=\"1\" stop-color=\"hsl(%d,60%%,22%%)\"/>"
                  "</linearGradient></defs><rect width=\"%d\" height=\"%d\" fill=\"url(#g)\"/>"
                  "<circle cx=\"%d\" cy=\"%d\" r=\"%d\" fill=\"#fff\" fill-opacity=\"0.08\"/>"
                  "<text x=\"50%%\" y=\"%d\" text-anchor=\"middle\" font-family=\"Georgia,serif\" font-size=\"%d\" "
                  "font-weight=\"bold\" fill=\"#fff\" fill-opacity=\"0.92\">",
                  w, h, w, h, hue1, hue2, w, h, w * 3 / 4, h / 4, w / 2, h * 11 / 20, h / 4);
    // These pieces do not pass through snprintf, hence the single percent signs here and the
    // doubled ones above. On a 300 by 450 cover the caption sits at y 405 in size 21.
    return std::string(head) + xml(initials(title)) + "</text><text x=\"50%\" y=\"" + std::to_string(h - h / 10) +
           "\" text-anchor=\"middle\" font-family=\"Helvetica,Arial,sans-serif\" font-size=\"" +
           std::to_string(w / 14) + "\" fill=\"#fff\">" + xml(caption) + "</text></svg>";
}

// When an entry was added, as the provider writes it (seconds, as text):
// spread over two years from the title, so that "newest first" sorts.
std::string added(const std::string& title) { return std::to_string(1700000000 + hash(title) % 63072000); }

// Takes a count of seconds that is not negative: 2712 gives "00:45:12". Hours are not wrapped at
// 24, and even the largest int fits the buffer.
std::string duration(int secs) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
    return b;
}

struct Options {
    int port = 8790;
    // Tells a port the user asked for from the default, since main falls back to a free port for
    // the default alone.
    bool port_given = false;
    // Bytes per second. At this pace the default size of 25165824 bytes takes about 17 seconds; 0
    // switches pacing off.
    int64_t rate = 1500000;
    int64_t size = 24 * 1024 * 1024;
    bool log = false;
};

// Fills o as it goes and returns false for anything it does not know or accept, on which main
// prints the usage and exits with 1.
bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        // A value option standing last has nothing to read, so it matches no branch with has_value
        // and ends in the refusal.
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--port") && has_value) {
            o.port = std::atoi(argv[++i]);
            o.port_given = true;
        } else if (!std::strcmp(argv[i], "--rate") && has_value) {
            o.rate = std::atoll(argv[++i]);
        } else if (!std::strcmp(argv[i], "--size") && has_value) {
            o.size = std::atoll(argv[++i]);
        } else if (!std::strcmp(argv[i], "--log")) {
            o.log = true;
        } else {
            return false;
        }
    }
    // atoi yields 0 for text without a number, so "--port x" is refused here. It also keeps 0 away
    // from StandinProvider, where that would mean any free port.
    return o.port > 0 && o.port < 65536 && o.rate >= 0 && o.size > 0;
}

// Needs a provider that is already bound, because the image addresses written into the answers
// contain its port. It builds each JSON answer as text, stores the covers beside it, and leaves
// the serving to the provider.
void load_catalogue(StandinProvider& p, const Options& o) {
    const std::string img = p.base_url() + "/img/";
    // A wrong account is refused as a provider refuses it, so that the
    // settings page's provider test has something to tell.
    p.set_account("demo", "demo");

    std::string cats = "[";
    // The text starts as a lone bracket, so a size above 1 means an entry is already there and a
    // comma is due. The lists below use the same test.
    for (const Category& c : kSeriesCategories)
        cats += std::string(cats.size() > 1 ? "," : "") + "{\"category_id\":" + js(c.id) +
                ",\"category_name\":" + js(c.name) + ",\"parent_id\":0}";
    p.set_answer("get_series_categories", cats + "]");

    std::string all = "[";
    // One open list per category, at the same index as its row in kSeriesCategories; the closing
    // brackets are added once all series have been spread over them.
    std::vector<std::string> per_category(std::size(kSeriesCategories), "[");
    // Counts on across all series and is raised before use, so the first episode is 90001 and no
    // two episodes share an id.
    int episode_id = 90000;
    for (size_t i = 0; i < std::size(kSeries); ++i) {
        const Series& s = kSeries[i];
        const int series_id = 101 + static_cast<int>(i);
        const std::string cover = "series/" + std::to_string(series_id) + ".svg";
        p.set_file(cover, "image/svg+xml", cover_svg(s.name, s.name, 300, 450));
        // Gives 6.0 to 8.9. A hash that leaves 17 modulo 30 adds 1 to the 6 and leaves 7 modulo
        // 10, which makes 7.7.
        const std::string rating = std::to_string(6 + static_cast<int>(hash(s.name) % 30) / 10) + "." +
                                   std::to_string(hash(s.name) % 10);
        // Ids as strings on most entries and as a bare number on some, as real servers mix them.
        const std::string id_text = i % 4 == 1 ? std::to_string(series_id) : js(std::to_string(series_id));
        // The same text goes into the full list and the category's list, so the two answers cannot
        // disagree about a series.
        const std::string entry =
            "{\"num\":" + std::to_string(i + 1) + ",\"name\":" + js(s.name) + ",\"title\":" + js(s.name) +
            ",\"year\":" + js(std::to_string(s.year)) + ",\"stream_type\":\"series\",\"series_id\":" + id_text +
            ",\"cover\":" + js(img + cover) + ",\"plot\":" + js(s.plot) + ",\"cast\":\"\",\"director\":\"\",\"genre\":" +
            js(s.genre) + ",\"release_date\":" + js(std::to_string(s.year) + "-03-02") +
            ",\"last_modified\":" + js(added(s.name)) + ",\"rating\":" + js(rating) + ",\"episode_run_time\":\"45\"" +
            ",\"category_id\":" + js(s.category) + ",\"category_ids\":[" + s.category + "]}";
        all += (all.size() > 1 ? "," : "") + entry;
        for (size_t c = 0; c < std::size(kSeriesCategories); ++c)
            if (!std::strcmp(kSeriesCategories[c].id, s.category))
                per_category[c] += (per_category[c].size() > 1 ? "," : "") + entry;

        // seasons is an array but episodes is an object keyed by season number. Both stay open
        // through the loop and are closed when the answer is put together.
        std::string seasons = "[", episodes = "{";
        for (int season = 1; season <= s.seasons; ++season) {
            // Three to five episodes. Shifting by the season number lets the seasons of one series
            // differ in length while staying the same from run to run.
            const int count = 3 + static_cast<int>((hash(s.name) >> season) % 3);
            const std::string season_cover = "series/" + std::to_string(series_id) + "-s" + std::to_string(season) + ".svg";
            p.set_file(season_cover, "image/svg+xml", cover_svg(s.name, "Season " + std::to_string(season), 300, 450));
            seasons += std::string(season > 1 ? "," : "") + "{\"season_number\":" + std::to_string(season) +
                       ",\"name\":\"Season " + std::to_string(season) + "\",\"episode_count\":" + std::to_string(count) +
                       ",\"id\":" + std::to_string(series_id * 10 + season) + ",\"cover\":" + js(img + season_cover) + "}";
            episodes += std::string(season > 1 ? "," : "") + "\"" + std::to_string(season) + "\":[";
            for (int e = 1; e <= count; ++e) {
                ++episode_id;
                // The sum is unsigned, so it may wrap without harm before the modulus brings it
                // into the table.
                const char* name = kEpisodeTitles[(hash(s.name) + season * 5 + e) % std::size(kEpisodeTitles)];
                char code[32];
                std::snprintf(code, sizeof code, "S%02dE%02d", season, e);
                const std::string still = "ep/" + std::to_string(episode_id) + ".svg";
                p.set_file(still, "image/svg+xml", cover_svg(s.name, std::string(code) + " " + name, 480, 270));
                // From 2400 to 3299 seconds, that is 40:00 to 54:59. The code is part of the
                // hashed text, so episodes of one series get lengths of their own.
                const int secs = 2400 + static_cast<int>(hash(std::string(s.name) + code) % 900);
                episodes += std::string(e > 1 ? "," : "") + "{\"id\":" + js(std::to_string(episode_id)) +
                            ",\"episode_num\":" + std::to_string(e) + ",\"title\":" +
                            js(std::string(s.name) + " - " + code + " - " + name) +
                            ",\"container_extension\":\"mp4\",\"season\":" + std::to_string(season) +
                            ",\"added\":\"1700000000\",\"direct_source\":\"\",\"info\":{\"duration_secs\":" +
                            std::to_string(secs) + ",\"duration\":" + js(duration(secs)) + ",\"plot\":" +
                            js(std::string(name) + ": a new chapter of " + s.name + ".") +
                            ",\"movie_image\":" + js(img + still) + ",\"bitrate\":2791}}";
            }
            episodes += "]";
        }
        // The provider matches the query text from the action name onwards, so series_id has to
        // follow the action directly. An id that is not in the table gets the provider's built-in
        // series answer instead.
        p.set_answer("get_series_info&series_id=" + std::to_string(series_id),
                     "{\"seasons\":" + seasons + "],\"info\":{\"name\":" + js(s.name) + ",\"cover\":" +
                         js(img + cover) + ",\"plot\":" + js(s.plot) + ",\"genre\":" + js(s.genre) +
                         ",\"releaseDate\":" + js(std::to_string(s.year) + "-03-02") + ",\"rating\":" + js(rating) +
                         ",\"category_id\":" + js(s.category) + "},\"episodes\":" + episodes + "}}");
    }
    // This key also catches a category that has no list of its own, since the provider falls back
    // from the full key to the bare action.
    p.set_answer("get_series", all + "]");
    for (size_t c = 0; c < std::size(kSeriesCategories); ++c)
        p.set_answer(std::string("get_series&category_id=") + kSeriesCategories[c].id, per_category[c] + "]");

    cats = "[";
    for (const Category& c : kMovieCategories)
        cats += std::string(cats.size() > 1 ? "," : "") + "{\"category_id\":" + js(c.id) +
                ",\"category_name\":" + js(c.name) + ",\"parent_id\":0}";
    p.set_answer("get_vod_categories", cats + "]");

    all = "[";
    // assign both resizes the lists to the movie categories and drops the series entries still in
    // them.
    per_category.assign(std::size(kMovieCategories), "[");
    for (size_t i = 0; i < std::size(kMovies); ++i) {
        const Movie& m = kMovies[i];
        const int stream_id = 3001 + static_cast<int>(i);
        const std::string icon = "movies/" + std::to_string(stream_id) + ".svg";
        p.set_file(icon, "image/svg+xml", cover_svg(m.name, std::to_string(m.year), 300, 450));
        // The mix is the reverse of the series one: here most ids are bare numbers and every third
        // is a string.
        const std::string id_text = i % 3 == 1 ? js(std::to_string(stream_id)) : std::to_string(stream_id);
        // year and rating are numbers here but strings in the series entries, so a reader of both
        // lists has to accept either form.
        const std::string entry =
            "{\"num\":" + std::to_string(i + 1) + ",\"name\":" + js(m.name) + ",\"year\":" + std::to_string(m.year) +
            ",\"stream_type\":\"movie\",\"stream_id\":" + id_text + ",\"stream_icon\":" + js(img + icon) +
            ",\"rating\":" + std::to_string(5 + hash(m.name) % 4) + "." + std::to_string(hash(m.name) % 10) +
            ",\"added\":" + js(added(m.name)) + ",\"category_id\":" + js(m.category) + ",\"category_ids\":[" + m.category +
            "],\"container_extension\":\"mp4\",\"plot\":" + js(m.plot) + ",\"duration_secs\":" +
            std::to_string(m.minutes * 60) + ",\"duration\":" + js(duration(m.minutes * 60)) +
            ",\"custom_sid\":\"\",\"direct_source\":\"\"}";
        all += (all.size() > 1 ? "," : "") + entry;
        for (size_t c = 0; c < std::size(kMovieCategories); ++c)
            if (!std::strcmp(kMovieCategories[c].id, m.category))
                per_category[c] += (per_category[c].size() > 1 ? "," : "") + entry;
    }
    p.set_answer("get_vod_streams", all + "]");
    for (size_t c = 0; c < std::size(kMovieCategories); ++c)
        p.set_answer(std::string("get_vod_streams&category_id=") + kMovieCategories[c].id, per_category[c] + "]");

    // The account, valid for a year from the start of the demo.
    const std::string expiry = std::to_string(static_cast<long long>(std::time(nullptr)) + 365LL * 86400);
    std::string account = StandinProvider::default_account(p.port());
    // Must stay letter for letter what default_account writes. If it were not found, replace would
    // get npos as its position and throw std::out_of_range at startup.
    const std::string stock = "\"exp_date\":\"1767225600\"";
    account.replace(account.find(stock), stock.size(), "\"exp_date\":\"" + expiry + "\"");
    // The empty key is what a request without an action looks up.
    p.set_answer("", account);

    // No stream is set by id, so this one shape answers every episode and movie.
    StreamSpec stream;
    stream.size = o.size;
    stream.rate_bps = o.rate;
    // Validators, as real stream servers send, so that a resumed download is checked against them.
    stream.etag = "\"demo-" + std::to_string(o.size) + "\"";
    stream.last_modified = "Mon, 01 Dec 2025 00:00:00 GMT";
    p.set_default_stream(stream);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--port N] [--rate BYTES_PER_SEC] [--size BYTES] [--log]\n", argv[0]);
        return 1;
    }
    // Blocked before the server's threads start, so that they inherit the
    // mask and the signals reach sigwait below.
    // A SIGINT that arrives ignored (a background job of a script, such as
    // the demo's) stays ignored: Ctrl-C is then the script's to handle, and
    // the script stops its processes in its own order.
    sigset_t stop;
    // The same set is used for blocking and for sigwait, so a signal left out here keeps its usual
    // effect.
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    struct sigaction inherited {};
    // With a null new action sigaction just reports the current one. If even that fails, SIGINT is
    // left alone.
    if (sigaction(SIGINT, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The default port may be taken; an explicit one must be used or fail.
    auto provider = std::make_unique<StandinProvider>(o.port);
    // port() is 0 when the bind failed. The default constructor then lets the system choose a free
    // port, which the printed base URL reports.
    if (!provider->port() && !o.port_given) provider = std::make_unique<StandinProvider>();
    if (!provider->port()) {
        std::fprintf(stderr, "demo_provider: cannot listen on 127.0.0.1:%d\n", o.port);
        return 1;
    }
    // The server already listens by now, but its address is printed further down, so whoever waits
    // for that line finds the catalogue complete.
    load_catalogue(*provider, o);
    if (o.log) {
        // Runs on the server's threads, not on the main one, which is waiting for a signal.
        provider->on_request([](const RecordedRequest& r) {
            // Requests for images and the player API are left out, and so are those that arrive at
            // a redirected /tok/ address.
            if (r.path.rfind("/series/", 0) != 0 && r.path.rfind("/movie/", 0) != 0) return;
            std::printf("stream %s range=%s\n", r.path.c_str(), r.header("Range").c_str());
            // Output to a pipe is buffered in blocks, so without the flush a reader would see
            // these lines much later.
            std::fflush(stdout);
        });
    }
    std::printf("%s\n", provider->base_url().c_str());
    std::fflush(stdout);

    int sig = 0;
    // Takes a signal that is blocked and pending, so one that came during loading is not lost.
    // Returning from main then destroys the provider, which stops its threads.
    sigwait(&stop, &sig);
    return 0;
}
