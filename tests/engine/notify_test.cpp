// The notification ring and its file.
#include <sys/stat.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"

namespace engine_test {
namespace {

// Checks the notification ring by comparing, step by step, the entries held in memory with the
// exact bytes of notifications.json. The small builders produce text in the layout the engine
// saves, so one string can be both the input of a load and the expected result of a save. Loading
// through the helper empties the ring first, so a test that goes on from there knows its content.
// The path comes from the live configuration, which the fixture points at a temporary directory
// before the test body runs.
std::string notif_path() { return std::string(config_get().data_dir) + "/notifications.json"; }

// Type and msg go in unescaped, so pass only text that needs no escape. Key order and the lack of
// spaces match what a save writes.
std::string entry(long ts, const std::string& type, const std::string& msg) {
    return "{\"ts\":" + std::to_string(ts) + ",\"type\":\"" + type + "\",\"msg\":\"" + msg + "\"}";
}

// A file of entries with ts first..last and msg "m<ts>".
std::string file_of(long first, long last) {
    std::string text = "[";
    // The comma goes before each entry but the first. With first above last the result is "[]\n",
    // which is also what an empty ring saves.
    for (long ts = first; ts <= last; ++ts) text += (ts > first ? "," : "") + entry(ts, "done", "m" + std::to_string(ts));
    return text + "]\n";
}

// Suits only files that load without a warning, because the whole of stderr must equal the one
// line. The count in it is that of the entries held, so a file of 53 must be reported as 50.
void load(const std::string& text) {
    reset_engine();
    write_file(notif_path(), text);
    testing::internal::CaptureStderr();
    notify_load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reelcrate: loaded " + std::to_string(notifications().size()) + " notifications\n");
}

// Timestamps in ring order, oldest first.
std::vector<long> held_ts() {
    std::vector<long> out;
    for (const Notification& n : notifications()) out.push_back(static_cast<long>(n.ts));
    return out;
}

// Both ends are included, as in file_of.
std::vector<long> range(long first, long last) {
    std::vector<long> out;
    for (long ts = first; ts <= last; ++ts) out.push_back(ts);
    return out;
}

TEST_F(EngineTest, NotificationRingWrapsAndDismissesInOrder) {
    // 53 entries: the ring keeps the last 50 and its tail is not at slot 0.
    load(file_of(1, 53));
    EXPECT_EQ(held_ts(), range(4, 53));

    EXPECT_EQ(notify_dismiss(4), 1);  // the oldest
    EXPECT_EQ(held_ts(), range(5, 53));
    // No notify_save comes before this: the dismissal has to write the file itself.
    EXPECT_EQ(read_file(notif_path()), file_of(5, 53));
    EXPECT_EQ(notify_dismiss(30), 1);  // one in the middle
    EXPECT_EQ(notify_dismiss(30), 0);
    EXPECT_EQ(notify_dismiss(999), 0);
    std::vector<long> want = range(5, 53);
    // The list starts at 5, so timestamp 30 stands at index 25.
    want.erase(want.begin() + (30 - 5));
    EXPECT_EQ(held_ts(), want);

    // New entries go after the newest; the second one fills the ring again, the third overwrites the oldest.
    const long now = static_cast<long>(std::time(nullptr));
    // Two dismissals left 48 entries, so these three make 51 and timestamp 5 drops out. Of the old
    // ones 6 to 53 without 30 remain, 47 in number, which puts the new ones at 47, 48 and 49.
    notify_add("new 1", "done");
    notify_add("new 2", "error");
    notify_add("new 3", "done");
    const auto got = notifications();
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got[0].ts, 6);
    EXPECT_STREQ(got[47].msg, "new 1");
    EXPECT_STREQ(got[48].type, "error");
    EXPECT_STREQ(got[49].msg, "new 3");
    // The clock was read before the adds, so it may have moved on by a second but not back.
    EXPECT_GE(got[49].ts, now);
    const std::string saved = read_file(notif_path());
    // rfind from position 0 can match only there, so this tests the start of the text.
    EXPECT_EQ(saved.rfind("[{\"ts\":6,\"type\":\"done\",\"msg\":\"m6\"},", 0), 0u);
    EXPECT_TRUE(saved.ends_with(",\"type\":\"done\",\"msg\":\"new 3\"}]\n"));
}

TEST_F(EngineTest, NotificationsWithOneTimestampAreDismissedOldestFirst) {
    load("[" + entry(7, "done", "first") + "," + entry(7, "error", "second") + "," + entry(8, "done", "x") + "]");
    EXPECT_EQ(notify_dismiss(7), 1);
    // Of two entries with timestamp 7 the one added first went, and one call removed just one.
    EXPECT_STREQ(notifications()[0].msg, "second");
    EXPECT_EQ(notify_dismiss(7), 1);
    EXPECT_EQ(notify_dismiss(7), 0);
    EXPECT_EQ(held_ts(), std::vector<long>{8});
    EXPECT_EQ(notify_dismiss(8), 1);
    // Dismissing the last entry leaves a valid empty array, not a missing or empty file.
    EXPECT_EQ(read_file(notif_path()), "[]\n");
}

TEST_F(EngineTest, NotificationTextsSurviveSaveAndLoad) {
    // Quote and backslash must come back as they were, but the newline is dropped: "there\nnow" is
    // held and saved as "therenow".
    notify_add("say \"hi\" \\ there\nnow", "done");
    // Both texts are too long: the message is cut to 511 bytes and the kind to its first 15,
    // "a-kind-word-of-".
    notify_add(std::string(600, 'm').c_str(), "a-kind-word-of-20chr");
    std::string saved = read_file(notif_path());
    const std::string ts = std::to_string(notifications()[0].ts);
    EXPECT_EQ(saved, "[{\"ts\":" + ts + ",\"type\":\"done\",\"msg\":\"say \\\"hi\\\" \\\\ there" + "now\"}," +
                         "{\"ts\":" + std::to_string(notifications()[1].ts) +
                         ",\"type\":\"a-kind-word-of-\",\"msg\":\"" + std::string(511, 'm') + "\"}]\n");
    struct stat st;
    ASSERT_EQ(stat(notif_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it tells what the user downloads

    // However often it restarts, the log reads back the same.
    for (int round = 0; round < 3; ++round) {
        // Each round starts from the first saved text, so a difference shows up in the round that
        // made it.
        load(saved);
        const auto got = notifications();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_STREQ(got[0].msg, "say \"hi\" \\ therenow");
        EXPECT_STREQ(got[1].type, "a-kind-word-of-");
        notify_save();
        EXPECT_EQ(read_file(notif_path()), saved);
    }
}

// A kind is a text like any other: escaped when written and cut between
// characters, so that the file and the list answer stay JSON and read back.
TEST_F(EngineTest, NotificationKindIsEscapedAndCutBetweenCharacters) {
    // file_kind is the kind as spelled in the file, held is what the ring keeps after decoding and
    // cutting, and written is the saved value with its quotes.
    struct Case { const char* name; std::string file_kind; std::string held; std::string written; };
    // The limit of 15 bytes counts decoded text. Fourteen letters and an escaped quote make 15 and
    // fit, although the file spells them with 16. Thirteen letters and a two-byte character also
    // make 15, while fourteen letters and such a character would make 16, so the character is left
    // out whole.
    const std::vector<Case> cases = {
        {"cut inside an escape", R"(abcdefghijklmn\"xyz)", "abcdefghijklmn\"", R"("abcdefghijklmn\"")"},
        {"cut after an escaped backslash", R"(abcdefghijklmn\\x)", "abcdefghijklmn\\", R"("abcdefghijklmn\\")"},
        {"cut inside a character", "abcdefghijklm\xC3\xA9\xC3\xA9", "abcdefghijklm\xC3\xA9", "\"abcdefghijklm\xC3\xA9\""},
        {"a character that does not fit", "abcdefghijklmn\xC3\xA9", "abcdefghijklmn", R"("abcdefghijklmn")"},
        {"done", "done", "done", R"("done")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load("[{\"ts\":5,\"type\":\"" + c.file_kind + "\",\"msg\":\"m\"}]");
        ASSERT_EQ(notifications().size(), 1u);
        EXPECT_EQ(notifications()[0].type, c.held);
        notify_save();
        const std::string saved = read_file(notif_path());
        EXPECT_EQ(saved, "[{\"ts\":5,\"type\":" + c.written + ",\"msg\":\"m\"}]\n");
        StrBuf list;
        notify_list_json(&list);
        // With exceptions turned off, a bad text gives a discarded value, which the next line
        // reports together with the text.
        const auto answer = nlohmann::json::parse(std::string(list.data, list.len), nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << list.data;
        EXPECT_EQ(answer[0]["type"], c.held);
        // A second pass shows that a kind already cut is not cut or escaped again.
        load(saved);
        ASSERT_EQ(notifications().size(), 1u);
        EXPECT_EQ(notifications()[0].type, c.held);
    }
    reset_engine();
    // The same cut applies to kinds that come from notify_add: 14 letters and a three-byte
    // character would need 17 bytes.
    notify_add("m", "abcdefghijklmn\xE2\x80\x94");
    EXPECT_STREQ(notifications()[0].type, "abcdefghijklmn");
}

TEST_F(EngineTest, NotificationFileQuirksOnLoad) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<long> want_ts;
    };
    // A quoted number is read as a number, and one that cannot be read becomes 0 without losing
    // the entry. An element without type or msg is dropped, and keys inside a nested object do not
    // count as the element's own.
    const Case cases[] = {
        {"quoted ts", "[{\"ts\":\"42\",\"type\":\"done\",\"msg\":\"a\"}]", {42}},
        {"ts not a number", "[{\"ts\":\"soon\",\"type\":\"done\",\"msg\":\"a\"}]", {0}},
        {"element lacking a key", "[{\"ts\":1,\"msg\":\"a\"},{\"ts\":2,\"type\":\"done\"}]", {}},
        {"keys of a nested value", "[{\"x\":{\"ts\":1,\"type\":\"done\",\"msg\":\"a\"}}]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_engine();
        write_file(notif_path(), c.text);
        testing::internal::CaptureStderr();
        notify_load();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(held_ts(), c.want_ts);
        // Unlike load, this compares the message with the expected count, not with the count held.
        EXPECT_EQ(said, "reelcrate: loaded " + std::to_string(c.want_ts.size()) + " notifications\n");
    }
    reset_engine();
    ::unlink(notif_path().c_str());
    // A missing file is an ordinary start: the ring stays empty and the next save creates the
    // file.
    notify_load();
    EXPECT_TRUE(notifications().empty());
    notify_save();
    EXPECT_EQ(read_file(notif_path()), "[]\n");
}

}  // namespace
}  // namespace engine_test
