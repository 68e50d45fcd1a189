/*
 * Looks up, walks and builds per-minute counts kept in sorted pages of 1,024 slots, where a zero
 * slot means no count. add turns a key into a page start and a slot, then changes the page in
 * place or, once publish has handed it out, in a fresh copy. publish lists the current pages in a
 * new MinuteCounts and marks them shared, so a published object keeps its values while the builder
 * goes on.
 */
#include "logs/minute_counts.h"

#include <algorithm>

namespace varneth {

namespace {

// Rounds towards minus infinity where C++ division rounds towards zero: minute -1 gives page -1
// (first -1024, slot 1023), not page 0 with a negative slot.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// ---- MinuteCounts ----

uint32_t MinuteCounts::count_at(int64_t minute_key) const {
    // Any second of a minute finds it: 61 and 119 both give minute 1.
    const int64_t minute = floor_div(minute_key, 60);
    const int64_t first = floor_div(minute, PAGE_MINUTES) * PAGE_MINUTES;
    const auto it = std::lower_bound(pages_.begin(), pages_.end(), first,
                                     [](const auto& p, int64_t f) { return p->first < f; });
    if (it == pages_.end() || (*it)->first != first) return 0;
    return (*it)->counts[minute - first];
}

size_t MinuteCounts::size() const {
    size_t n = 0;
    for (const auto& p : pages_)
        n += p->used;
    return n;
}

MinuteCounts::iterator::iterator(const MinuteCounts* c, size_t page, size_t slot)
    : c_(c), page_(page), slot_(slot) {
    settle();
}

void MinuteCounts::iterator::settle() {
    while (page_ < c_->pages_.size()) {
        const Page& p = *c_->pages_[page_];
        while (slot_ < static_cast<size_t>(PAGE_MINUTES) && p.counts[slot_] == 0)
            ++slot_;
        if (slot_ < static_cast<size_t>(PAGE_MINUTES)) return;
        ++page_;
        slot_ = 0;
    }
    // Past the last page the state is (pages_.size(), 0), which is what end() holds, so a loop
    // over the counts stops.
    slot_ = 0;
}

MinuteCounts::iterator::value_type MinuteCounts::iterator::operator*() const {
    const Page& p = *c_->pages_[page_];
    return {(p.first + static_cast<int64_t>(slot_)) * 60, p.counts[slot_]};
}

MinuteCounts::iterator& MinuteCounts::iterator::operator++() {
    ++slot_;
    settle();
    return *this;
}

// ---- MinuteCountsBuilder ----

void MinuteCountsBuilder::add(int64_t minute_key, uint32_t n) {
    // A zero must not reach the page: used would count a minute whose slot still reads as empty.
    if (n == 0) return;
    const int64_t minute = floor_div(minute_key, 60);
    const int64_t first = floor_div(minute, MinuteCounts::PAGE_MINUTES) * MinuteCounts::PAGE_MINUTES;
    // Most lines fall into the newest page.
    auto it = (!pages_.empty() && pages_.back().page->first == first)
                  ? pages_.end() - 1
                  : std::lower_bound(pages_.begin(), pages_.end(), first,
                                     [](const Slot& s, int64_t f) { return s.page->first < f; });
    if (it == pages_.end() || it->page->first != first) {
        auto page = std::make_shared<MinuteCounts::Page>();
        page->first = first;
        it = pages_.insert(it, Slot{std::move(page), false});
    } else if (it->shared) {
        it->page = std::make_shared<MinuteCounts::Page>(*it->page);
        it->shared = false;
    }
    uint32_t& c = it->page->counts[minute - first];
    if (c == 0) ++it->page->used;
    c += n;
    changed_ = true;
}

void MinuteCountsBuilder::add_all(const MinuteCounts& other) {
    for (const auto& [key, count] : other)
        add(key, count);
}

std::shared_ptr<const MinuteCounts> MinuteCountsBuilder::publish() {
    if (!changed_ && last_) return last_;
    auto out = std::make_shared<MinuteCounts>();
    out->pages_.reserve(pages_.size());
    for (Slot& s : pages_) {
        s.shared = true;
        out->pages_.push_back(s.page);
    }
    last_ = out;
    changed_ = false;
    return out;
}

}  // namespace varneth
