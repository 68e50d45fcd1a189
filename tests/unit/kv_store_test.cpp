/*
 * Checks how KvStore keeps its entries in a file: any text survives a flush() and a new open(), a
 * failed flush() leaves the previous file in place, and a file that cannot be parsed is set aside
 * as a backup while the store starts empty. Each test works in its own temporary directory and
 * opens the path again to see what really reached the disk.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "config/kv_store.h"
#include "support/test_env.h"

using namespace varneth;

namespace {

TEST(KvStore, ValuesWithAnyCharactersRoundTrip) {
    test::TempDir dir;
    // The directory "sub" does not exist yet, so flush() has to create it.
    const auto path = dir.path() / "sub" / "app_state.kv";
    {
        KvStore s = KvStore::open(path);
        EXPECT_TRUE(s.entries().empty());
        // Tab and line end separate keys, values and entries in the file, so they must be escaped
        // in both keys and values, as must the backslash itself.
        s.set("config", "(a:\"x\ty\"\n,b:'\\\\')\r");
        s.set("window", "10 20 1600 800");
        s.set("weird\tkey\\", "");
        ASSERT_TRUE(s.flush().has_value());
    }
    KvStore back = KvStore::open(path);
    EXPECT_EQ(back.get("config"), "(a:\"x\ty\"\n,b:'\\\\')\r");
    EXPECT_EQ(back.get("window"), "10 20 1600 800");
    // An empty value is an entry and differs from a missing key, which gives no value at all.
    EXPECT_EQ(back.get("weird\tkey\\"), "");
    EXPECT_FALSE(back.get("missing"));
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("app_state.kv.tmp")) << e.path();
}

// Files beside the store whose name starts with `prefix` ("app_state.kv.tmp-", ...).
std::vector<std::string> files_starting(const std::filesystem::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
}

TEST(KvStore, WriteThatFailsLeavesTheStoreAndNoTemporaryFile) {
    // A file size limit makes the write fail part-way, as a full disk does.
    test::TempDir dir;
    const auto path = dir.path() / "app_state.kv";
    test::write_file(path, KvStore::serialize({{"config", "kept"}}));
    KvStore s = KvStore::open(path);
    // 65536 bytes, far more than the 4096 the limit below allows, so the write breaks off after a
    // part.
    s.set("config", std::string(1 << 16, 'x'));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    // The signal would end the process by default; ignored, it lets the write fail with an error
    // that flush() can return.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = s.flush();
    // The limit holds for the whole process, so it is lifted before the first assertion that could
    // leave the test.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("File too large"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(KvStore::open(path).get("config"), "kept");
    EXPECT_EQ(files_starting(dir.path(), "app_state.kv.tmp"), std::vector<std::string>{});
    // and the next save, with room again, writes it
    ASSERT_TRUE(s.flush().has_value());
    EXPECT_EQ(KvStore::open(path).get("config")->size(), 1u << 16);
}

class MalformedStore : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedStore, GivesAnEmptyStoreAndIsKeptAsABackup) {
    test::TempDir dir;
    const auto path = dir.path() / "app_state.kv";
    test::write_file(path, GetParam());
    KvStore s = KvStore::open(path);
    EXPECT_TRUE(s.entries().empty());
    // The backup must hold the exact bytes of the unreadable file, and one notice tells of it.
    const auto backups = files_starting(dir.path(), "app_state.kv.broken-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(test::read_file(dir.path() / backups[0]), GetParam());
    ASSERT_EQ(s.take_notices().size(), 1u);
    // and it can still be saved over; the backup stays as it was
    s.set("config", "fresh");
    ASSERT_TRUE(s.flush().has_value());
    EXPECT_EQ(KvStore::open(path).get("config"), "fresh");
    EXPECT_EQ(files_starting(dir.path(), "app_state.kv.broken-"), backups);
    EXPECT_EQ(test::read_file(dir.path() / backups[0]), GetParam());
}

// Covers a missing header, a line without a tab, a last line without its line end, an unknown
// escape, another version number and binary data.
INSTANTIATE_TEST_SUITE_P(Files, MalformedStore,
                         ::testing::Values(std::string("garbage"), std::string("varneth-kv 1\nno tab here\n"),
                                           std::string("varneth-kv 1\nk\tv"),  // cut short
                                           std::string("varneth-kv 1\nk\tbad \\q escape\n"),
                                           std::string("varneth-kv 2\nk\tv\n"),
                                           std::string("\0\xff\xfe", 3)));

}  // namespace
