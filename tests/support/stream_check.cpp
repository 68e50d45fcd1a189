/*
 * Turns stored log rows into lists of sequence numbers per source, so that a test can spot lost,
 * repeated or reordered lines. The sequences overloads all end in sequences_of, whether they start
 * from a store, a model or a span, and count_of looks up one source in their result. LogCapture
 * installs a logger that writes into a temporary directory and searches the files found there.
 */
#include "support/stream_check.h"

#include <re2/re2.h>

#include <algorithm>

namespace varneth::test {

// The optional parts become part of the source, so each instance keeps a sequence of its own:
// "web/app prev seq=000012 run=2" gives source "web/app prev run=2" and seq 12.
std::optional<SeqTag> seq_tag(std::string_view raw) {
    static const RE2 tag(R"(([^\s/\[\]"]+)/([^\s/\[\]"]+)( prev)? seq=(\d+)( run=\d+)?)");
    std::string pod, container, prev, run;
    int64_t seq = 0;
    // Only the start of a long line can hold its tag.
    const std::string_view head = raw.substr(0, 4096);
    if (!RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), tag, &pod, &container, &prev, &seq,
                           &run))
        return std::nullopt;
    return SeqTag{pod + "/" + container + prev + run, seq};
}

namespace {

template <class Rows>
std::map<std::string, std::vector<int64_t>> sequences_of(const Rows& rows) {
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& r : rows) {
        if (r->from_program()) continue;
        auto t = seq_tag(r->raw());
        // An untagged line adds a 0 under the empty source, so the size of that list tells how
        // many there were.
        if (t)
            out[t->source].push_back(t->seq);
        else
            out[""].push_back(0);
    }
    return out;
}

}  // namespace

std::map<std::string, std::vector<int64_t>> sequences(const RowSource& rows) {
    return sequences_of(rows);
}

std::map<std::string, std::vector<int64_t>> sequences(std::span<const LineRef> rows) {
    return sequences_of(rows);
}

std::map<std::string, std::vector<int64_t>> sequences(const LogStore& store) {
    // StoreRows gets a pointer to the view, so the view needs a name and must live until the call
    // returns.
    const StoreView view = store.snapshot();
    return sequences(StoreRows(&view, nullptr));
}

std::map<std::string, std::vector<int64_t>> sequences(const LogModel& model) {
    const auto data = model.read();
    return sequences(data.lines());
}

size_t count_of(const LogStore& store, const std::string& source) {
    auto s = sequences(store);
    auto it = s.find(source);
    return it == s.end() ? 0 : it->second.size();
}

size_t count_of(const LogModel& model, const std::string& source) {
    auto s = sequences(model);
    auto it = s.find(source);
    return it == s.end() ? 0 : it->second.size();
}

std::vector<std::string> notices(const LogModel& model) {
    std::vector<std::string> out;
    const auto data = model.read();
    for (const auto& r : data.lines())
        if (r->from_program()) out.emplace_back(r->raw());
    return out;
}

::testing::AssertionResult close_all(std::vector<std::shared_ptr<LogModel>>& models,
                                     std::chrono::milliseconds limit) {
    // All models are closed before any waiting starts, so their workers can end side by side
    // within one shared limit. The models are dropped even after a time-out.
    for (auto& m : models)
        m->close();
    const bool ended = eventually(
        [&] {
            return std::all_of(models.begin(), models.end(), [](auto& m) { return m->worker_finished(); });
        },
        limit);
    models.clear();
    if (!ended) return ::testing::AssertionFailure() << "a log worker is still running";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult contiguous_from(const std::vector<int64_t>& seqs, int64_t first) {
    if (seqs.empty()) return ::testing::AssertionFailure() << "no line";
    if (seqs.front() != first) return ::testing::AssertionFailure() << "starts at " << seqs.front();
    // With first = 5, the list 5, 6, 8 fails as "seq 8 follows 6 at index 2"; a repeated 6 fails
    // in the same way.
    for (size_t i = 1; i < seqs.size(); ++i)
        if (seqs[i] != seqs[i - 1] + 1)
            return ::testing::AssertionFailure()
                   << "seq " << seqs[i] << " follows " << seqs[i - 1] << " at index " << i;
    return ::testing::AssertionSuccess();
}

LogCapture::LogCapture(std::string_view filter) : dir_("varneth-log") {
    log::LoggerOptions o;
    o.dir = dir_.path();
    o.filter = log::Filter::parse(filter);
    o.ansi = false;
    auto logger = log::Logger::open(o);
    if (!logger) throw std::runtime_error(logger.error().to_string());
    logger_ = *logger;
    guard_ = log::install(logger_);
}

// Members die in reverse order of declaration: the guard, then this logger reference, and the
// directory last.
LogCapture::~LogCapture() = default;

std::string LogCapture::text() {
    // Flushing comes first so that the files read below include lines the logger still held. They
    // are joined in directory order, which is unspecified.
    logger_->flush();
    std::string out;
    for (const auto& f : std::filesystem::directory_iterator(dir_.path()))
        out += read_file(f.path());
    return out;
}

size_t LogCapture::count(std::string_view needle) {
    const std::string t = text();
    size_t n = 0;
    // The search resumes behind each match, so matches do not overlap: "aa" occurs twice in
    // "aaaa".
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size()))
        ++n;
    return n;
}

}  // namespace varneth::test
