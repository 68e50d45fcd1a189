// A store over its memory budget moves its oldest text to private segment files and reads it
// from there as if nothing had moved; a cache that cannot take more stops the moving, says why
// once, and loses nothing.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logs/block_scan.h"
#include "logs/log_export.h"
#include "logs/log_model.h"
#include "logs/log_store.h"
#include "logs/search_svc.h"
#include "support/stream_check.h"
#include "support/test_env.h"

using namespace varneth;

namespace {

constexpr size_t LINES = 26000;  // about 26 MB of text: four chunks

std::string line_of(size_t i) {
    std::string line = fmt::format("2023-05-04T10:{:02}:{:02}.{:09}Z line {} {}", (i / 60) % 60, i % 60, i, i,
                                   i % 97 == 0 ? "ERROR" : "ok");
    line.resize(1000, static_cast<char>('a' + i % 26));
    return line;
}

void fill(LogStore& store) {
    const StreamRef a = StreamIdentity::make("pod", "a");
    const StreamRef b = StreamIdentity::make("pod", "b");
    std::optional<int64_t> last;
    // Two streams, and time stamps that go round the hour: lines go in among the stored ones.
    for (size_t i = 0; i < LINES; ++i) {
        store.append(i % 2 ? b : a, line_of(i % 2 ? i - 1 : i + 1), last);
        if (i % 1000 == 0) store.publish();
    }
}

std::string exported(const StoreView& view) {
    test::TempDir dir{"varneth-spill-export"};
    const std::string path = dir.path() / "out.log";
    auto file = create_export_file(path);
    EXPECT_TRUE(file) << file.error().to_string();
    write_log_file(view, path, std::move(*file), ExportFields{true, true, true});
    return test::read_file(path);
}

std::vector<uint64_t> scanned(const StoreView& view, std::string_view query) {
    auto search = std::make_shared<Search>(Uuid::new_v4(), *Regex::compile(query), SearchDisplay{"s"});
    auto entry = std::make_shared<SearchEntry>(search, view.size());
    ScanJob job(entry, search, view, nullptr);
    EXPECT_TRUE(job.run());
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < entry->earlier_count; ++i)
        out.push_back(entry->earlier_at(i));
    return out;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path());
    return out;
}

TEST(Spill, OldTextGoesToPrivateFilesAndReadsTheSame) {
    test::TempDir dir{"varneth-spill"};
    LogStore memory({std::make_shared<MemoryBudget>(UINT64_MAX / 2), dir.path() / "unused"});
    fill(memory);
    const StoreView in_memory = memory.publish();
    {
        LogStore spilling({std::make_shared<MemoryBudget>(4 << 20), dir.path()});
        fill(spilling);
        const StoreView view = spilling.publish();
        EXPECT_EQ(memory.spilled_chunks(), 0u);
        ASSERT_GE(spilling.spilled_chunks(), 2u);
        // Within the budget but for the chunk being written and the index kept per line.
        EXPECT_LT(spilling.accounted_bytes(), memory.accounted_bytes() / 2);
        const auto files = files_in(dir.path());
        ASSERT_FALSE(files.empty());
        for (const auto& f : files) {
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
        EXPECT_EQ(exported(view), exported(in_memory));
        EXPECT_EQ(scanned(view, "ERROR"), scanned(in_memory, "ERROR"));
        EXPECT_EQ(scanned(view, "line \\d*7 "), scanned(in_memory, "line \\d*7 "));
        EXPECT_EQ(view.line(5).raw(), line_of(4));
    }
    // The store is gone: so are its files.
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// Scan threads side by side over a spilled store map only so many of its chunks at once (two at
// this small budget), and find what one thread alone finds.
TEST(Spill, ScansSideBySideMapFewSpilledChunksAtOnce) {
    test::TempDir dir{"varneth-spill"};
    LogStore spilling({std::make_shared<MemoryBudget>(4 << 20), dir.path()});
    fill(spilling);
    const StoreView view = spilling.publish();
    ASSERT_GE(spilling.spilled_chunks(), 3u);
    // No literal to look for: every line goes through the expression, so a chunk takes a while.
    const std::string query = "[a-z]{900}$";
    const std::vector<uint64_t> alone = scanned(view, query);
    ASSERT_FALSE(alone.empty());

    auto search = std::make_shared<Search>(Uuid::new_v4(), *Regex::compile(query), SearchDisplay{"s"});
    auto entry = std::make_shared<SearchEntry>(search, view.size());
    ScanJob job(entry, search, view, nullptr);
    std::atomic<bool> done{false};
    size_t most = 0;
    std::jthread watch([&] {
        while (!done.load()) {
            most = std::max(most, mapped_spilled_chunks());
            std::this_thread::yield();
        }
    });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] { job.run(); });
    }
    done = true;
    watch.join();
    EXPECT_GE(most, 1u) << "the scans read the spilled chunks";
    EXPECT_LE(most, 2u);
    std::vector<uint64_t> together;
    for (uint64_t i = 0; i < entry->earlier_count; ++i)
        together.push_back(entry->earlier_at(i));
    EXPECT_EQ(together, alone);
}

// The cache takes only so much (a file size limit stands in for a full disk): the store stops
// moving text, says why once, and every line stays readable.
TEST(Spill, ACacheThatTakesNoMoreStopsTheMovingAndLosesNothing) {
    test::TempDir dir{"varneth-spill-full"};
    LogStore memory({std::make_shared<MemoryBudget>(UINT64_MAX / 2), dir.path() / "unused"});
    fill(memory);
    const StoreView in_memory = memory.publish();

    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 12 << 20;  // one chunk and a half
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogStore spilling({std::make_shared<MemoryBudget>(4 << 20), dir.path()});
    fill(spilling);
    const StoreView view = spilling.publish();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(spilling.spilled_chunks(), 1u);
    const auto failure = spilling.take_spill_failure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("cannot write"), std::string::npos) << *failure;
    EXPECT_FALSE(spilling.take_spill_failure()) << "said once";
    for (uint64_t id = 0; id < LINES; id += 7)
        ASSERT_EQ(view.line(id).raw(), in_memory.line(id).raw()) << id;
}

// The same in a view: one row of the program's own says that old lines stay in memory from now
// on, and every line the stream sent is there.
TEST(Spill, AViewWhoseCacheIsFullSaysSoOnceAndKeepsEveryLine) {
    test::TempDir dir{"varneth-spill-view"};
    LogModelOptions options;
    options.store = {std::make_shared<MemoryBudget>(4 << 20), dir.path()};
    auto model = LogModel::create_manual({}, options);
    const auto sink = model->sink("pod", "a");

    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 12 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> sent;
    for (size_t i = 0; i < LINES; ++i) {
        std::string line = line_of(i);
        sent.push_back(line);
        while (sink->offer(line) == SinkStatus::Full)
            model->pump();
    }
    model->pump();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    const auto notices = test::notices(*model);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("disk cache"), std::string::npos) << notices[0];
    std::vector<std::string> stored;
    {
        const auto data = model->read();
        for (const auto& r : data.lines())
            if (!r->from_program()) stored.emplace_back(r->raw());
    }
    std::sort(sent.begin(), sent.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_TRUE(stored == sent) << stored.size() << " of " << sent.size() << " lines";
    model->close();
}

// A small file system of its own, mounted over a directory for as long as it lives (root only).
class SmallTmpfs {
  public:
    SmallTmpfs(const std::filesystem::path& at, size_t bytes) : at_(at) {
        const std::string options = fmt::format("size={},mode=0700", bytes);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        // Lazily: a file still open below it must not keep the mount after a failed test.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

// A real full disk: the cache directory is a tmpfs that takes one chunk and a half. The view
// says once that old lines stay in memory, and every line stays readable and searchable, the
// moved ones (read back from the tmpfs) and those kept in memory alike.
TEST(Spill, AViewWhoseCacheDiskIsFullKeepsWorkingWithANotice) {
    test::TempDir dir{"varneth-spill-tmpfs"};
    const auto cache = dir.path() / "cache";
    std::filesystem::create_directory(cache);
    SmallTmpfs disk(cache, 12 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();

    LogModelOptions options;
    options.store = {std::make_shared<MemoryBudget>(4 << 20), cache};
    auto model = LogModel::create_manual({}, options);
    const auto sink = model->sink("pod", "a");
    std::vector<std::string> sent;
    size_t errors = 0;
    for (size_t i = 0; i < LINES; ++i) {
        std::string line = line_of(i);
        errors += line.find("ERROR") != std::string::npos;
        sent.push_back(line);
        while (sink->offer(line) == SinkStatus::Full)
            model->pump();
    }
    model->pump();

    const auto notices = test::notices(*model);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("disk cache"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(std::strerror(ENOSPC)), std::string::npos) << notices[0];
    // The disk holds what was moved before it was full: some lines are read back from it.
    size_t on_disk = 0;
    {
        const auto data = model->read();
        const StoreView& view = data.snapshot()->store;
        for (size_t i = 0; i < view.chunk_count(); ++i)
            if (view.chunk_lines(i).chunk->spilled()) on_disk += view.chunk_lines(i).count;
    }
    EXPECT_GT(on_disk, 0u);

    std::vector<std::string> stored;
    {
        const auto data = model->read();
        for (const auto& r : data.lines())
            if (!r->from_program()) stored.emplace_back(r->raw());
    }
    EXPECT_EQ(stored.size(), sent.size());
    std::vector<std::string> sorted_sent = sent;
    std::sort(sorted_sent.begin(), sorted_sent.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_TRUE(stored == sorted_sent) << stored.size() << " of " << sent.size() << " lines";

    // A search added now finds every matching line, the moved ones too.
    auto search = model->search(std::nullopt, "errors", "ERROR", std::nullopt);
    ASSERT_TRUE(search) << search.error().to_string();
    model->pump();
    {
        const auto data = model->read();
        const MatchRows matches = data.matches((*search)->id);
        ASSERT_EQ(matches.size(), errors);
        for (uint64_t i = 0; i < matches.size(); ++i)
            ASSERT_NE(matches.at(i).raw().find("ERROR"), std::string_view::npos) << i;
    }
    // Lines still come in and are kept, with no second notice.
    std::string more = line_of(LINES);
    ASSERT_EQ(sink->offer(more), SinkStatus::Taken);
    model->pump();
    EXPECT_EQ(model->read().size(), LINES + 2);
    EXPECT_EQ(test::notices(*model).size(), 1u);
    model->close();
}

}  // namespace
