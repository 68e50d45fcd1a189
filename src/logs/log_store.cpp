/*
 * Stores log lines under ascending ids, keeps them sorted by time stamp, and gives readers fixed
 * views of them. On the writer's side, append fills the current chunk, then the time stamps, then
 * the merged order; publish wraps the count, the chunk count and an order root in a new StoreView.
 * Views and store share one StoreShared, and a view reads it only within its own bounds, so later
 * appends do not show. When the budget is exceeded, chunks are spilled from the oldest on, up to
 * but not including the one being written.
 */
#include "logs/log_store.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"

namespace varneth {

namespace {

std::atomic<size_t> live_shared{0};
std::atomic<uint64_t> store_numbers{0};

}  // namespace

// ---- StoreShared ----

StoreShared::StoreShared(std::shared_ptr<MemoryBudget> b) : budget(std::move(b)) {
    live_shared.fetch_add(1, std::memory_order_relaxed);
}

StoreShared::~StoreShared() {
    for (size_t i = 0; i < chunks.size(); ++i)
        delete chunks[i];
    // Runs once the store and the last of its views are gone, and takes back exactly what
    // account() has added so far.
    budget->add(-accounted);
    live_shared.fetch_sub(1, std::memory_order_relaxed);
}

size_t StoreShared::live() {
    return live_shared.load(std::memory_order_relaxed);
}

// ---- StoreView ----

size_t StoreView::chunk_index(uint64_t id) const {
    // Keeps chunk_first_ids[lo] <= id, with hi past the answer. With first ids 0, 100, 250 and id
    // 120: k = 1 moves lo to 1, k = 2 moves hi to 2, and chunk 1 is returned.
    size_t lo = 0, hi = chunks_;
    while (hi - lo > 1) {
        const size_t k = (lo + hi) / 2;
        (shared_->chunk_first_ids[k] <= id ? lo : hi) = k;
    }
    return lo;
}

StoreView::ChunkLines StoreView::chunk_lines(size_t i) const {
    const Chunk* c = shared_->chunks[i];
    // The view's last chunk ends at the view's own count, because the writer may have added lines
    // or chunks since. With first ids 0 and 100 and a count of 130, chunk 0 has 100 lines and
    // chunk 1 has 30.
    const uint64_t end = i + 1 < chunks_ ? shared_->chunk_first_ids[i + 1] : count_;
    return ChunkLines{c, c->first_id(), static_cast<uint32_t>(end - c->first_id())};
}

const ChunkCursor::Slot& ChunkCursor::fill(uint64_t id) {
    // Free slots are used up first; after that they are replaced in turn, so the 17th fill
    // overwrites slot 0, whether or not it was used recently.
    last_ = filled_ < SLOTS ? filled_++ : next_++ % SLOTS;
    const StoreView::ChunkLines c = store_.chunk_lines(store_.chunk_index(id));
    slots_[last_] = Slot{c, c.chunk->pin()};
    return slots_[last_];
}

LineRef StoreView::line_in(const ChunkLines& c, const ChunkPin& pin, uint64_t id,
                           const MarksPtr& marks) const {
    const LineHeader& h = pin.headers[id - c.first_id];
    LineRef::Parts p;
    p.id = id;
    p.timestamp = shared_->ts.get(id);
    p.has_date_time = h.flags & LineHeader::HAS_DATE_TIME;
    p.from_program = h.flags & LineHeader::FROM_PROGRAM;
    // One header field serves both kinds of line: append puts either the program row or the packed
    // level there, and the flag tells which.
    if (p.from_program)
        p.program_row = static_cast<ProgramRow>(h.program_row);
    else
        p.level = h.program_row;
    p.raw = line_text(pin.text, pin.headers, static_cast<uint32_t>(id - c.first_id));
    // With the flag, h.data is an index into data_ranges; without it, h.data is itself the start
    // and the data runs to the end of the line.
    if (h.flags & LineHeader::DATA_RANGE) {
        const auto& r = shared_->data_ranges[h.data];
        p.data_begin = r.first;
        p.data_end = r.second;
    } else {
        p.data_begin = h.data;
        p.data_end = static_cast<uint32_t>(p.raw.size());
    }
    const StreamRef& stream = shared_->streams[h.stream];
    p.stream = stream.get();
    return LineRef(p, pin.keep, stream, marks);
}

LineRef StoreView::line(uint64_t id, const MarksPtr& marks) const {
    const ChunkLines c = chunk_lines(chunk_index(id));
    const ChunkPin pin = c.chunk->pin();
    if (!pin) return {};
    return line_in(c, pin, id, marks);
}

std::optional<uint64_t> StoreView::row_of(uint64_t id) const {
    if (id >= count_) return std::nullopt;
    const TsIndex& ts = shared_->ts;
    const TsIndex::TimeKey key = ts.key(id);
    // Counts the lines that sort before this one, by key and then by id, which is its row. If ids
    // 0, 1, 2 have stamps 5, 3, 5, the order is 1, 0, 2, and id 2 has two lines before it: row 2.
    const uint64_t row = order_->count_while([&](uint32_t other) {
        const TsIndex::TimeKey k = ts.key(other);
        return k < key || (!(key < k) && other < id);
    });
    if (row < count_ && order_->at(row) == id) return row;
    return std::nullopt;
}

uint64_t StoreView::first_row_from(int64_t t) const {
    const TsIndex& ts = shared_->ts;
    const TsIndex::TimeKey key{true, t};
    // Lines stamped exactly t are not counted, so the first of them is the result; if every line
    // is earlier, the result is the view's size.
    return order_->count_while([&](uint32_t other) { return ts.key(other) < key; });
}

// ---- LogStore ----

LogStore::LogStore(StoreOptions options)
    : options_(std::move(options)),
      shared_(std::make_shared<StoreShared>(options_.budget ? options_.budget : MemoryBudget::process())),
      order_(shared_->ts) {
    // An empty view is published at once, so that snapshot() has something to dereference before
    // the first publish().
    published_.store(std::make_shared<const StoreView>(shared_, 0, 0, order_.publish()));
}

LogStore::~LogStore() = default;

Chunk& LogStore::chunk_for(size_t text_bytes) {
    if (current_ && current_->has_room(text_bytes)) return *current_;
    const bool first = current_ == nullptr;
    if (current_) current_->seal();
    // The chunk starts at count_, the id append is about to give out, so chunk_for must run before
    // count_ goes up. A line larger than TEXT_BYTES gets a chunk sized for it, with one byte more.
    current_ = new Chunk(count_, std::max(Chunk::TEXT_BYTES, text_bytes + 1));
    shared_->chunks.emplace_back(current_);
    shared_->chunk_first_ids.emplace_back(current_->first_id());
    if (!first) spill_over_budget();
    return *current_;
}

uint64_t LogStore::append(const StreamRef& stream, std::string_view raw, const LineFields& fields,
                          std::optional<ProgramRow> program) {
    // Lines longer than 4 GiB cannot come out of the reader; cut rather than overflow.
    raw = raw.substr(0, std::numeric_limits<uint32_t>::max() - 1);
    LineHeader h;
    const auto size = static_cast<uint32_t>(raw.size());
    auto [it, fresh] = stream_index_.try_emplace(stream.get(), 0);
    if (fresh) {
        // More streams than an index holds cannot come from one view; the last one stands in.
        it->second = static_cast<uint16_t>(std::min<size_t>(shared_->streams.size(), UINT16_MAX));
        if (shared_->streams.size() <= UINT16_MAX) shared_->streams.emplace_back(stream);
    }
    h.stream = it->second;
    if (levels_.size() <= h.stream) levels_.resize(size_t{h.stream} + 1);
    const TextScan scan = scan_text(raw);
    if (scan.non_ascii) h.flags |= LineHeader::NON_ASCII;
    if (scan.has_lf) h.flags |= LineHeader::HAS_LF;
    const bool dated = fields.timestamp && fields.has_date_time;
    if (dated) h.flags |= LineHeader::HAS_DATE_TIME;
    // Clamping keeps begin <= end <= size: for a 10-byte line with fields 12 and 5, both become 10
    // and the data is empty.
    const uint32_t begin = std::min<uint32_t>(fields.data_begin, size);
    const uint32_t end = std::clamp<uint32_t>(fields.data_end, begin, size);
    // The level is read once, here; a row of the program's own between two lines of a stream
    // ends whatever stack trace the first one started.
    if (program) {
        h.flags |= LineHeader::FROM_PROGRAM;
        h.program_row = static_cast<uint8_t>(*program);
        levels_[h.stream].reset();
        last_level_ = 0;
    } else {
        h.program_row = last_level_ = levels_[h.stream].next(raw.substr(begin, end - begin)).pack();
    }
    if (end == size) {
        h.data = begin;
    } else {
        h.flags |= LineHeader::DATA_RANGE;
        h.data = static_cast<uint32_t>(shared_->data_ranges.emplace_back(begin, end));
    }
    chunk_for(raw.size()).append(raw, h);
    resident_text_ += raw.size() + 1 + sizeof(LineHeader);
    // The time stamp goes in before the id enters the order, which is built on this index and is
    // handed nothing but the id.
    shared_->ts.push(fields.timestamp);
    const uint64_t id = count_++;
    order_.insert(static_cast<uint32_t>(id));
    return id;
}

void LogStore::account() {
    const int64_t now = static_cast<int64_t>(resident_text_ + shared_->ts.bytes() + order_.bytes() +
                                             shared_->data_ranges.bytes());
    // Only the difference is added, as the budget may be shared: going from 100 to 130 adds 30,
    // and falling to 90 after a spill adds -40.
    shared_->budget->add(now - shared_->accounted);
    shared_->accounted = now;
    accounted_.store(now, std::memory_order_relaxed);
}

void LogStore::spill_over_budget() {
    account();
    if (spill_stopped_) return;
    const size_t newest = shared_->chunks.size() - 1;  // the one being written stays
    while (shared_->budget->over() && resident_from_ < newest) {
        Chunk* chunk = shared_->chunks[resident_from_];
        if (!spill_) {
            if (options_.spill_dir) {
                spill_.emplace(*options_.spill_dir, nullptr,
                               fmt::format("store-{}", store_numbers.fetch_add(1)));
            } else if (auto dir = SpillDir::process()) {
                spill_.emplace((*dir)->path(), *dir, fmt::format("store-{}", store_numbers.fetch_add(1)));
            } else {
                // Stopping is final for this store: later calls still account but move nothing,
                // and text stays in memory.
                spill_stopped_ = true;
                spill_failure_ = dir.error().to_string();
                return;
            }
        }
        const size_t bytes = chunk->resident_bytes();
        if (auto r = chunk->spill(*spill_); !r) {
            spill_stopped_ = true;
            spill_failure_ = r.error().to_string();
            return;
        }
        resident_text_ -= bytes;
        ++resident_from_;
        // Brings the budget up to date before the loop tests it again; otherwise the memory just
        // freed would not count and further chunks would be spilled needlessly.
        account();
    }
}

StoreView LogStore::publish() {
    auto view = std::make_shared<const StoreView>(shared_, count_, shared_->chunks.size(), order_.publish());
    published_.store(view, std::memory_order_release);
    // Stored after the view, so a reader that sees this count through size() and then calls
    // snapshot() gets a view with at least that many lines.
    published_count_.store(count_, std::memory_order_release);
    account();
    if (shared_->budget->over()) spill_over_budget();
    return *view;
}

StoreView LogStore::snapshot() const {
    return *published_.load(std::memory_order_acquire);
}

}  // namespace varneth
