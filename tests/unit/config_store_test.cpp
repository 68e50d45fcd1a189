// The configuration in the shared store: broken stores, and the merge of two instances' saves.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <random>

#include "config/config_store.h"
#include "config/kv_store.h"
#include "core/log.h"
#include "support/test_env.h"

using namespace varneth;
namespace fs = std::filesystem;

namespace {

// A search whose id is the first letter of `name`; "a" and "a2" are two versions of one search.
SavedSearch search(const std::string& name) {
    Uuid id;
    // The merge tells searches apart by id, so the names within one configuration must begin with
    // different letters. "a1" and "a2" share an id and count as two edits of the same search.
    id.bytes[0] = static_cast<uint8_t>(name[0]);
    id.bytes[6] = 0x40;
    // The name is also part of the query, so it must be valid in a regular expression. Tests find
    // a search's query in the written text by it, as in query:"x Second", and break it there.
    return SavedSearch{id, name, *Regex::compile("x " + name), Color32{1, 2, 3, 255}, U'\u23FA', false};
}

// The default theme and the missing context stand for "not changed" in the merge cases, whose base
// configurations use them.
AppConfig config_of(const std::vector<std::string>& names, VarnethTheme theme = VarnethTheme::Light,
                    std::optional<std::string> context = std::nullopt) {
    AppConfig c;
    for (const auto& n : names)
        c.saved_searches.push_back(search(n));
    c.theme = theme;
    c.context = std::move(context);
    return c;
}

// Keeps the order of the searches, so comparisons with the result check the order as well.
std::vector<std::string> names_of(const AppConfig& c) {
    std::vector<std::string> out;
    for (const auto& s : c.saved_searches)
        out.push_back(s.name);
    return out;
}

std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    // A directory is read in no particular order; sorting makes two listings comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// Replaces the first occurrence only. Text that isn't found is returned unchanged, so the pattern
// has to be spelled exactly as write_config writes it, or the case breaks nothing.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto pos = text.find(from);
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// A store as a user's program leaves it: three searches, the Mocha theme, a window.
std::string good_store(const std::string& config_text = write_config(config_of({"First", "Second", "Third"},
                                                                               VarnethTheme::Mocha))) {
    return KvStore::serialize({{"config", config_text}, {"window", "10,20,1600,800"}});
}

// The searches of a program that starts without a readable configuration.
const std::vector<std::string> DEFAULTS = {"Errors", "Warnings"};

// ---------------------------------------------------------------- broken stores

struct BrokenCase {
    // Also the last part of the test's name, so only letters, digits and underscores may be used.
    const char* name;
    // Puts the broken thing at the path of the store, before the store is opened.
    std::function<void(const fs::path&)> make;
    std::vector<std::string> loaded;  // the searches the program starts with
    bool backup;                      // the old file is kept beside the store
    const char* notice;               // part of the one notice for the user; nullptr: none
    bool saved;                       // the next save writes the store
};
// Makes GoogleTest show the case by its name instead of dumping the bytes of the struct.
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenStore : public ::testing::TestWithParam<BrokenCase> {};

// Plays one run of the program on a broken store: open, load, collect the notices, save, then open
// again as the next start would. The file's bytes are noted first, so that the backup can be
// compared with them at the end.
TEST_P(BrokenStore, StartsAsWellAsItCanKeepsTheOldFileAndTellsOnce) {
    const auto& c = GetParam();
    test::TempDir dir;
    const fs::path path = dir.path() / "app_state.kv";
    c.make(path);
    // In the "directory" case there are no bytes to note, and no backup is expected either.
    const std::string original = fs::is_regular_file(path) ? test::read_file(path) : "";

    log::LoggerOptions o;
    // A directory of its own keeps the log away from the backups, which are looked for directly
    // beside the store.
    o.dir = dir.path() / "logs";
    o.ansi = false;
    auto logger = log::Logger::open(o);
    ASSERT_TRUE(logger.has_value());
    // In an optional so that the test can uninstall the logger before it reads the log file, and
    // not just at the end of the scope.
    std::optional<log::Guard> guard(log::install(*logger));

    KvStore store = KvStore::open(path);
    const AppConfig config = load_config(&store);
    EXPECT_EQ(names_of(config), c.loaded);
    const auto notices = store.take_notices();
    const auto backups = files_starting(dir.path(), "app_state.kv.broken-");
    // An ASSERT, because backups[0] is used below wherever a backup is expected.
    ASSERT_EQ(backups.size(), c.backup ? 1u : 0u);
    if (c.backup) {
        EXPECT_EQ(test::read_file(dir.path() / backups[0]), original);
    }
    if (c.notice) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
        if (c.backup) {
            // The notice must name the backup file itself, so that the user can find it.
            EXPECT_NE(notices[0].find(backups[0]), std::string::npos) << notices[0];
        }
    } else {
        EXPECT_EQ(notices, std::vector<std::string>{});
    }
    // Taking the notices empties the list, so the shell can ask again without repeating a message.
    EXPECT_TRUE(store.take_notices().empty()) << "told once";

    // The shell's next save.
    store_config(config, store);
    // Differs from the value in good_store, so there is something to write even if the
    // configuration is the one just loaded. A save without changes would prove nothing here.
    store.set("window", "5,5,640,480");
    EXPECT_EQ(!store.saving_disabled(), c.saved);
    // Kept and judged further down, because whether it should succeed depends on the case.
    const auto flushed = store.flush();
    EXPECT_EQ(store.take_notices(), std::vector<std::string>{}) << "the save tells nothing new";
    guard.reset();
    const std::string log_text =
        test::read_file(o.dir / log::log_file_name(std::chrono::system_clock::now()));
    if (c.notice) {
        EXPECT_NE(log_text.find(" ERROR "), std::string::npos) << log_text;
    }
    // The log names the backup too, so it can still be found after the notice is gone.
    if (c.backup) {
        EXPECT_NE(log_text.find(backups[0]), std::string::npos) << log_text;
    }
    if (c.saved) {
        ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
        // The saved file must be a sound store again: a fresh start finds the same searches and
        // has nothing to report.
        KvStore again = KvStore::open(path);
        EXPECT_EQ(names_of(load_config(&again)), c.loaded);
        EXPECT_EQ(again.take_notices(), std::vector<std::string>{});
    } else {
        EXPECT_FALSE(flushed.has_value());
        EXPECT_TRUE(fs::is_directory(path));
        // The failed save must not leave files of its own inside the directory either.
        EXPECT_TRUE(fs::is_empty(path));
    }
    // The backup is never touched by the save.
    EXPECT_EQ(files_starting(dir.path(), "app_state.kv.broken-"), backups);
    if (c.backup) {
        EXPECT_EQ(test::read_file(dir.path() / backups[0]), original);
    }
}

// An empty file has nothing worth a backup, yet the user is told. Windows line ends are no damage
// at all: everything loads, without backup or notice. The directory is the one case where saving
// stays off, since no file can take its place.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenStore,
    ::testing::Values(
        BrokenCase{"truncated",
                   [](const fs::path& p) {
                       // Half of the bytes, so the store ends in the middle of its content.
                       const std::string s = good_store();
                       test::write_file(p, s.substr(0, s.size() / 2));
                   },
                   DEFAULTS, true, "could not be read", true},
        BrokenCase{"random_bytes",
                   [](const fs::path& p) {
                       // The fixed seed gives the same bytes in every run, so a failure can be
                       // repeated.
                       std::mt19937 rng(7);
                       std::string s(512, '\0');
                       for (char& ch : s)
                           ch = static_cast<char>(rng());
                       test::write_file(p, s);
                   },
                   DEFAULTS, true, "could not be read", true},
        BrokenCase{"crlf_line_ends",
                   [](const fs::path& p) {
                       std::string s = good_store();
                       // After the insertion the newline sits one place further on, so the search
                       // resumes two places on. With "a\nb" the newline is at 1, moves to 2, and
                       // the search goes on at 3; a smaller step would find the same newline for
                       // ever.
                       for (size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 2)
                           s.insert(at, "\r");
                       test::write_file(p, s);
                   },
                   {"First", "Second", "Third"},
                   false,
                   nullptr,
                   true},
        BrokenCase{"one_bad_query",
                   [](const fs::path& p) {
                       const std::string text =
                           write_config(config_of({"First", "Second", "Third"}, VarnethTheme::Mocha));
                       // An open parenthesis alone is no valid expression. Just that search is
                       // lost, but the next save would drop it for good, so the old file is kept
                       // and the notice names the search.
                       test::write_file(p, good_store(replace(text, "query:\"x Second\"", "query:\"(\"")));
                   },
                   {"First", "Third"},
                   true,
                   "\"Second\"",
                   true},
        BrokenCase{"unreadable_configuration",
                   [](const fs::path& p) {
                       // The store itself reads well here; it is the configuration inside that
                       // lacks its theme. That costs the whole configuration, so "First" is gone
                       // and the defaults come in.
                       const std::string text = write_config(config_of({"First"}, VarnethTheme::Mocha));
                       test::write_file(p, good_store(replace(text, ",theme:Mocha", "")));
                   },
                   DEFAULTS, true, "configuration could not be read", true},
        BrokenCase{"directory", [](const fs::path& p) { fs::create_directory(p); }, DEFAULTS, false,
                   "is a directory", false},
        BrokenCase{"empty_file", [](const fs::path& p) { test::write_file(p, ""); }, DEFAULTS, false,
                   "were empty", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrokenStoreFile, UnreadableFileIsKeptAndSavedOverOnlyAfterThat) {
    // Root reads any file, so the program runs as nobody here (in a child process) when the test
    // runs as root.
    test::TempDir dir;
    const fs::path path = dir.path() / "app_state.kv";
    const std::string original = good_store();
    test::write_file(path, original);
    // Taken away after the writing, so the file is there with good content but can't be opened.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    constexpr uid_t NOBODY = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        // The directory has to change hands as well: putting a backup beside the store and
        // replacing the store both need write access to the directory, not just to the file.
        ASSERT_EQ(::chown(dir.path().c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    }
    // Dropping root can't be undone, so it happens in a child. A failed EXPECT there would be lost
    // to the parent, so the child reports by exit code, and _exit keeps it from running the
    // destructors and exit handlers it shares with the parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (root && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(10);
        KvStore store = KvStore::open(path);
        const AppConfig config = load_config(&store);
        if (names_of(config) != DEFAULTS) ::_exit(11);
        const auto notices = store.take_notices();
        // The reason from the system must reach the user, not just a general remark that the file
        // could not be read.
        if (notices.size() != 1 || notices[0].find("Permission denied") == std::string::npos) ::_exit(12);
        const auto backups = files_starting(dir.path(), "app_state.kv.broken-");
        if (backups.size() != 1 || notices[0].find(backups[0]) == std::string::npos) ::_exit(13);
        store_config(config, store);
        if (!store.flush()) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10 no privileges to drop, 11 not the defaults, 12 no notice, "
                                         "13 no backup named, 14 the save failed";
    const auto backups = files_starting(dir.path(), "app_state.kv.broken-");
    ASSERT_EQ(backups.size(), 1u);
    // The content was good and merely out of reach, so the backup must hold it unchanged.
    EXPECT_EQ(test::read_file(dir.path() / backups[0]), original);
    // The defaults now stand in the store's own place, in a file that can be read again.
    KvStore saved = KvStore::open(path);
    EXPECT_EQ(names_of(load_config(&saved)), DEFAULTS);
}

TEST(BrokenStoreFile, EveryStartKeepsItsOwnBackup) {
    test::TempDir dir;
    const fs::path path = dir.path() / "app_state.kv";
    test::write_file(path, "not a store");
    KvStore first = KvStore::open(path);
    KvStore second = KvStore::open(path);  // a second start before anything was saved
    const auto backups = files_starting(dir.path(), "app_state.kv.broken-");
    // The first open must leave the broken file where it is, or the second would find nothing to
    // keep. It must also pick a new name, or the second backup would replace the first.
    ASSERT_EQ(backups.size(), 2u);
    for (const auto& b : backups)
        EXPECT_EQ(test::read_file(dir.path() / b), "not a store");
    const auto n1 = first.take_notices(), n2 = second.take_notices();
    ASSERT_EQ(n1.size(), 1u);
    ASSERT_EQ(n2.size(), 1u);
    EXPECT_NE(n1[0], n2[0]) << "each names its own backup";
}

// ---------------------------------------------------------------- the merge

TEST(MergeLook, TheSideThatChangedTheLookWins) {
    AppConfig base = config_of({"a"});
    AppConfig ours = base;
    AppConfig theirs = base;
    // Only their side differs from the base, so their columns are taken.
    theirs.log_look.field_columns = {"msg"};
    EXPECT_EQ(merge_config(&base, ours, theirs).log_look.field_columns, std::vector<std::string>{"msg"});
    // Now both sides differ from the base. The look is merged as one value: ours wins whole, and
    // their column is not mixed in with our local time.
    ours.log_look.local_time = true;
    EXPECT_EQ(merge_config(&base, ours, theirs).log_look, ours.log_look);
}

struct MergeCase {
    const char* name;
    std::optional<AppConfig> base;  // nothing: unreadable
    AppConfig ours;
    AppConfig theirs;
    // The expected names in order, since the merge also decides where a search goes.
    std::vector<std::string> searches;
    // The theme and the context of the bases; a case names them only if it expects something else.
    VarnethTheme theme = VarnethTheme::Light;
    std::optional<std::string> context;
};
void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class MergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTable, KeepsWhatEachSideDid) {
    const auto& c = GetParam();
    // A null base means that the common starting point is unknown, so the merge can't tell an
    // addition on one side from a removal on the other.
    const AppConfig merged = merge_config(c.base ? &*c.base : nullptr, c.ours, c.theirs);
    EXPECT_EQ(names_of(merged), c.searches);
    EXPECT_EQ(merged.theme, c.theme);
    EXPECT_EQ(merged.context, c.context);
}

using T = VarnethTheme;
// Where both sides changed the same thing, ours wins. An edit beats a removal, whichever side made
// it. Their order is the frame and our additions go to the end, as in "both_added": a, b, d, then
// our c. If we reordered, our order is the frame and theirs follow. Without a base nothing counts
// as removed: ours come first, then their searches with new ids, and their context "prod" is not
// taken over.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTable,
    ::testing::Values(
        MergeCase{"we_changed_nothing",
                  config_of({"a", "b"}),
                  config_of({"a", "b"}),
                  config_of({"a", "b", "c"}, T::Mocha, "prod"),
                  {"a", "b", "c"},
                  T::Mocha,
                  "prod"},
        MergeCase{"settings_from_each_side",
                  config_of({"a"}),
                  config_of({"a"}, T::Dark),
                  config_of({"a"}, T::Light, "prod"),
                  {"a"},
                  T::Dark,
                  "prod"},
        MergeCase{"both_set_the_theme",
                  config_of({"a"}),
                  config_of({"a"}, T::Dark),
                  config_of({"a"}, T::Mocha),
                  {"a"},
                  T::Dark},
        MergeCase{"both_added",
                  config_of({"a", "b"}),
                  config_of({"a", "b", "c"}),
                  config_of({"a", "b", "d"}),
                  {"a", "b", "d", "c"}},
        MergeCase{"we_removed_they_added",
                  config_of({"a", "b"}),
                  config_of({"b"}),
                  config_of({"a", "b", "c"}),
                  {"b", "c"}},
        MergeCase{"they_removed_we_added",
                  config_of({"a", "b"}),
                  config_of({"a", "b", "c"}),
                  config_of({"b"}),
                  {"b", "c"}},
        MergeCase{"both_removed_one", config_of({"a", "b"}), config_of({"b"}), config_of({"b"}), {"b"}},
        MergeCase{"both_edited",
                  config_of({"a", "b"}),
                  config_of({"a1", "b"}),
                  config_of({"a2", "b"}),
                  {"a1", "b"}},
        MergeCase{"they_edited",
                  config_of({"a", "b"}),
                  config_of({"a", "b", "c"}),
                  config_of({"a2", "b"}),
                  {"a2", "b", "c"}},
        MergeCase{"we_edited_they_removed",
                  config_of({"a", "b"}),
                  config_of({"a1", "b"}),
                  config_of({"b"}),
                  {"b", "a1"}},
        MergeCase{"we_removed_they_edited",
                  config_of({"a", "b"}),
                  config_of({"b"}),
                  config_of({"a2", "b"}),
                  {"a2", "b"}},
        MergeCase{"we_reordered_they_added",
                  config_of({"a", "b", "c"}),
                  config_of({"c", "a", "b"}),
                  config_of({"a", "b", "c", "d"}),
                  {"c", "a", "b", "d"}},
        MergeCase{"they_reordered_we_added",
                  config_of({"a", "b"}),
                  config_of({"a", "b", "c"}),
                  config_of({"b", "a"}),
                  {"b", "a", "c"}},
        MergeCase{"base_unreadable",
                  std::nullopt,
                  config_of({"a1", "b"}, T::Dark),
                  config_of({"a2", "c"}, T::Mocha, "prod"),
                  {"a1", "b", "c"},
                  T::Dark}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeTexts, TheirSearchThatCannotBeReadIsReportedSoTheFileIsKept) {
    const std::string base = write_config(config_of({"a"}));
    const std::string ours = write_config(config_of({"a", "b"}));
    // Their "c" gets an invalid query while "a" and "d" stay readable, so one search is lost and
    // not the whole text.
    const std::string theirs =
        replace(write_config(config_of({"a", "c", "d"})), "query:\"x c\"", "query:\"(\"");
    const KvStore::Merged m = merge_config_texts(base, ours, theirs);
    // The flag is the sign that writing the merged text would lose something of theirs.
    EXPECT_TRUE(m.dropped_theirs);
    ASSERT_TRUE(m.value);
    auto merged = read_config(*m.value);
    ASSERT_TRUE(merged.has_value());
    // Their readable searches in their order, then our addition "b".
    EXPECT_EQ(names_of(*merged), (std::vector<std::string>{"a", "d", "b"}));
    // The same merge without the broken search must not raise the flag, or ordinary saves would
    // leave backups behind.
    EXPECT_FALSE(merge_config_texts(base, ours, write_config(config_of({"a", "d"}))).dropped_theirs);
}

// ---------------------------------------------------------------- two instances in one process

struct Instance {
    // Must stay declared before config: members are initialized in the order of declaration, and
    // config is loaded from this store.
    KvStore store;
    AppConfig config;
    explicit Instance(const fs::path& path) : store(KvStore::open(path)), config(load_config(&store)) {}
    Result<void> save() {  // what the shell's save does
        store_config(config, store);
        return store.flush();
    }
};

TEST(SharedStore, SaveWithoutChangesWritesNothing) {
    test::TempDir dir;
    const fs::path path = dir.path() / "app_state.kv";
    test::write_file(path, good_store());
    // Both are opened before anyone saves, so each starts from the same file and knows nothing of
    // the other's later changes.
    Instance a(path), b(path);
    a.config.theme = VarnethTheme::Latte;
    a.config.saved_searches.push_back(search("new"));
    ASSERT_TRUE(a.save());
    const std::string after_a = test::read_file(path);
    store_config(b.config, b.store);
    // Storing an equal configuration doesn't count as a change. This is what keeps b, whose copy
    // is now out of date, from writing at all.
    EXPECT_FALSE(b.store.changed());
    ASSERT_TRUE(b.save());
    // Compared byte for byte: the old theme and the missing "new" in b's memory must not get back
    // into the file.
    EXPECT_EQ(test::read_file(path), after_a);
}

TEST(SharedStore, BothInstancesChangesSurviveEachOthersSaves) {
    test::TempDir dir;
    const fs::path path = dir.path() / "app_state.kv";
    test::write_file(path, good_store());
    Instance a(path), b(path);
    a.config.theme = VarnethTheme::Latte;
    a.config.saved_searches.push_back(search("alpha"));
    // A still has "First" in memory and saves twice after this point in the code, yet the removal
    // has to last.
    b.config.saved_searches.erase(b.config.saved_searches.begin());  // "First"
    b.config.saved_searches.push_back(search("beta"));
    b.store.set("window", "1,1,800,600");
    ASSERT_TRUE(a.save());
    // B's copy still has the Mocha theme and lacks "alpha". B changed neither, so what A wrote
    // stays.
    ASSERT_TRUE(b.save());
    a.config.context = "prod";
    // A's list holds "First" and lacks "beta". Neither is a change made by A, so the file's state
    // wins for both and only the context is new.
    ASSERT_TRUE(a.save());  // A never saw "beta" and never removed it
    KvStore now = KvStore::open(path);
    const AppConfig c = load_config(&now);
    EXPECT_EQ(names_of(c), (std::vector<std::string>{"Second", "Third", "alpha", "beta"}));
    EXPECT_EQ(c.theme, VarnethTheme::Latte);
    EXPECT_EQ(c.context, "prod");
    // The merge covers the other keys as well: A's saves leave the window that B stored.
    EXPECT_EQ(now.get("window"), "1,1,800,600");
    // The saves must clean up after themselves and leave no temporary file beside the store.
    EXPECT_TRUE(files_starting(dir.path(), "app_state.kv.tmp").empty());
}

TEST(SharedStore, FileThatBecameUnreadableIsKeptBeforeASaveReplacesIt) {
    test::TempDir dir;
    const fs::path path = dir.path() / "app_state.kv";
    test::write_file(path, good_store());
    Instance a(path);
    // Spoiled after the opening, so the damage can first come to light when the save reads the
    // file again.
    test::write_file(path, "scribbled over");
    a.config.theme = VarnethTheme::Dark;
    ASSERT_TRUE(a.save());
    const auto backups = files_starting(dir.path(), "app_state.kv.broken-");
    ASSERT_EQ(backups.size(), 1u);
    // The foreign content is kept before it is replaced, just as at a start with a broken file.
    EXPECT_EQ(test::read_file(dir.path() / backups[0]), "scribbled over");
    // The user learns of it from the save, since there was nothing to report when the store was
    // opened.
    ASSERT_EQ(a.store.take_notices().size(), 1u);
    KvStore now = KvStore::open(path);
    // With nothing readable to merge with, our own configuration is what gets written.
    EXPECT_EQ(load_config(&now).theme, VarnethTheme::Dark);
}

}  // namespace
