#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "buf.h"
#include "config.h"
#include "file.h"
#include "harness.h"
#include "jellyfin.h"
#include "standin.h"

namespace {

// libcurl counts repeated initialisations, so the same line in another test source linked into the
// program does no harm.
[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

TEST(JellyfinScan, EmptyPostToExactlyTheUrl) {
    StandinProvider provider;
    edit_config([&](Config& cfg) { copy_field(cfg.jellyfin_url, provider.jellyfin_url()); });
    provider.set_webhook_reply(200, "rescan queued");
    // The server's reply is expected on standard output, so the capture has to start before the
    // call.
    testing::internal::CaptureStdout();
    trigger_jellyfin_scan(config_get());
    const std::string out = testing::internal::GetCapturedStdout();

    const auto reqs = provider.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/Library/Refresh");
    EXPECT_EQ(reqs[0].query, "api_key=standin");
    EXPECT_EQ(reqs[0].body, "");
    // The count makes sure that the header came exactly once, and that the find on the next line
    // has something to dereference.
    ASSERT_EQ(reqs[0].headers.count("Content-Length"), 1u);
    EXPECT_EQ(reqs[0].headers.find("Content-Length")->second, "0");
    EXPECT_NE(out.find("rescan queued"), std::string::npos);

    edit_config([&](Config& cfg) { copy_field(cfg.jellyfin_url, ""); });
    // Without this the request of the first half would still be listed, and the check that an
    // empty URL sends nothing would fail.
    provider.clear_requests();
    trigger_jellyfin_scan(config_get());
    EXPECT_TRUE(provider.requests().empty());
}

// The constructor lets a table row name just a path. A trailing slash makes a directory, a link_to
// makes a link, and anything else becomes a file of size bytes.
struct Entry {
    Entry(std::string p, size_t s = 0, std::string l = {}) : path(std::move(p)), size(s), link_to(std::move(l)) {}
    std::string path;     // relative to the fixture root; ends in "/" for a directory
    size_t size;
    std::string link_to;  // when set: a symbolic link to this (relative to the root)
};

// Writes the manifest of the directory show as the worker does: through a
// descriptor of it, titled with its name.
void write_manifest(const std::string& show) {
    // O_DIRECTORY makes the open fail on anything but a directory. If it fails, the invalid
    // descriptor is passed on as it is, which NothingWrittenWhenTheShowCannotBeListed depends on.
    Fd dir(open(show.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    update_show_manifest(dir.get(), std::filesystem::path(show).filename().c_str());
}

struct ManifestCase {
    const char* name;
    std::vector<Entry> tree;
    std::string manifest;  // where show.json must appear, relative to the root
    std::string title;     // escaped as in the file
    // The expected elements in their order in the file; their number is also the expected count.
    std::vector<std::string> items;
};

// Puts the name in unescaped, so a caller with quotes or backslashes in a name passes it already
// escaped.
std::string item(const std::string& file, long long size) {
    return "{\"file\":\"" + file + "\",\"size\":" + std::to_string(size) + "}";
}

// Files directly inside a season directory are listed, unfinished .part files too. Hidden files,
// subdirectories, other folders such as Specials, and a plain file called "Season 9" are left out.
// A link to a file counts with its target's size, 11 here, while a dangling link or a linked
// season is skipped. The old 4000-byte show.json must be replaced whole, with no tail left behind.
TEST(ShowManifest, ListsSeasonFilesSortedAndNothingElse) {
    const ManifestCase cases[] = {
        {"seasons out of order, with things that are not episodes",
         {{"TV/Show/Season 02/Show S02E01.mkv", 7},
          {"TV/Show/Season 01/Show S01E02.mp4", 3},
          {"TV/Show/Season 01/Show S01E01.mp4", 5},
          {"TV/Show/Season 01/Show S01E03.mp4.part", 2},
          {"TV/Show/Season 01/.Show S01E04.mp4", 9},
          {"TV/Show/Season 01/extras/making-of.mp4", 9},
          {"TV/Show/Season 01/linked.mp4", 0, "outside.bin"},
          {"TV/Show/Season 01/dangling.mp4", 0, "missing.bin"},
          // A season linked out of the library: its listing must not land in it.
          {"TV/Show/Season 03", 0, "elsewhere"},
          {"elsewhere/secret.mkv", 8},
          {"TV/Show/Specials/Show S00E01.mp4", 9},
          {"TV/Show/Season 9", 9},
          {"TV/Show/poster.jpg", 9},
          {"TV/Show/show.json", 4000},
          {"outside.bin", 11}},
         "TV/Show/show.json", "Show",
         {item("Season 01/Show S01E01.mp4", 5), item("Season 01/Show S01E02.mp4", 3),
          item("Season 01/Show S01E03.mp4.part", 2), item("Season 01/linked.mp4", 11),
          item("Season 02/Show S02E01.mkv", 7)}},
        {"only an empty season and a non-season directory", {{"TV/Lone/Extras/a.mp4", 1}, {"TV/Lone/Season 01/", 0}},
         "TV/Lone/show.json", "Lone", {}},
        {"a movie writes into the library root", {{"Movies/The Quiet Orchard/The Quiet Orchard.mp4", 6}},
         "Movies/show.json", "Movies", {}},
        {"quotes and backslashes", {{"TV/The \"Best\" Show/Season 01/A \"quoted\" \\ name.mp4", 4}},
         "TV/The \"Best\" Show/show.json", "The \\\"Best\\\" Show",
         {item("Season 01/A \\\"quoted\\\" \\\\ name.mp4", 4)}},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        for (const Entry& e : c.tree) {
            const std::string p = root.sub(e.path);
            if (e.path.back() == '/') {
                std::filesystem::create_directories(p);
            } else if (!e.link_to.empty()) {
                // symlink does not create parent directories. The target may be missing at this
                // point, since a link stores just a path; "elsewhere" is filled by a later entry.
                std::filesystem::create_directories(std::filesystem::path(p).parent_path());
                ASSERT_EQ(symlink(root.sub(e.link_to).c_str(), p.c_str()), 0);
            } else {
                write_file(p, std::string(e.size, 'x'));
            }
        }
        // The two clock readings enclose the call, so the stamp in the manifest can be checked
        // without knowing it exactly.
        const long long before = std::time(nullptr);
        write_manifest(std::filesystem::path(root.sub(c.manifest)).parent_path());
        const long long after = std::time(nullptr);

        const std::string got = read_file(root.sub(c.manifest));
        const auto j = nlohmann::json::parse(got);
        const long long updated = j.at("updated");
        EXPECT_GE(updated, before);
        EXPECT_LE(updated, after);
        // Uses the stamp just read, so the rest of the file can be compared byte for byte.
        std::string want = "{\"title\":\"" + c.title + "\",\"updated\":" + std::to_string(updated) +
                           ",\"count\":" + std::to_string(c.items.size()) + ",\"episodes\":[";
        for (size_t i = 0; i < c.items.size(); ++i) want += (i ? "," : "") + c.items[i];
        want += "]}";
        EXPECT_EQ(got, want);

        // Written through a temporary file that must not stay behind.
        for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(root.sub(c.manifest)).parent_path()))
            EXPECT_EQ(f.path().string().find(".tmp"), std::string::npos) << f.path();
    }
}

// Entries are reached from the show's descriptor, never through a joined
// path, so names whose paths would overrun any path buffer are listed whole,
// not cut to some other entry's name or dropped.
TEST(ShowManifest, EntriesWithLongPathsAreListedWhole) {
    TempDir root;
    const size_t outer = 150;
    // Fills up whatever length the temporary root has, so that show is 400 bytes. With a root of
    // 20 bytes, inner is 400 - (20 + 4 + 150 + 1 + 5) = 220.
    const size_t inner = 400 - (root.path.size() + 4 + outer + 1 + 5);
    // 255 bytes is the usual limit for one name. The check also catches a root too long for the
    // sum, since the unsigned subtraction would then wrap to a huge number.
    ASSERT_LE(inner, 255u);
    const std::string show = root.path + "/TV/" + std::string(outer, 'o') + "/" + std::string(inner, 'i') + "/Long";
    ASSERT_EQ(show.size(), 400u);
    const std::string season = "Season " + std::string(238 - 7, 's');  // season path of 639 bytes
    // One byte longer than season and otherwise the same, so a path cut at 639 bytes would name
    // the other directory.
    const std::string longer = season + "t";                             // 640
    const std::string file = std::string(127 - 4, 'f') + ".mp4";         // file path of 767 bytes
    write_file(show + "/" + season + "/" + file, "xyz");
    write_file(show + "/" + season + "/g" + file, "x");
    write_file(show + "/" + longer + "/a.mp4", "xy");

    write_manifest(show);
    const std::string got = read_file(show + "/show.json");
    // Compares from the count on, because the title and the time stand before it.
    const size_t head_end = got.find(",\"count\"");
    ASSERT_NE(head_end, std::string::npos) << got;
    EXPECT_EQ(got.substr(head_end), ",\"count\":3,\"episodes\":[" + item(season + "/" + file, 3) + "," +
                                        item(season + "/g" + file, 1) + "," + item(longer + "/a.mp4", 2) + "]}");
}

// The directory does not exist, so the open fails. No manifest may appear in its place or one
// level up.
TEST(ShowManifest, NothingWrittenWhenTheShowCannotBeListed) {
    TempDir root;
    write_manifest(root.sub("TV/Gone"));
    EXPECT_FALSE(file_exists(root.sub("TV/Gone/show.json")));
    EXPECT_FALSE(file_exists(root.sub("TV/show.json")));
}

}  // namespace

