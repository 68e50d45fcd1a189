// Two instances of the program saving into one store at the same time, as two processes, with a
// third reading the store all the while.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "config/config_store.h"
#include "config/kv_store.h"
#include "support/child_process.h"
#include "support/test_env.h"

using namespace varneth;
namespace fs = std::filesystem;

namespace {

// Counts and error text that a child process reports through a file, since it shares no memory
// with the test.
struct Outcome {
    int saves = 0;
    int failures = 0;
    std::string first_failure;
};

// What an instance wrote when it finished, once it has.
std::optional<Outcome> outcome(const fs::path& file) {
    // No file means that the instance is still at work, which the polling loop tells apart from a
    // finished run with zero saves.
    if (!fs::exists(file)) return std::nullopt;
    const std::string text = test::read_file(file);
    const size_t nl = text.find('\n');
    // Both counts have to be on the first line. Without a newline nl is npos, so substr takes the
    // whole text and first_failure stays empty; otherwise all that follows the newline is the
    // failure, even over several lines.
    const std::string first = text.substr(0, nl);
    Outcome o;
    o.saves = std::stoi(*test::field_of(first, "saves"));
    o.failures = std::stoi(*test::field_of(first, "failures"));
    if (nl != std::string::npos) o.first_failure = text.substr(nl + 1);
    return o;
}

TEST(SharedStoreProcesses, TwoInstancesSavingAtOnceLoseNothingAndReadersNeverSeeAnEmptyStore) {
    constexpr int SAVES = 100;  // per instance; every fourth one adds a saved search
    test::TempDir dir;
    const fs::path path = dir.path() / "app_state.kv";
    const fs::path go = dir.path() / "go";
    {
        // Seeds the store before any child starts, so "config" is there from the first read on and
        // a read without it is a real finding. The inner scope ends this store's life before the
        // others open the file.
        KvStore store = KvStore::open(path);
        store_config(default_config(), store);
        ASSERT_TRUE(store.flush().has_value());
    }
    test::ChildProcess a({VARNETH_STORE_INSTANCE, path.string(), "A", std::to_string(SAVES), go.string()});
    test::ChildProcess b({VARNETH_STORE_INSTANCE, path.string(), "B", std::to_string(SAVES), go.string()});
    ASSERT_TRUE(a.wait_for_line("READY", std::chrono::seconds(60)));
    ASSERT_TRUE(b.wait_for_line("READY", std::chrono::seconds(60)));
    // Created only after both children have reported READY, so that process start-up time doesn't
    // give one of them a head start and the saves overlap.
    test::write_file(go, "");

    // Read the store as a starting instance does, for as long as both are saving.
    int reads = 0, empty_reads = 0;
    // Each is filled once and then no longer polled; the loop ends when both are set or the
    // deadline passes, so a hung child fails the assertion below instead of blocking the run.
    std::optional<Outcome> done_a, done_b;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!(done_a && done_b) && std::chrono::steady_clock::now() < deadline) {
        if (!done_a) done_a = outcome(go.string() + ".A");
        if (!done_b) done_b = outcome(go.string() + ".B");
        ++reads;
        auto entries = KvStore::parse(test::read_file(path));
        // Text that can't be parsed and a store without its config count alike: a starting
        // instance would find no configuration in either case.
        if (!entries || !entries->contains("config")) ++empty_reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // leave the instances a core
    }
    ASSERT_TRUE(done_a && done_b) << "the instances did not finish in time";

    // Opened anew after both have finished, so the checks see what reached the file.
    KvStore final_store = KvStore::open(path);
    auto text = final_store.get("config");
    ASSERT_TRUE(text);
    auto config = read_config(*text);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    std::set<std::string> names;
    for (const auto& s : config->saved_searches)
        names.insert(s.name);
    // The names expected are A-0, A-4, up to A-96 and the same for B: 25 from each instance, 50 in
    // all, which is SAVES / 2.
    int lost = 0;
    for (const char* who : {"A", "B"})
        for (int i = 0; i < SAVES; i += 4)
            lost += names.contains(std::string(who) + "-" + std::to_string(i)) ? 0 : 1;

    const int saves = done_a->saves + done_b->saves, failures = done_a->failures + done_b->failures;
    const std::string first_failure = done_a->first_failure + done_b->first_failure;
    std::cout << "saves " << saves << ", failed saves " << failures
              << " (first: " << first_failure.substr(0, first_failure.find('\n')) << "), reads " << reads
              << ", empty or unreadable reads " << empty_reads << ", saved searches lost " << lost << " of "
              << SAVES / 2 << ", theme " << theme_name(config->theme) << "\n";
    EXPECT_EQ(failures, 0) << first_failure;
    EXPECT_EQ(empty_reads, 0) << "of " << reads << " reads";
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(names.contains("Errors") && names.contains("Warnings"));
    EXPECT_EQ(config->theme, VarnethTheme::Mocha) << "A's theme survives B's saves";
    // 50 added searches and the 2 default ones make 52. The set of names would hide a search
    // stored twice; this size doesn't.
    EXPECT_EQ(config->saved_searches.size(), static_cast<size_t>(SAVES / 2 + 2));
}

}  // namespace
