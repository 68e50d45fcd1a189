/*
 * Matches arriving log lines against the active searches and scans the stored lines for a search
 * added later. An arriving line is tested first, then appended to the store, and the id it gets
 * there is marked in the entries it hit. A later search takes the path add, run on one or more
 * threads, install: add splits the line ids between scan and worker, and install moves the scan's
 * counts into the active list. The SearchEntry is shared by scan, worker and readers; the other
 * writer state needs the model's write lock. publish copies that state into a view for readers.
 */
#include "logs/search_svc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "logs/block_scan.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::logs::search_svc";

// A spilled chunk is mapped while a scan reads it, and its pages count as the process's own: only
// so many are mapped for scans at once, about 3 % of the memory budget (at least two, one per
// core of a small machine), so that a search over days of logs stays near the budget instead of
// adding a chunk per scan thread.
class SpilledScans {
  public:
    static SpilledScans& get() {
        static SpilledScans s;
        return s;
    }
    void enter(uint64_t budget) {
        // Dividing before multiplying keeps the product from overflowing. A budget worth 1000
        // chunks of text allows 30 places; one worth 50 comes to 1 and is raised to 2.
        const uint64_t limit = std::max<uint64_t>(2, budget / 100 * 3 / Chunk::TEXT_BYTES);
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return mapped_ < limit; });
        ++mapped_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            --mapped_;
        }
        // Wakes every waiter, since callers may wait with different limits: a single wake-up could
        // go to one whose limit is still reached while another could go on.
        room_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable room_;
    uint64_t mapped_ = 0;
};

// Holds a place among the spilled chunks mapped for scans while it lives (none for a chunk in
// memory).
class SpilledScan {
  public:
    // The answer is kept in spilled_, so that the destructor gives back exactly what was taken,
    // whatever the chunk's state is by then.
    SpilledScan(const Chunk& chunk, const MemoryBudget& budget) : spilled_(chunk.spilled()) {
        if (spilled_) SpilledScans::get().enter(budget.limit());
    }
    ~SpilledScan() {
        if (spilled_) SpilledScans::get().leave();
    }
    SpilledScan(const SpilledScan&) = delete;
    SpilledScan& operator=(const SpilledScan&) = delete;

  private:
    const bool spilled_;
};
}  // namespace

ColorTable COLORS;

Color32 color_for_query(const std::string& query) {
    {
        std::shared_lock lock(COLORS.mutex);
        if (auto it = COLORS.map.find(query); it != COLORS.map.end()) return it->second;
    }
    // Drawn outside the lock. The fixed version and variant bits of a v4 UUID lie in bytes 6 and
    // 8, so the first three bytes are fully random.
    const Uuid random = Uuid::new_v4();
    const Color32 color{random.bytes[0], random.bytes[1], random.bytes[2], 255};
    std::unique_lock lock(COLORS.mutex);
    COLORS.map[query] = color;
    return color;
}

// ---- SearchEntry ----

uint64_t SearchEntry::earlier_at(uint64_t k) const {
    // Needs k < earlier_count, and a finished scan. Takes the last leaf whose prefix is not above
    // k, which also skips leaves without a match: with prefixes 0, 2, 2, 5 and k = 2 the search
    // stops at index 3, so leaf 2 is chosen and `left` is 0, its first match.
    const auto it = std::upper_bound(leaf_prefix.begin(), leaf_prefix.end(), k);
    const size_t leaf = static_cast<size_t>(it - leaf_prefix.begin()) - 1;
    uint64_t left = k - leaf_prefix[leaf];
    const order::Leaf& l = *frozen_leaves[leaf];
    for (uint32_t i = 0; i < l.n; ++i) {
        if (!earlier.test(l.ids[i])) continue;
        if (left == 0) return l.ids[i];
        --left;
    }
    return l.ids[l.n - 1];  // not reached: the counts come from these very bits
}

// ---- SearchView ----

const SearchItem* SearchView::find(const Uuid& id) const {
    // Looks through the active searches only; a pending one gives null.
    for (const SearchItem& item : items)
        if (item.search->id == id) return &item;
    return nullptr;
}

std::vector<SearchPtr> SearchView::searches_of(uint64_t line) const {
    std::vector<SearchPtr> out;
    for (const auto& [weak, entry] : marks) {
        if (!entry->contains(line)) continue;
        // A mark outlives its search in views already published, so a search nobody holds any more
        // is left out here.
        if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
}

bool SearchView::matched_by(uint64_t line, const Uuid& search) const {
    for (const auto& [weak, entry] : marks)
        if (entry->id == search && entry->contains(line) && !weak.expired()) return true;
    return false;
}

// ---- ScanJob ----

ScanJob::ScanJob(std::shared_ptr<SearchEntry> e, SearchPtr s, StoreView v, SearchPtr r)
    : entry(std::move(e)), search(std::move(s)), replaces(std::move(r)), view(std::move(v)) {}

// May be called from several threads at once; they share out the chunks through next_, and each
// collects its minutes locally, so the merge lock is taken once per call.
bool ScanJob::run() {
    running_.fetch_add(1, std::memory_order_acq_rel);
    BlockScanner scanner(search->regex);
    MinuteCountsBuilder minutes;
    uint64_t count = 0;
    const size_t parts = view.chunk_count();
    const TsIndex& ts = view.ts();
    // Cancellation is tested before a chunk is claimed, so a claimed chunk is always carried
    // through and counted in done_.
    for (size_t i; !entry->cancelled.load(std::memory_order_relaxed) &&
                   (i = next_.fetch_add(1, std::memory_order_relaxed)) < parts;) {
        const StoreView::ChunkLines c = view.chunk_lines(i);
        const SpilledScan place(*c.chunk, *view.shared().budget);  // outlives the pin
        const ChunkPin pin = c.chunk->pin();
        // A chunk that cannot be read adds no matches but still counts as done below; otherwise
        // done_ would never reach `parts` and the search would stay pending.
        if (!pin) {
            LOG_ERROR("Failed to read stored lines {} to {} for a new search", c.first_id,
                      c.first_id + c.count);
        } else {
            scanner.scan(pin, c.count, [&](uint32_t k) {
                const uint64_t id = c.first_id + k;
                entry->earlier.set(id);
                ++count;
                if (pin.headers[k].flags & LineHeader::HAS_DATE_TIME) minutes.add(minute_key_of(ts.ts(id)));
            });
        }
        const size_t done = done_.fetch_add(1, std::memory_order_acq_rel) + 1;
        // Capped at 999, because 1000 is set by finish() alone. The callback comes when a 2 % step
        // is crossed: with 40 parts, going from 6 to 7 done moves 150 to 175 per mille, step 7 to
        // step 8.
        const auto permille = static_cast<uint32_t>(std::min<size_t>(999, done * 1000 / parts));
        const uint32_t before = entry->progress.exchange(permille, std::memory_order_relaxed);
        if (on_progress && permille / 20 != before / 20) on_progress();
    }
    // Merged before running_ drops, so whoever leaves last finds the results of all the others in
    // place.
    if (count > 0) {
        std::lock_guard lock(merge_mutex_);
        histogram.add_all(*minutes.publish());
        count_ += count;
    }
    // Only the last thread to leave may finish the job. It may also have left before the others
    // joined, hence the check of done_, and a thread that joins after the end sees everything
    // done, hence finished_. With no stored chunk at all, the first call finishes at once.
    if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    if (done_.load(std::memory_order_acquire) < parts || entry->cancelled.load()) return false;
    if (finished_.exchange(true)) return false;
    finish();
    return true;
}

// Counts the matches leaf by leaf in the order the view had when the search was added. Leaves with
// 2, 0 and 3 matches give the prefixes 0, 2, 2, 5, one more than there are leaves. The raw leaf
// pointers stay valid because `frozen` holds the order.
void ScanJob::finish() {
    std::lock_guard lock(merge_mutex_);
    SearchEntry& e = *entry;
    e.frozen = view.order_ptr();
    e.leaf_prefix.push_back(0);
    uint64_t total = 0;
    e.frozen->for_each_leaf([&](const order::Leaf& leaf) {
        for (uint32_t i = 0; i < leaf.n; ++i)
            total += e.earlier.test(leaf.ids[i]);
        e.frozen_leaves.push_back(&leaf);
        e.leaf_prefix.push_back(total);
        return true;
    });
    e.earlier_count = total;
    e.progress.store(1000, std::memory_order_relaxed);
}

// ---- SearchSvc ----

SearchSvc::SearchSvc(std::vector<SearchPtr> initial) {
    for (auto& s : initial) {
        Active a;
        // With added_at 0 all lines fall into the `later` set, so no scan is needed and the search
        // is ready at once. The entry is built before `s` is moved from.
        a.entry = std::make_shared<SearchEntry>(s, 0);
        a.search = std::move(s);
        a.ready = true;
        marks_.emplace_back(a.search, a.entry);
        active_.push_back(std::move(a));
    }
}

void SearchSvc::handle_log_line(LogStore& store, std::optional<int64_t>& last, const StreamRef& stream,
                                std::string_view line) {
    // Reused by the worker from line to line, so that matching allocates nothing.
    thread_local MatchText text;
    // Points into active_, so it is valid only within one call, while the list does not change.
    thread_local std::vector<Active*> hits;
    text.reset(line);
    hits.clear();
    for (Active& a : active_)
        if (a.search->matches(text)) hits.push_back(&a);
    const LineFields fields = read_line_fields(line, last);
    const uint64_t id = store.append(stream, line, fields);
    // Without a time stamp of its own the line still counts as a match, but enters no minute
    // count.
    if (!fields.has_date_time) {
        for (Active* a : hits) {
            a->entry->later.set(id);
            ++a->later_count;
        }
        return;
    }
    const int64_t minute = minute_key_of(*fields.timestamp);
    minutes_.add(minute);
    if (const LogLevel level = store.last_level().level; level != LogLevel::None)
        level_minutes_[static_cast<size_t>(level)].add(minute);
    for (Active* a : hits) {
        a->entry->later.set(id);
        ++a->later_count;
        a->histogram.add(minute);
        a->has_histogram = true;
    }
}

void SearchSvc::handle_notice(LogStore& store, const Notice& notice) {
    LineFields f;
    // A notice without a time gets the current one. `last` is not involved, so notices leave the
    // worker's last parsed time stamp alone.
    f.timestamp = notice.timestamp ? *notice.timestamp
                                   : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
    f.has_date_time = true;
    f.data_begin = 0;
    f.data_end = static_cast<uint32_t>(std::min<size_t>(notice.text.size(), UINT32_MAX - 1));
    store.append(notice.stream, notice.text, f, notice.kind);
}

std::shared_ptr<ScanJob> SearchSvc::add(const SearchPtr& search, const StoreView& view, SearchPtr replaces) {
    Active a;
    a.search = search;
    // view.size() is the dividing line: with 100 lines stored, ids below 100 belong to the scan
    // and the rest to the worker. No line may be appended between taking the view and this call,
    // or neither side would match it.
    a.entry = std::make_shared<SearchEntry>(search, view.size());
    a.replaces = std::move(replaces);
    auto job = std::make_shared<ScanJob>(a.entry, search, view, a.replaces);
    active_.push_back(std::move(a));
    return job;
}

void SearchSvc::install(ScanJob& job) {
    const auto it =
        std::find_if(active_.begin(), active_.end(), [&](const Active& a) { return a.entry == job.entry; });
    if (it == active_.end()) return;  // removed meanwhile
    Active& a = *it;
    a.histogram.add_all(*job.histogram.publish());
    a.has_histogram = true;
    a.ready = true;
    // Marks appear only now, so readers never ask for the earlier lines of an entry whose scan is
    // still running.
    marks_.emplace_back(a.search, a.entry);
    if (!a.replaces) return;
    const SearchPtr old = std::exchange(a.replaces, nullptr);
    const auto old_it =
        std::find_if(active_.begin(), active_.end(), [&](const Active& x) { return x.search == old; });
    if (old_it == active_.end()) return;  // no longer active: the new one stays at the end
    const size_t from = static_cast<size_t>(it - active_.begin());
    const size_t to = static_cast<size_t>(old_it - active_.begin());
    // The new search moves into the old one's slot, which drops the old one: A, B, C, N with N
    // replacing B becomes A, N, C. The old marks stay in marks_ until nobody holds that search.
    active_[to] = std::move(active_[from]);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(from));
}

bool SearchSvc::remove(const Uuid& id) {
    const auto it =
        std::find_if(active_.begin(), active_.end(), [&](const Active& a) { return a.search->id == id; });
    if (it == active_.end()) return false;
    bool settled_here = false;
    if (!it->ready) {
        it->entry->cancelled.store(true);
        // The exchange lets a pending search be counted as done once, here or elsewhere. Removing
        // a pending replacement leaves the search it was to replace active.
        settled_here = !it->entry->settled.exchange(true);
    }
    active_.erase(it);
    return settled_here;
}

void SearchSvc::cancel_all() {
    for (Active& a : active_)
        if (!a.ready) a.entry->cancelled.store(true);
}

std::shared_ptr<const SearchView> SearchSvc::publish() {
    auto v = std::make_shared<SearchView>();
    for (Active& a : active_) {
        if (a.ready) {
            v->searches.push_back(a.search);
            v->items.push_back(SearchItem{a.search, a.entry, a.entry->earlier_count + a.later_count,
                                          a.later_count, a.has_histogram ? a.histogram.publish() : nullptr});
        } else if (!a.replaces) {
            v->pending.push_back(PendingSearch{a.search, a.entry});
        }
    }
    v->minutes = minutes_.publish();
    for (size_t l = 1; l < level_minutes_.size(); ++l)
        v->level_minutes[l] = level_minutes_[l].publish();
    // Dropped before the copy, so that the new view does not keep the match sets of vanished
    // searches alive.
    std::erase_if(marks_, [](const auto& m) { return m.first.expired(); });
    v->marks = marks_;
    return v;
}

size_t SearchSvc::bytes() const {
    size_t n = minutes_.bytes();
    for (const MinuteCountsBuilder& b : level_minutes_)
        n += b.bytes();
    // Goes through marks_ rather than active_, so the sets of a removed search count for as long
    // as they are kept.
    for (const auto& [weak, entry] : marks_)
        n += entry->earlier.bytes() + entry->later.bytes();
    for (const Active& a : active_)
        n += a.histogram.bytes();
    return n;
}

}  // namespace varneth
