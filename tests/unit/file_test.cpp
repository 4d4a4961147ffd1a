/*
 * Checks reading whole files and replacing them in one step. AtomicFile collects its output in a
 * temporary file beside the target; commit() renames it into place, and an object destroyed
 * without a commit removes it. The tests therefore look at the target's contents and mode and also
 * list the directory, to see that no temporary file stays behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file.h"
#include "harness.h"

namespace {

// Sorted because directory_iterator gives no fixed order. Hidden names are listed as well, so a
// temporary file cannot go unnoticed.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A missing file gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileReadAll, ReadsRegularFilesWhole) {
    TempDir dir;
    // The length is given because the text has a null byte inside, where a plain literal would
    // end.
    const std::string bytes("a\0b\nend", 7);
    write_file(dir.sub("data"), bytes);
    write_file(dir.sub("empty"), "");
    std::filesystem::create_directory(dir.sub("sub"));

    struct Case { std::string path; bool ok; std::string want; };
    for (const Case& c : {Case{dir.sub("data"), true, bytes}, Case{dir.sub("empty"), true, ""},
                          Case{dir.sub("missing"), false, "kept"}, Case{dir.sub("sub"), false, "kept"}}) {
        // Tells failure from emptiness: an empty file succeeds and clears out, while a missing
        // file or a directory fails and leaves "kept" alone.
        std::string out = "kept";
        EXPECT_EQ(file_read_all(c.path.c_str(), out), c.ok) << c.path;
        EXPECT_EQ(out, c.want) << c.path;
    }
}

TEST(AtomicFile, CommitReplacesTheTargetWithTheGivenMode) {
    TempDir dir;
    const std::string target = dir.sub("state.json");
    // Longer than "new", so writing over it in place would leave a visible remainder.
    write_file(target, "old contents that are longer");
    for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
        AtomicFile out(target.c_str(), mode);
        ASSERT_NE(out.get(), nullptr);
        std::fputs("new", out.get());
        EXPECT_EQ(read_file(target), "old contents that are longer") << "replaced before commit";
        // Nothing was flushed by hand, so commit() has to bring the buffered text to disk itself.
        ASSERT_TRUE(out.commit());
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(mode_of(target), mode);
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"state.json"});
        // Resets the target for the next mode. out is still alive here, and its destructor must
        // leave the committed file alone.
        write_file(target, "old contents that are longer");
    }
}

TEST(AtomicFile, WithoutCommitNothingChangesAndNothingIsLeft) {
    TempDir dir;
    const std::string target = dir.sub("history.json");
    write_file(target, "[]");
    {
        AtomicFile out(target.c_str(), 0644);
        ASSERT_NE(out.get(), nullptr);
        std::fputs("half written", out.get());
        // Makes sure that the abandoned temporary file really holds data.
        std::fflush(out.get());
        EXPECT_EQ(entries(dir.path).size(), 2u) << "temporary file beside the target";
    }
    EXPECT_EQ(read_file(target), "[]");
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"history.json"});

    {
        // The path string is gone after this statement, so the object cannot rely on the pointer
        // when it commits.
        AtomicFile fresh(dir.sub("new.json").c_str(), 0600);
        ASSERT_NE(fresh.get(), nullptr);
        std::fputs("{}", fresh.get());
        ASSERT_TRUE(fresh.commit());
        EXPECT_FALSE(fresh.commit()) << "a second commit has nothing to write";
    }
    EXPECT_EQ(read_file(dir.sub("new.json")), "{}");
}

TEST(AtomicFile, MissingDirectoryFailsCleanly) {
    TempDir dir;
    AtomicFile out(dir.sub("no/such/dir/state.json").c_str(), 0600);
    // Callers have to check get() before writing; commit() may still be called and just reports
    // false.
    EXPECT_EQ(out.get(), nullptr);
    EXPECT_FALSE(out.commit());
}

TEST(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    // A non-empty directory where the file should go: rename cannot replace it.
    std::filesystem::create_directories(dir.sub("target/inside"));
    {
        AtomicFile out(dir.sub("target").c_str(), 0600);
        ASSERT_NE(out.get(), nullptr);
        std::fputs("x", out.get());
        EXPECT_FALSE(out.commit());
    }
    // Checked after the block, when the destructor has run as well.
    EXPECT_TRUE(std::filesystem::is_directory(dir.sub("target")));
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"target"});
}

// The descriptor form writes into the directory it was given, also once a
// link has taken that directory's name, and leaves no temporary behind.
TEST(AtomicFile, ThroughADescriptorALinkInTheDirectorysPlaceRedirectsNothing) {
    TempDir dir;
    std::filesystem::create_directories(dir.sub("show"));
    std::filesystem::create_directories(dir.sub("elsewhere"));
    // The descriptor stays with the directory itself, so after the rename it refers to moved,
    // while the name show leads to elsewhere.
    Fd show(open(dir.sub("show").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(show.get(), 0);
    ASSERT_EQ(::rename(dir.sub("show").c_str(), dir.sub("moved").c_str()), 0);
    ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), dir.sub("show").c_str()), 0);
    {
        // The name is taken relative to the descriptor, for the temporary file and the rename
        // alike.
        AtomicFile out(show.get(), "show.json", 0644);
        ASSERT_NE(out.get(), nullptr);
        std::fputs("{}", out.get());
        ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(read_file(dir.sub("moved/show.json")), "{}");
    EXPECT_EQ(mode_of(dir.sub("moved/show.json")), mode_t{0644});
    EXPECT_EQ(entries(dir.sub("moved")), std::vector<std::string>{"show.json"});
    EXPECT_TRUE(entries(dir.sub("elsewhere")).empty());
}

}  // namespace
