#include <gtest/gtest.h>

#include "config/kv_store.h"
#include "support/test_env.h"

using namespace varneth;

namespace {

TEST(KvStore, ValuesWithAnyCharactersRoundTrip) {
    test::TempDir dir;
    const auto path = dir.path() / "sub" / "app_state.kv";
    {
        KvStore s = KvStore::open(path);
        EXPECT_TRUE(s.entries().empty());
        s.set("config", "(a:\"x\ty\"\n,b:'\\\\')\r");
        s.set("window", "10 20 1600 800");
        s.set("weird\tkey\\", "");
        ASSERT_TRUE(s.flush().has_value());
    }
    KvStore back = KvStore::open(path);
    EXPECT_EQ(back.get("config"), "(a:\"x\ty\"\n,b:'\\\\')\r");
    EXPECT_EQ(back.get("window"), "10 20 1600 800");
    EXPECT_EQ(back.get("weird\tkey\\"), "");
    EXPECT_FALSE(back.get("missing"));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(KvStore, FailedSaveLeavesTheStoredFileIntact) {
    test::TempDir dir;
    const auto path = dir.path() / "app_state.kv";
    KvStore s = KvStore::open(path);
    s.set("config", "old");
    ASSERT_TRUE(s.flush().has_value());
    const std::string before = test::read_file(path);
    // The temporary file cannot be created: a directory stands in its place.
    std::filesystem::create_directory(path.string() + ".tmp");
    s.set("config", "new");
    auto r = s.flush();
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(KvStore::open(path).get("config"), "old");
}

TEST(KvStore, SaveToAFullDiskFailsWithoutTouchingTheStore) {
    // /dev/full accepts the open and fails every write, as a full disk does.
    test::TempDir dir;
    const auto path = dir.path() / "app_state.kv";
    test::write_file(path, KvStore::serialize({{"config", "kept"}}));
    std::filesystem::create_symlink("/dev/full", path.string() + ".tmp");
    KvStore s = KvStore::open(path);
    s.set("config", std::string(1 << 16, 'x'));
    auto r = s.flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("No space left"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(KvStore::open(path).get("config"), "kept");
}

class MalformedStore : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedStore, GivesAnEmptyStore) {
    test::TempDir dir;
    const auto path = dir.path() / "app_state.kv";
    test::write_file(path, GetParam());
    KvStore s = KvStore::open(path);
    EXPECT_TRUE(s.entries().empty());
    // and it can still be saved over
    s.set("config", "fresh");
    ASSERT_TRUE(s.flush().has_value());
    EXPECT_EQ(KvStore::open(path).get("config"), "fresh");
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedStore,
                         ::testing::Values(std::string("garbage"), std::string("varneth-kv 1\nno tab here\n"),
                                           std::string("varneth-kv 1\nk\tv"),  // cut short
                                           std::string("varneth-kv 1\nk\tbad \\q escape\n"),
                                           std::string("varneth-kv 2\nk\tv\n"),
                                           std::string("\0\xff\xfe", 3)));

}  // namespace
