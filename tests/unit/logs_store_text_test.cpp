// The text of a store's lines: lines of every size keep their bytes, and the chunks that hold
// them go back to the system once nothing holds a line of theirs, also after the store is gone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.h"
#include "logs/log_model.h"

using namespace varneth;

namespace {

std::string numbered_line(size_t i, size_t size) {
    static const std::string FILLER = [] {
        std::string f(26 * 1024, 'a');
        for (size_t k = 0; k < f.size(); ++k)
            f[k] = static_cast<char>('a' + k % 26);
        return f;
    }();
    std::string line = fmt::format("2023-05-04T10:11:12.{:09}Z ERROR line {} ", i, i);
    if (line.size() < size) line += FILLER.substr(0, size - line.size());
    return line;
}

// A line read from a store (a findings table's row, the detail window, an export) stays intact
// after its store and its model are gone, and every chunk goes back to the system once nothing
// holds its lines.
TEST(StoreText, LinesOutliveTheirStoreAndChunksAreReturned) {
    const size_t chunks_before = mapped_chunk_buffers();
    constexpr size_t LINES = 10000;  // about 40 MB of text: five chunks
    constexpr size_t SIZE = 4000;
    std::vector<LineRef> kept;
    {
        auto errors =
            std::make_shared<Search>(Uuid::new_v4(), *Regex::compile("line 0 "), SearchDisplay{"e"});
        auto model = LogModel::create_manual({errors});
        const LineSinkPtr sink = model->sink("pod", "c");
        for (size_t i = 0; i < LINES; ++i) {
            std::string line = numbered_line(i, SIZE);
            if (sink->offer(line) == SinkStatus::Full) {
                model->pump();
                ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
            }
        }
        model->pump();
        EXPECT_GT(mapped_chunk_buffers(), chunks_before + 3);
        const auto data = model->read();
        ASSERT_EQ(data.size(), LINES);
        for (size_t i : {size_t{0}, LINES / 2, LINES - 1})
            kept.push_back(data[i]);
        EXPECT_EQ(data[0].searches().size(), 1u);
    }
    EXPECT_EQ(LogStore::live_stores(), 0u);
    // The chunks of the kept lines stay, the others are gone.
    EXPECT_GE(mapped_chunk_buffers(), chunks_before + 1);
    EXPECT_LE(mapped_chunk_buffers(), chunks_before + 3);
    const size_t at[] = {0, LINES / 2, LINES - 1};
    for (size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k]->raw(), numbered_line(at[k], SIZE));
        EXPECT_EQ(kept[k]->pod(), "pod");
        EXPECT_EQ(kept[k]->container(), "c");
        // The searches of the view as they stood when the line was read: still there to ask.
        EXPECT_EQ(kept[k]->searches().size(), k == 0 ? 1u : 0u);
    }
    kept.clear();
    EXPECT_EQ(mapped_chunk_buffers(), chunks_before);
}

// Lines of every size keep their text, also those longer than a chunk.
TEST(StoreText, KeepsLinesOfEverySize) {
    LogStore store;
    std::optional<int64_t> last;
    const StreamRef stream = StreamIdentity::make("pod", "c");
    std::vector<std::string> sent;
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{31}, size_t{4096}, Chunk::TEXT_BYTES - 1,
                        Chunk::TEXT_BYTES, Chunk::TEXT_BYTES + 1, size_t{3} << 20, size_t{0}}) {
        std::string line(size, 'x');
        for (size_t i = 0; i < size; i += 97)
            line[i] = static_cast<char>('a' + (i / 97) % 26);
        sent.push_back(line);
        store.append(stream, line, last);
    }
    const StoreView lines = store.publish();
    ASSERT_EQ(lines.size(), sent.size());
    // None parsed, so all share the absent time stamp and keep their arrival order.
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(lines.row(i).raw(), sent[i]) << "line " << i;
    EXPECT_GE(lines.chunk_count(), 4u);
}

// A case-insensitive search added later matches "K" (the Kelvin sign, U+212A) as "k": the block
// pass, which folds ASCII only, leaves every line with a byte above 0x7F to RE2, wherever in the
// line that byte stands.
TEST(StoreText, AddedCaseFoldingSearchesFindNonAsciiMatchesAnywhereInTheLine) {
    auto model = LogModel::create_manual({});
    const auto sink = model->sink("pod", "c");
    const std::string kelvin = "\u212A";  // three bytes in UTF-8
    const std::string filler(200, 'x');
    size_t sent = 0;
    for (size_t at : {0, 1, 13, 15, 16, 17, 31, 32, 47, 100, 150}) {
        for (size_t tail : {0, 1, 7, 15, 16, 40}) {
            std::string line = filler.substr(0, at) + kelvin + "elvin" + filler.substr(0, tail);
            ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
            ++sent;
            std::string plain = filler.substr(0, at + tail);
            ASSERT_EQ(sink->offer(plain), SinkStatus::Taken);
        }
        model->pump();
    }
    auto search = model->search(std::nullopt, "k", "(?i)kelvin", std::nullopt);
    ASSERT_TRUE(search) << search.error().to_string();
    model->pump();
    const auto data = model->read();
    const MatchRows matches = data.matches((*search)->id);
    ASSERT_EQ(matches.size(), sent);
    for (uint64_t i = 0; i < matches.size(); ++i)
        EXPECT_NE(matches.at(i).raw().find(kelvin), std::string_view::npos) << i;
    model->close();
}

}  // namespace
