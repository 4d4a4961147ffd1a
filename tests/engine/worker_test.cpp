// The worker against the stand-in stream server: whole lives of jobs, every
// way a job can end, cancellation, the partial files, the progress callback.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <ctime>

#include "engine_fixture.h"
#include "file.h"
#include "json.h"

namespace engine_test {
namespace {

const char kDash[] = "\xE2\x80\x94";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST_F(EngineTest, EpisodeAndMovieRunFromQueuedToDone) {
    standin.set_stream("101.mkv", paced(600000, 120000));  // 5 s: still running when the history is read
    standin.set_stream("202.mp4", StreamSpec{});
    const std::string season = tv + "/Show/Season 01";
    const std::string episode = season + "/Show S01E01.mkv";
    const std::string film = mov + "/Film/Film.mp4";
    // A longer partial file from an earlier attempt must not survive in the result.
    write_file(episode + ".part", std::string(1000000, 'x'));

    queue_download(config_get(), "101.mkv", "Show S01E01.mkv", "Show/Season 01", "Show S01E01", 0, "http://img/c.jpg");
    queue_download(config_get(), "202.mp4", "Film.mp4", "Film", "Film", 1, nullptr);

    auto r = row("202.mp4");
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->status, "queued");  // waits behind the slow episode
    EXPECT_EQ(r->url, standin.base_url() + "/movie/u/p/202.mp4");
    EXPECT_STREQ(r->cover_url, "");
    EXPECT_EQ(r->is_movie, 1);
    EXPECT_EQ(row("101.mkv")->url, series_url("101.mkv"));

    EXPECT_TRUE(wait_until([] {
        const auto e = row("101.mkv");
        return e && std::strcmp(e->status, "downloading") == 0 && e->downloaded > 0 && e->total == 600000 &&
               e->speed_bps > 0;
    })) << "never saw the episode downloading with byte counts and a speed";
    EXPECT_TRUE(contains(read_file(data + "/history.json"), "\"status\":\"downloading\""));

    ASSERT_TRUE(drain());
    for (const char* id : {"101.mkv", "202.mp4"}) {
        r = row(id);
        EXPECT_STREQ(r->status, "done") << id;
        EXPECT_EQ(r->speed_bps, 0) << id;
        EXPECT_EQ(r->downloaded, r->total) << id;
    }
    EXPECT_EQ(file_size(episode), 600000);
    EXPECT_EQ(file_size(film), 4096);
    EXPECT_FALSE(file_exists(episode + ".part"));
    EXPECT_FALSE(file_exists(film + ".part"));

    const std::string history = read_file(data + "/history.json");
    EXPECT_TRUE(contains(history, "\"filename\":\"Show S01E01.mkv\",\"downloaded\":600000,\"total\":600000,"));
    EXPECT_TRUE(contains(history, "\"filename\":\"Film.mp4\",\"downloaded\":4096,\"total\":4096,"));

    // Jobs end in the order they were queued, each told once, each followed by a rescan.
    const auto notes = notifications();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_STREQ(notes[0].msg, ":white_check_mark: Downloaded: **Show S01E01**");
    EXPECT_STREQ(notes[1].msg, ":white_check_mark: Downloaded: **Film**");
    EXPECT_STREQ(notes[0].type, "done");
    const auto posts = webhook_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_TRUE(contains(posts[0].body, "\"content\":\":white_check_mark: Downloaded: **Show S01E01**\""));
    EXPECT_EQ(rescans().size(), 2u);

    EXPECT_TRUE(contains(read_file(tv + "/Show/show.json"), "{\"file\":\"Season 01/Show S01E01.mkv\",\"size\":600000}"));
    EXPECT_TRUE(contains(read_file(mov + "/show.json"), "\"title\":\"Movies\""));
}

TEST_F(EngineTest, TransferFormsThatSucceed) {
    struct Case {
        const char* name;
        StreamSpec shape;
        int64_t want_total;
    };
    StreamSpec redirected;
    redirected.redirect = true;
    StreamSpec no_length;
    no_length.size = 70000;
    no_length.send_length = false;
    StreamSpec given;
    given.body = "exact \"body\" bytes";
    const Case cases[] = {
        {"redirect", redirected, 4096},
        {"no-length", no_length, 0},
        {"given-body", given, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string(c.name) + ".mp4";
        standin.set_stream(id, c.shape);
        const std::string dest = tv + "/" + c.name + "/Season 02";
        queue_download(config_get(), id.c_str(), "f.mp4", (std::string(c.name) + "/Season 02").c_str(), c.name, 0, nullptr);
        ASSERT_TRUE(drain());
        const auto r = row(id.c_str());
        EXPECT_STREQ(r->status, "done");
        EXPECT_EQ(r->total, c.want_total);
        EXPECT_EQ(file_size(dest + "/f.mp4"), c.shape.body.empty() ? c.shape.size : static_cast<long long>(c.shape.body.size()));
        if (!c.shape.body.empty()) {
            EXPECT_EQ(read_file(dest + "/f.mp4"), c.shape.body);
        }
    }
    EXPECT_EQ(stream_requests("redirect.mp4").size(), 2u);
    EXPECT_EQ(rescans().size(), 3u);
}

TEST_F(EngineTest, FailuresRemoveThePartialFileAndAreReported) {
    struct Case {
        const char* name;
        StreamSpec shape;
        std::string stream_base;  // empty: the stand-in
        std::string bind_iface;
        std::string want_why;
        std::string want_status;  // empty: "error: " + want_why
    };
    StreamSpec empty;
    empty.size = 0;
    StreamSpec missing;
    missing.status = 404;
    StreamSpec server_error;
    server_error.status = 503;
    server_error.body = "<html>try later</html>";
    const ClosedPort closed;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
    const Case cases[] = {
        {"empty", empty, "", "", "empty file", "error: empty file (bad url?)"},
        {"missing", missing, "", "", curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR), ""},
        {"server-error", server_error, "", "", curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR), ""},
        {"refused", StreamSpec{}, refused, "", curl_easy_strerror(CURLE_COULDNT_CONNECT), ""},
        // Found missing before any transfer, by its plain name and by libcurl's "if!" form.
        {"no-such-iface", StreamSpec{}, "", "nosuchif0", "interface nosuchif0 missing (bind_iface)", ""},
        {"no-such-if", StreamSpec{}, "", "if!nosuchif1", "interface nosuchif1 missing (bind_iface)", ""},
        {"no-such-address", StreamSpec{}, "", "10.255.255.254", "address 10.255.255.254 missing (bind_iface)", ""},
    };
    const std::string base = config_get().stream_base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin.clear_requests();
        reset_engine();
        const std::string id = std::string(c.name) + ".mkv";
        standin.set_stream(id, c.shape);
        edit_config([&](Config& cfg) { copy_field(cfg.stream_base, c.stream_base.empty() ? base : c.stream_base); });
        edit_config([&](Config& cfg) { copy_field(cfg.bind_iface, c.bind_iface); });
        const std::string dest = mov + "/" + c.name;
        queue_download(config_get(), id.c_str(), "x.mkv", c.name, c.name, 1, nullptr);
        ASSERT_TRUE(drain());

        const std::string want_status = c.want_status.empty() ? "error: " + c.want_why : c.want_status;
        EXPECT_EQ(status_of(id.c_str()), want_status);
        EXPECT_FALSE(file_exists(dest + "/x.mkv"));
        EXPECT_FALSE(file_exists(dest + "/x.mkv.part"));
        // Without its interface a job never starts, and leaves no directory behind.
        EXPECT_EQ(file_exists(dest), c.bind_iface.empty());
        const std::string msg = ":x: Download failed: **" + std::string(c.name) + "** " + kDash + " " + c.want_why;
        const auto notes = notifications();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].msg, msg);
        EXPECT_STREQ(notes[0].type, "error");
        const auto posts = webhook_posts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_TRUE(contains(posts[0].body, msg));
        EXPECT_TRUE(rescans().empty());
        EXPECT_TRUE(contains(read_file(data + "/history.json"), "\"status\":\"" + want_status + "\""));
        EXPECT_EQ(row(id.c_str())->speed_bps, 0);
    }
    EXPECT_FALSE(file_exists(mov + "/show.json"));
}

// Jobs queued before a save run with the settings of their start: the
// libraries, the account and the stream base in force then. Their rows name
// the directory they wrote into, so a partial file kept there for a retry
// is known as theirs.
TEST_F(EngineTest, JobsQueuedBeforeASaveRunWithTheSettingsOfTheirStart) {
    standin.set_stream("busy.mkv", stalled(300));
    StreamSpec cut;
    cut.size = 100000;
    cut.drop_after = 5000;
    standin.set_stream("3.mkv", cut);
    queue_download(config_get(), "busy.mkv", "busy.mkv", "Busy", "Busy", 1, nullptr);
    queue_download(config_get(), "1.mkv", "Film.mkv", "Film", "Film", 1, nullptr);
    queue_download(config_get(), "2.mkv", "Show S01E01.mkv", "Show/Season 01", "Show S01E01", 0, nullptr);
    queue_download(config_get(), "3.mkv", "Cut.mkv", "Cut", "Cut", 1, nullptr);
    const std::string new_tv = dir.sub("New TV"), new_mov = dir.sub("New Movies");
    edit_config([&](Config& c) {
        copy_field(c.dl_dir_tv, new_tv);
        copy_field(c.dl_dir_mov, new_mov);
        copy_field(c.iptv_user, "u2");
    });
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("1.mkv"), "done");
    EXPECT_EQ(status_of("2.mkv"), "done");
    EXPECT_EQ(file_size(new_mov + "/Film/Film.mkv"), 4096);
    EXPECT_EQ(file_size(new_tv + "/Show/Season 01/Show S01E01.mkv"), 4096);
    EXPECT_FALSE(file_exists(mov + "/Film"));
    EXPECT_FALSE(file_exists(tv + "/Show"));
    ASSERT_EQ(stream_requests("1.mkv").size(), 1u);
    EXPECT_EQ(stream_requests("1.mkv")[0].path, "/movie/u2/p/1.mkv");
    EXPECT_TRUE(contains(read_file(new_tv + "/Show/show.json"), "Season 01/Show S01E01.mkv"));
    EXPECT_EQ(row("1.mkv")->dest_dir, new_mov + "/Film");
    EXPECT_EQ(status_of("3.mkv"), std::string("error: ") + curl_easy_strerror(CURLE_PARTIAL_FILE));
    clean_partials(PartialClean::kUnnamed);
    EXPECT_EQ(file_size(new_mov + "/Cut/Cut.mkv.part"), 5000);
}

// Every way of naming the loopback that libcurl binds to.
TEST_F(EngineTest, BoundToLoopbackTheTransferRuns) {
    int n = 0;
    for (const char* iface : {"lo", "if!lo", "127.0.0.1", "host!127.0.0.1"}) {
        SCOPED_TRACE(iface);
        edit_config([&](Config& cfg) { copy_field(cfg.bind_iface, iface); });
        const std::string id = std::to_string(++n) + ".mp4";
        queue_download(config_get(), id.c_str(), "a.mp4", id.c_str(), "A", 1, nullptr);
        ASSERT_TRUE(drain());
        EXPECT_EQ(status_of(id.c_str()), "done");
    }
}

// A download that cannot even start is told like every other failure, with
// the cause and the path, and nothing is asked of the stream server.
TEST_F(EngineTest, DownloadsThatCannotStartAreAnnouncedWithTheirPath) {
    write_file(tv + "/blocker", "a file where a directory should be");
    ASSERT_EQ(::mkdir((tv + "/Show").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tv + "/Show/e.mkv.part").c_str(), 0755), 0);  // the partial name is taken by a directory
    struct Case {
        const char* id;
        const char* rel_dir;
        std::string why;
    };
    const Case cases[] = {
        {"5.mkv", "blocker/Season 01", "can't create directory " + tv + "/blocker: Not a directory"},
        {"6.mkv", "Show", "can't create " + tv + "/Show/e.mkv.part: File exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        reset_engine();
        standin.clear_requests();
        queue_download(config_get(), c.id, "e.mkv", c.rel_dir, "E", 0, nullptr);
        ASSERT_TRUE(drain());
        EXPECT_EQ(status_of(c.id), "error: " + c.why);
        const std::string msg = ":x: Download failed: **E** " + std::string(kDash) + " " + c.why;
        const auto notes = notifications();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].msg, msg);
        ASSERT_EQ(webhook_posts().size(), 1u);
        EXPECT_TRUE(contains(webhook_posts()[0].body, msg));
        EXPECT_TRUE(stream_requests(c.id).empty());
        EXPECT_TRUE(contains(read_file(data + "/history.json"), "\"status\":\"error: " + c.why + "\""));
    }
}

TEST_F(EngineTest, NothingIsWrittenOutsideTheLibraries) {
    const std::string outside = dir.sub("outside");
    write_file(outside + "/target.mkv", "not yours");
    ::mkdir(tv.c_str(), 0755);
    ::mkdir(mov.c_str(), 0755);
    ASSERT_EQ(::symlink(outside.c_str(), (tv + "/Linked Show").c_str()), 0);
    write_file(tv + "/Show/keep", "");
    ASSERT_EQ(::symlink(outside.c_str(), (tv + "/Show/Season 02").c_str()), 0);
    write_file(mov + "/Film/keep", "");
    ASSERT_EQ(::symlink((outside + "/target.mkv").c_str(), (mov + "/Film/Film.mkv.part").c_str()), 0);
    write_file(mov + "/Other/keep", "");
    ASSERT_EQ(::symlink((outside + "/target.mkv").c_str(), (mov + "/Other/Other.mkv").c_str()), 0);
    struct Case {
        const char* id;
        std::string dest_dir;
        const char* filename;
        std::string want;
    };
    const std::string outside_status = "error: outside the library: ";
    const std::string link_status = "error: symbolic link in the way: ";
    const Case cases[] = {
        {"1.mkv", tv + "/Linked Show/Season 01", "Linked Show S01E01.mkv", link_status + tv + "/Linked Show"},
        {"2.mkv", tv + "/Show/Season 02", "Show S02E01.mkv", link_status + tv + "/Show/Season 02"},
        {"3.mkv", mov + "/Film", "Film.mkv", link_status + mov + "/Film/Film.mkv.part"},
        {"4.mkv", mov + "/Other", "Other.mkv", "error: file exists: " + mov + "/Other/Other.mkv"},
        // Directories and names from an edited history file.
        {"5.mkv", outside, "x.mkv", outside_status + outside},
        {"6.mkv", tv + "/../outside", "x.mkv", outside_status + tv + "/../outside"},
        {"7.mkv", tv + "x/Show", "x.mkv", outside_status + tv + "x/Show"},
        {"8.mkv", mov + "/Film", "../../outside/x.mkv", outside_status + mov + "/Film"},
        {"9.mkv", mov + "/Film", "..", outside_status + mov + "/Film"},
    };
    for (const Case& c : cases) put_job(c.id, series_url(c.id), c.dest_dir, c.filename);
    // A library's job whose directory below the root climbs out of it.
    auto climbing = job_for(put_row("10.mkv", "queued"), "10.mkv", series_url("10.mkv"), "", "x.mkv");
    climbing->library = kLibraryTv;
    copy_field(climbing->rel_dir, "Show/../../outside");
    queue_append(std::move(climbing));
    ASSERT_TRUE(drain());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(status_of(c.id), c.want);
        EXPECT_TRUE(stream_requests(c.id).empty());
    }
    EXPECT_EQ(status_of("10.mkv"), outside_status + tv + "/Show/../../outside");
    EXPECT_EQ(read_file(outside + "/target.mkv"), "not yours");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"target.mkv"});
    struct stat st;
    EXPECT_EQ(::lstat((mov + "/Film/Film.mkv.part").c_str(), &st), 0);  // the link is reported, not removed
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Each is told, with its status's words.
    const auto notes = notifications();
    ASSERT_EQ(notes.size(), std::size(cases) + 1);
    EXPECT_EQ(notes[0].msg,
              std::string(":x: Download failed: **1.mkv** ") + kDash + " symbolic link in the way: " + tv + "/Linked Show");
}

// The show's manifest goes into the show directory the job reached without
// following links, never where the path names by the time it is written,
// and a job written straight into a library root has no show to list.
TEST_F(EngineTest, TheShowManifestStaysInTheShowDirectoryTheJobOpened) {
    const std::string outside = dir.sub("outside");
    ::mkdir(outside.c_str(), 0755);
    standin.set_stream("race.mkv", paced(300000, 100000));
    queue_download(config_get(), "race.mkv", "Race S01E01.mkv", "Race/Season 01", "Race S01E01", 0, nullptr);
    ASSERT_TRUE(wait_until([] {
        const auto r = row("race.mkv");
        return r && std::strcmp(r->status, "downloading") == 0 && r->downloaded > 0;
    }));
    // The show moved away and a link to elsewhere put in its place mid-transfer.
    ASSERT_EQ(::rename((tv + "/Race").c_str(), (tv + "/Race.real").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tv + "/Race").c_str()), 0);
    // A row of an older history file whose directory is the library root itself.
    put_job("root.mkv", series_url("root.mkv"), tv, "Root.mkv");
    ASSERT_TRUE(drain());

    EXPECT_EQ(status_of("race.mkv"), "done");
    EXPECT_EQ(file_size(tv + "/Race.real/Season 01/Race S01E01.mkv"), 300000);
    EXPECT_TRUE(contains(read_file(tv + "/Race.real/show.json"),
                         "\"title\":\"Race\",\"updated\":"));
    EXPECT_TRUE(contains(read_file(tv + "/Race.real/show.json"),
                         "\"episodes\":[{\"file\":\"Season 01/Race S01E01.mkv\",\"size\":300000}]}"));
    EXPECT_TRUE(std::filesystem::is_empty(outside));

    EXPECT_EQ(status_of("root.mkv"), "done");
    EXPECT_EQ(file_size(tv + "/Root.mkv"), 4096);
    EXPECT_FALSE(file_exists(dir.sub("show.json")));
    EXPECT_FALSE(file_exists(tv + "/show.json"));
}

TEST_F(EngineTest, LibraryRootMayItselfBeALink) {
    const std::string disk = dir.sub("disk");
    ::mkdir(disk.c_str(), 0755);
    ASSERT_EQ(::symlink(disk.c_str(), mov.c_str()), 0);
    queue_download(config_get(), "1.mp4", "A.mp4", "A", "A", 1, nullptr);
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("1.mp4"), "done");
    EXPECT_EQ(file_size(disk + "/A/A.mp4"), 4096);
}

TEST_F(EngineTest, ClashingNamesNeverReplaceAFile) {
    // Two jobs whose names come out the same, both queued before either runs.
    StreamSpec first;
    first.body = "first";
    StreamSpec second;
    second.body = "second";
    standin.set_stream("1.mkv", first);
    standin.set_stream("2.mkv", second);
    standin.set_stream("busy.mkv", stalled(300));
    const std::string dest = mov + "/Same";
    queue_download(config_get(), "busy.mkv", "busy.mkv", "Busy", "Busy", 1, nullptr);
    EXPECT_EQ(queue_download(config_get(), "1.mkv", "Same.mkv", "Same", "Same one", 1, nullptr), Queued::kYes);
    EXPECT_EQ(queue_download(config_get(), "2.mkv", "Same.mkv", "Same", "Same two", 1, nullptr), Queued::kYes);
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("1.mkv"), "done");
    EXPECT_EQ(status_of("2.mkv"), "error: file exists: " + dest + "/Same.mkv");
    EXPECT_EQ(read_file(dest + "/Same.mkv"), "first");
    EXPECT_TRUE(stream_requests("2.mkv").empty());  // known before the transfer

    // A file that takes the name while the transfer runs is kept; the transfer's bytes go.
    standin.set_stream("3.mkv", paced(200000, 400000));
    queue_download(config_get(), "3.mkv", "Late.mkv", "Same", "Late", 1, nullptr);
    ASSERT_TRUE(wait_until([] { return row("3.mkv")->downloaded > 0; }));
    write_file(dest + "/Late.mkv", "came first");
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("3.mkv"), "error: file exists: " + dest + "/Late.mkv");
    EXPECT_EQ(read_file(dest + "/Late.mkv"), "came first");
    EXPECT_FALSE(file_exists(dest + "/Late.mkv.part"));
    const auto notes = notifications();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().msg, std::string(":x: Download failed: **Late** ") + kDash + " file exists: " + dest + "/Late.mkv");

    // An empty file of the name counts as not downloaded and is replaced.
    write_file(dest + "/Empty.mkv", "");
    queue_download(config_get(), "4.mkv", "Empty.mkv", "Same", "Empty", 1, nullptr);
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("4.mkv"), "done");
    EXPECT_EQ(file_size(dest + "/Empty.mkv"), 4096);
}

TEST_F(EngineTest, HostileStreamsAreGivenUp) {
    // A listener that no redirect may reach: libcurl would log in to it as an FTP server.
    const SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(listener.port()) + "/x.mkv";

    StreamSpec to_ftp;
    to_ftp.redirect_to = ftp;
    StreamSpec loop;
    loop.redirect_loop = true;
    StreamSpec silent;
    silent.silent = true;
    silent.size = 1000000;
    dl_set_stall_seconds(1);
    struct Case {
        const char* id;
        StreamSpec shape;
        std::string want_why;
        std::string want_status;  // empty: "error: " + want_why
        size_t want_requests;
    };
    const Case cases[] = {
        {"ftp.mkv", to_ftp, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), "", 1},
        {"loop.mkv", loop, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), "", 1 + kMaxRedirects},
        {"silent.mkv", silent, "stalled", "error: stalled", 1},
    };
    for (const Case& c : cases) {
        standin.set_stream(c.id, c.shape);
        queue_download(config_get(), c.id, (std::string(c.id) + ".mkv").c_str(), "H", c.id, 1, nullptr);
    }
    const long long start = now_ms();
    ASSERT_TRUE(drain());
    EXPECT_LT(now_ms() - start, 10000);
    const auto notes = notifications();
    ASSERT_EQ(notes.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(status_of(c.id), c.want_status.empty() ? "error: " + c.want_why : c.want_status);
        EXPECT_EQ(stream_requests(c.id).size(), c.want_requests);
        EXPECT_EQ(notes[i].msg, ":x: Download failed: **" + std::string(c.id) + "** " + kDash + " " + c.want_why);
        EXPECT_FALSE(file_exists(mov + "/H/" + c.id + ".mkv.part"));
    }
    EXPECT_LT(::accept(listener.fd(), nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);

    // A stream base of another scheme is refused the same way.
    edit_config([&](Config& cfg) { copy_field(cfg.stream_base, ftp.substr(0, ftp.rfind('/'))); });
    queue_download(config_get(), "9.mkv", "nine.mkv", "H", "Nine", 1, nullptr);
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("9.mkv"), std::string("error: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
    EXPECT_LT(::accept(listener.fd(), nullptr, nullptr), 0);
}

// The free space of the file system the libraries are on, in MiB.
int64_t free_mb(const std::string& path) {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail * st.f_frsize / (1 << 20));
}

TEST_F(EngineTest, FreeSpaceReserveStopsADownload) {
    ::mkdir(mov.c_str(), 0755);
    const int64_t have = free_mb(dir.path);
    ASSERT_GT(have, 256) << "the test needs some free space";
    StreamSpec endless;
    endless.endless = true;
    StreamSpec announced;
    announced.size = 512LL << 20;
    standin.set_stream("endless.mkv", endless);
    standin.set_stream("long.mkv", announced);
    struct Case {
        const char* id;
        int64_t reserve_mb;
        int64_t max_bytes;  // at most this much arrived before the stop
        size_t want_requests;
    };
    // The margins are what other writers to this disk may take or free meanwhile.
    const Case cases[] = {
        // Before the start: more kept back than there is.
        {"endless.mkv", have + 4096, 0, 0},
        // While running, a stream that never ends stops near the reserve.
        {"endless.mkv", have - 64, 192LL << 20, 1},
        // The announced length would eat into the reserve: stopped at the first report.
        {"long.mkv", have - 256, 16LL << 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.reserve_mb));
        reset_engine();
        standin.clear_requests();
        edit_config([&](Config& cfg) { cfg.min_free_mb = c.reserve_mb; });
        queue_download(config_get(), c.id, c.id, "Big", c.id, 1, nullptr);
        ASSERT_TRUE(drain());
        EXPECT_EQ(status_of(c.id), "error: not enough disk space");
        EXPECT_LE(row(c.id)->downloaded, c.max_bytes);
        EXPECT_EQ(stream_requests(c.id).size(), c.want_requests);
        EXPECT_FALSE(file_exists(mov + "/Big/" + c.id + ".part"));
        const auto notes = notifications();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].msg, ":x: Download failed: **" + std::string(c.id) + "** " + kDash + " not enough disk space");
    }
}

TEST_F(EngineTest, CancelWhileQueuedAndWhileRunning) {
    standin.set_stream("1.mkv", paced(4000000, 100000));
    const std::string dest = tv + "/S/Season 01";
    queue_download(config_get(), "1.mkv", "one.mkv", "S/Season 01", "One", 0, nullptr);
    ASSERT_TRUE(wait_until([] { return row("1.mkv")->downloaded > 0; }));

    queue_download(config_get(), "2.mkv", "two.mkv", "S/Season 01", "Two", 0, nullptr);
    EXPECT_EQ(cancel("2.mkv"), 1);
    EXPECT_EQ(status_of("2.mkv"), "cancelled");
    // A cancel that came after the worker took the job off the list: only the flag tells.
    put_job("3.mkv", series_url("3.mkv"), dest, "three.mkv", 1);

    // The running row is only flagged; its transfer ends it (the worker may
    // already have done so by the time the status could be read here).
    EXPECT_EQ(cancel("1.mkv"), 0);
    EXPECT_TRUE(wait_until([] { return status_of("1.mkv") == "cancelled"; }, 5000));
    ASSERT_TRUE(drain());

    EXPECT_EQ(status_of("3.mkv"), "cancelled");
    EXPECT_EQ(row("1.mkv")->speed_bps, 0);
    for (const char* f : {"one.mkv", "two.mkv", "two.mkv.part", "three.mkv", "three.mkv.part"})
        EXPECT_FALSE(file_exists(dest + "/" + f)) << f;
    // What the running one had received stays for a retry.
    EXPECT_EQ(file_size(dest + "/one.mkv.part"), row("1.mkv")->downloaded);
    EXPECT_GT(row("1.mkv")->downloaded, 0);
    EXPECT_TRUE(stream_requests("2.mkv").empty());
    EXPECT_TRUE(stream_requests("3.mkv").empty());
    EXPECT_TRUE(webhook_posts().empty());
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(rescans().empty());
    const std::string history = read_file(data + "/history.json");
    EXPECT_TRUE(contains(history, "\"id\":\"1.mkv\",\"name\":\"One\",\"status\":\"cancelled\""));
}

TEST_F(EngineTest, EachJobSettlesItsOwnRowAmongTwins) {
    // Two queued rows with one id, then their jobs: what a retry of two interrupted rows makes.
    // About 3 s: the cancel below must reach the first transfer, not the second.
    standin.set_stream("7.mkv", paced(300000, 100000));
    const std::string dest = tv + "/Twin/Season 01";
    const uint64_t first = put_row("7.mkv", "queued");
    const uint64_t second = put_row("7.mkv", "queued");
    queue_append(job_for(first, "7.mkv", series_url("7.mkv"), dest, "twin.mkv"));
    queue_append(job_for(second, "7.mkv", series_url("7.mkv"), dest, "twin2.mkv"));
    ASSERT_TRUE(wait_until([] { return rows()[0].downloaded > 0; }));
    EXPECT_STREQ(rows()[0].status, "downloading");  // the first job's own row, not the newest of the id
    EXPECT_STREQ(rows()[1].status, "queued");
    // The id means its newest live row: the queued twin is cancelled with its job; the running one goes on.
    EXPECT_EQ(cancel("7.mkv"), 1);
    ASSERT_TRUE(drain());

    const auto got = rows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].status, "done");
    EXPECT_EQ(got[0].downloaded, 300000);
    EXPECT_STREQ(got[1].status, "cancelled");
    EXPECT_EQ(got[1].downloaded, 0);
    EXPECT_EQ(file_size(dest + "/twin.mkv"), 300000);
    EXPECT_FALSE(file_exists(dest + "/twin2.mkv"));
    EXPECT_EQ(stream_requests("7.mkv").size(), 1u);
}

TEST_F(EngineTest, RetriedTwinsWithDifferentFilesEachEndTheirOwnRow) {
    // Two interrupted rows of one id whose files differ (a film queued under two
    // titles); the first one's directory is blocked by a file. Settled by id,
    // the first job's failure went to the second row and the second job's
    // "done" to the first, naming a file that was never written.
    write_file(mov + "/Blocked", "a file where a directory should be");
    for (const char* dir_name : {"Blocked", "Open"}) {
        DownloadRecord r = make_row("5.mp4", "interrupted");
        copy_field(r.url, standin.base_url() + "/movie/u/p/5.mp4");
        copy_field(r.dest_dir, mov + "/" + dir_name);
        copy_field(r.filename, std::string(dir_name) + ".mp4");
        ASSERT_NE(dl_put(r), 0u);
    }
    EXPECT_EQ(dl_requeue_interrupted([](const DownloadRecord& r) { return job_for(0, r.id, r.url, r.dest_dir, r.filename); }),
              2);
    ASSERT_TRUE(drain());
    const auto got = rows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::string(got[0].status), "error: can't create directory " + mov + "/Blocked: Not a directory");
    EXPECT_STREQ(got[1].status, "done");
    EXPECT_EQ(file_size(mov + "/Open/Open.mp4"), 4096);
}

TEST_F(EngineTest, JobWhoseRowWasClearedEndsWithoutTrace) {
    const std::string dest = mov + "/Gone";
    // The job is appended only once its row is gone, as if a clear had taken
    // the row before the worker got there; a queued job could start between.
    put_row("4.mp4", "done");  // an earlier download of the same file is not this job's row
    const uint64_t cleared = put_row("4.mp4", "cancelled");
    dl_clear(DlClear::kCancelledOrInterrupted);
    queue_append(job_for(cleared, "4.mp4", standin.base_url() + "/movie/u/p/4.mp4", dest, "Gone.mp4"));
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("4.mp4"), "done");
    EXPECT_FALSE(file_exists(dest + "/Gone.mp4"));
    EXPECT_FALSE(file_exists(dest + "/Gone.mp4.part"));
    EXPECT_TRUE(stream_requests("4.mp4").empty());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(EngineTest, SpeedCapHoldsTheTransferBackAndCancelStillActs) {
    StreamSpec shape;
    shape.size = 3000000;
    standin.set_stream("8.mp4", shape);
    edit_config([&](Config& cfg) { cfg.max_recv_speed = 1000000; });
    const long long start = now_ms();
    queue_download(config_get(), "8.mp4", "c.mp4", "C", "C", 1, nullptr);
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("8.mp4"), "done");
    EXPECT_EQ(read_file(mov + "/C/c.mp4").size(), 3000000u);
    // The worker paces every byte from the first one, so the file needs about
    // three seconds at the cap, while uncapped the loopback takes milliseconds.
    EXPECT_GE(now_ms() - start, 1000);

    // A transfer the pacer holds back (the server would send it all at
    // once) still stops at a cancel: it would need minutes to end by itself.
    shape.size = 50000000;
    standin.set_stream("9.mp4", shape);
    edit_config([](Config& cfg) { cfg.max_recv_speed = 200000; });
    queue_download(config_get(), "9.mp4", "d.mp4", "D", "D", 1, nullptr);
    ASSERT_TRUE(wait_until([] { return row("9.mp4") && row("9.mp4")->downloaded > 0; }));
    EXPECT_EQ(cancel("9.mp4"), 0);
    EXPECT_TRUE(wait_until([] { return status_of("9.mp4") == "cancelled"; }, 5000));
    ASSERT_TRUE(drain());
    // What arrived stays for a retry to resume.
    EXPECT_GT(file_size(mov + "/D/d.mp4.part"), 0);
}

TEST_F(EngineTest, CleanPartialsWalksBothTreesWithoutFollowingLinks) {
    const std::string outside = dir.sub("outside");
    write_file(outside + "/kept.part", "x");
    write_file(tv + "/top.part", "x");
    write_file(tv + "/Show/Season 01/deep.mkv.part", "x");
    write_file(tv + "/Show/Season 01/deep.mkv", "x");
    write_file(tv + "/Show/name.part.txt", "x");
    write_file(tv + "/full.part/inner.mkv", "x");
    ::mkdir((tv + "/empty.part").c_str(), 0755);
    write_file(tv + "/emptied.part/inner.part", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (tv + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/kept.part").c_str(), (tv + "/link.part").c_str()), 0);
    // No movie directory at all.
    clean_partials(PartialClean::kAll);

    struct Case {
        const char* path;
        bool exists;
    };
    for (const Case& c : {Case{"top.part", false}, Case{"Show/Season 01/deep.mkv.part", false},
                          Case{"Show/Season 01/deep.mkv", true}, Case{"Show/name.part.txt", true},
                          Case{"full.part/inner.mkv", true}, Case{"empty.part", false},
                          Case{"emptied.part", false}, Case{"link.part", false}, Case{"link", true}}) {
        struct stat st;
        EXPECT_EQ(::lstat((tv + "/" + c.path).c_str(), &st) == 0, c.exists) << c.path;
    }
    EXPECT_TRUE(file_exists(outside + "/kept.part"));
}

TEST_F(EngineTest, CleanPartialsSparesTheRunningTransfer) {
    standin.set_stream("6.mkv", paced(300000, 75000));  // 4 s: still running at the clean
    const std::string dest = tv + "/Run/Season 01";
    write_file(tv + "/Run/Season 01/old.mkv.part", "left over");
    queue_download(config_get(), "6.mkv", "run.mkv", "Run/Season 01", "Run", 0, nullptr);
    ASSERT_TRUE(wait_until([] { return row("6.mkv")->downloaded > 0; }));
    clean_partials(PartialClean::kAll);
    EXPECT_TRUE(file_exists(dest + "/run.mkv.part"));
    EXPECT_FALSE(file_exists(dest + "/old.mkv.part"));
    ASSERT_TRUE(drain());
    EXPECT_EQ(status_of("6.mkv"), "done");
    EXPECT_EQ(file_size(dest + "/run.mkv"), 300000);
}

// Runs f until it ran within one wall-clock second, so that "now" is known.
template <class F>
int64_t within_one_second(F f) {
    for (;;) {
        const int64_t now = std::time(nullptr);
        f(now);
        if (std::time(nullptr) == now) return now;
    }
}

TEST_F(EngineTest, ProgressCallbackSamplesSpeedOncePerSecond) {
    struct Case {
        const char* name;
        bool sampled;         // false: last_tick 0, no sample yet
        int64_t tick_offset;  // last_tick relative to now
        int64_t last_bytes, dlnow;
        float want_speed;  // 7 = unchanged
        bool restarts;     // sample moves to (now, dlnow)
    };
    const Case cases[] = {
        {"first report starts the sample", false, 0, 0, 5000, 7, true},
        {"same second", true, 0, 1000, 5000, 7, false},
        {"four seconds later", true, -4, 1000, 9000, 2000, true},
        {"clock stepped back", true, 100, 1000, 9000, 7, true},
        {"fewer bytes than before", true, -2, 9000, 1000, 7, true},
    };
    const char id[] = "p.mkv";
    TransferWatch watch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        DownloadRecord after{};
        const int64_t now = within_one_second([&](int64_t now) {
            DownloadRecord r = make_row(id, "downloading");
            r.last_tick = c.sampled ? now + c.tick_offset : 0;
            r.last_bytes = c.last_bytes;
            r.speed_bps = 7;
            dl_reset();
            watch = TransferWatch{};
            watch.row = dl_put(r);
            result = xprogress(&watch, 10000, c.dlnow, 0, 0);
            after = *row(id);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(after.downloaded, c.dlnow);
        EXPECT_EQ(after.total, 10000);
        EXPECT_FLOAT_EQ(after.speed_bps, c.want_speed);
        if (c.restarts) {
            EXPECT_EQ(after.last_tick, now);
            EXPECT_EQ(after.last_bytes, c.dlnow);
        } else {
            EXPECT_EQ(after.last_bytes, c.last_bytes);
        }
    }

    dl_cancel(id);
    EXPECT_EQ(xprogress(&watch, 0, 0, 0, 0), 1);
    EXPECT_EQ(watch.stop, WatchStop::kRow);
    dl_reset();
    put_row(id, "downloading");
    // With the job's own row gone the transfer is stopped, whatever other row has its id.
    watch.stop = WatchStop::kNone;
    EXPECT_EQ(xprogress(&watch, 0, 0, 0, 0), 1);
    EXPECT_EQ(watch.stop, WatchStop::kRow);
}

}  // namespace
}  // namespace engine_test
