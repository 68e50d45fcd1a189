#include "logs/search_svc.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace varneth {

ColorTable COLORS;

Color32 color_for_query(const std::string& query) {
    {
        std::shared_lock lock(COLORS.mutex);
        if (auto it = COLORS.map.find(query); it != COLORS.map.end()) return it->second;
    }
    const Uuid random = Uuid::new_v4();
    const Color32 color{random.bytes[0], random.bytes[1], random.bytes[2], 255};
    std::unique_lock lock(COLORS.mutex);
    COLORS.map[query] = color;
    return color;
}

// ---- ReadGuard ----

const SearchPtr* SearchSvc::ReadGuard::find(const Uuid& id) const {
    for (const SearchPtr& s : svc_.searches_)
        if (s->id == id) return &s;
    return nullptr;
}

std::span<const LogDataPtr> SearchSvc::ReadGuard::matches(const Uuid& id) const {
    const auto it = svc_.matches_.find(id);
    if (it == svc_.matches_.end()) return {};
    return it->second;
}

const MinuteCounts* SearchSvc::ReadGuard::histogram(const Uuid& id) const {
    const auto it = svc_.histograms_.find(id);
    return it == svc_.histograms_.end() ? nullptr : &it->second;
}

// ---- SearchSvc ----

SearchSvc::SearchSvc(std::vector<SearchPtr> initial) {
    for (auto& s : initial) {
        matches_.emplace(s->id, std::vector<LogDataPtr>{});
        searches_.push_back(std::move(s));
    }
}

void SearchSvc::remove_search(const Uuid& id) {
    std::unique_lock lock(mutex_);
    matches_.erase(id);
    auto it =
        std::find_if(searches_.begin(), searches_.end(), [&](const SearchPtr& s) { return s->id == id; });
    if (it != searches_.end()) searches_.erase(it);
    histograms_.erase(id);
}

SearchSvc::Matched SearchSvc::run_over_store(LogStore& store, const SearchPtr& search) const {
    Matched m;
    auto lines = store.read();
    MatchText text;
    for (size_t i = 0; i < lines.size(); ++i) {
        const LogDataPtr& rec = lines[i];
        if (rec->from_program()) continue;
        text.reset(rec->raw());
        if (!search->matches(text)) continue;
        m.lines.push_back(rec);
        if (auto minute = rec->minute_key()) ++m.histogram[*minute];
    }
    return m;
}

void SearchSvc::handle_add_search(LogStore& store, const SearchPtr& search) {
    Matched m = run_over_store(store, search);
    // Only this thread changes the store, so the matched records are still the stored ones.
    const std::weak_ptr<Search> weak = search;
    for (const LogDataPtr& rec : m.lines)
        rec->add_search(weak);
    std::unique_lock lock(mutex_);
    searches_.push_back(search);
    histograms_[search->id] = std::move(m.histogram);
    matches_[search->id] = std::move(m.lines);
}

void SearchSvc::handle_replace_search(LogStore& store, const SearchPtr& old, const SearchPtr& replacement) {
    Matched m = run_over_store(store, replacement);
    const std::weak_ptr<Search> weak = replacement;
    for (const LogDataPtr& rec : m.lines)
        rec->add_search(weak);
    std::unique_lock lock(mutex_);
    auto it = std::find(searches_.begin(), searches_.end(), old);
    if (it != searches_.end())
        *it = replacement;
    else
        searches_.push_back(replacement);
    if (old->id != replacement->id) {
        matches_.erase(old->id);
        histograms_.erase(old->id);
    }
    histograms_[replacement->id] = std::move(m.histogram);
    matches_[replacement->id] = std::move(m.lines);
}

void SearchSvc::handle_log_line(LogStore& store, std::optional<int64_t>& last, LogLine& msg) {
    // Reused by the worker from line to line, so that matching allocates nothing.
    thread_local MatchText text;
    thread_local std::vector<const SearchPtr*> hits;  // into `searches_`, valid under the lock
    text.reset(msg.line);
    hits.clear();
    LogDataPtr rec;
    {
        // One hold for matching, counting and the match lists: the searches cannot change between
        // the match and the update, and the lock is taken once per line instead of twice.
        std::unique_lock lock(mutex_);
        for (const auto& s : searches_)
            if (s->matches(text)) hits.push_back(&s);
        std::vector<std::weak_ptr<Search>> weak(hits.size());
        for (size_t i = 0; i < hits.size(); ++i)
            weak[i] = *hits[i];
        rec = make_log_data(msg.stream, msg.line, last, std::move(weak), &store.arena());
        const auto minute = rec->minute_key();
        if (minute) minutes_.insert(*minute);
        for (const SearchPtr* s : hits) {
            auto m = matches_.find((*s)->id);
            if (m == matches_.end()) continue;
            if (minute) ++histograms_[(*s)->id][*minute];
            m->second.push_back(rec);
        }
    }
    store.insert(std::move(rec));
}

void SearchSvc::handle_notice(LogStore& store, const Notice& notice) {
    LogData::Fields f;
    f.id = new_record_id();
    f.stream = notice.stream;
    f.raw = notice.text;
    f.from_program = true;
    f.program_row = notice.kind;
    f.timestamp = notice.timestamp ? *notice.timestamp
                                   : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
    f.has_date_time = true;
    store.insert(LogData::create(std::move(f), &store.arena()));
}

}  // namespace varneth
