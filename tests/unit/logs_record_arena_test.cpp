#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.h"
#include "logs/search_svc.h"

using namespace varneth;

namespace {

std::string numbered_line(size_t i, size_t size) {
    std::string line = fmt::format("2023-05-04T10:11:12.{:09}Z ERROR line {} ", i, i);
    while (line.size() < size)
        line += static_cast<char>('a' + line.size() % 26);
    return line;
}

// Records are cut from the store's chunks, yet a record that is still held elsewhere (a match
// list, the detail window, an export) must stay intact after its store is gone, and every chunk
// must go back to the system once nothing holds its records.
TEST(RecordArena, RecordsOutliveTheirStoreAndChunksAreReturned) {
    const size_t chunks_before = RecordArena::mapped_chunks();
    constexpr size_t LINES = 40000;  // about 10 MB of records: several chunks
    constexpr size_t SIZE = 200;
    std::vector<LogDataPtr> kept;
    {
        SearchSvc svc(
            {std::make_shared<Search>(Uuid::new_v4(), *Regex::compile(ERRORS_QUERY), SearchDisplay{"e"})});
        LogStore store;
        std::optional<int64_t> last;
        const StreamRef stream = StreamIdentity::make("pod", "c");
        for (size_t i = 0; i < LINES; ++i) {
            LogLine msg{stream, numbered_line(i, SIZE)};
            svc.handle_log_line(store, last, msg);
        }
        EXPECT_GT(RecordArena::mapped_chunks(), chunks_before + 2);
        auto lines = store.read();
        ASSERT_EQ(lines.size(), LINES);
        for (size_t i : {size_t{0}, LINES / 2, LINES - 1})
            kept.push_back(lines[i]);
    }
    // The store and the search service are gone; the chunks of the kept records are not.
    EXPECT_GE(RecordArena::mapped_chunks(), chunks_before + 1);
    const size_t at[] = {0, LINES / 2, LINES - 1};
    for (size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k]->raw(), numbered_line(at[k], SIZE));
        EXPECT_EQ(kept[k]->pod(), "pod");
        EXPECT_EQ(kept[k]->searches().size(), 0u);  // the search died with its service
        EXPECT_TRUE(kept[k]->has_search_list());
    }
    kept.clear();
    EXPECT_EQ(RecordArena::mapped_chunks(), chunks_before);
}

// Lines of every size keep their text; the longest ones come from the heap.
TEST(RecordArena, KeepsLinesOfEverySize) {
    SearchSvc svc({});
    LogStore store;
    std::optional<int64_t> last;
    const StreamRef stream = StreamIdentity::make("pod", "c");
    std::vector<std::string> sent;
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{31}, size_t{4096},
                        RecordArena::MAX_BLOCK - 100, RecordArena::MAX_BLOCK + 1, size_t{3} << 20}) {
        std::string line(size, 'x');
        for (size_t i = 0; i < size; i += 97)
            line[i] = static_cast<char>('a' + (i / 97) % 26);
        sent.push_back(line);
        LogLine msg{stream, std::move(line)};
        svc.handle_log_line(store, last, msg);
    }
    auto lines = store.read();
    ASSERT_EQ(lines.size(), sent.size());
    // None parsed, so all share the absent time stamp and keep their arrival order.
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(lines[i]->raw(), sent[i]) << "line " << i;
}

}  // namespace
