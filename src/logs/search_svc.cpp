#include "logs/search_svc.h"

#include <algorithm>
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

SearchSvc::SearchSvc(std::vector<SearchPtr> initial, WorkerSender sender_) : sender(std::move(sender_)) {
    for (auto& s : initial) {
        matches.emplace(s->id, std::vector<LogDataPtr>{});
        searches.push_back(std::move(s));
    }
}

Result<SearchPtr> SearchSvc::search(std::optional<Uuid> id, std::string name, std::string_view query,
                                    std::optional<Color32> color) {
    auto regex = Regex::compile(query);
    if (!regex) return std::unexpected(regex.error());
    const Color32 c = color ? *color : color_for_query(std::string(query));
    auto s = std::make_shared<Search>(id ? *id : Uuid::new_v4(), std::move(*regex),
                                      SearchDisplay{std::move(name), c, U'\u23FA'});
    if (auto r = add_search(s); !r) return std::unexpected(r.error());
    return s;
}

Result<void> SearchSvc::add_search(SearchPtr search) {
    // `sender` never changes after construction, so no lock is needed to use it, and none may be
    // held while this waits for room.
    return sender.send(WorkerMsg{AddSearch{std::move(search)}});
}

Result<void> SearchSvc::stop() {
    return sender.send(WorkerMsg{Stop{}});
}

void SearchSvc::remove_search(const SearchPtr& search) {
    if (!search) return;
    const Uuid id = search->id;
    matches.erase(id);
    auto it = std::find_if(searches.begin(), searches.end(),
                           [&](const SearchPtr& s) { return s == search || s->id == id; });
    if (it != searches.end()) searches.erase(it);
    histograms.erase(id);
}

void SearchSvc::handle_add_search(LogStore& store, const SearchPtr& search) {
    std::vector<size_t> positions;
    std::vector<LogDataPtr> kept;
    std::map<int64_t, uint32_t> histogram;
    {
        auto lines = store.read();
        MatchText text;
        for (size_t i = 0; i < lines.size(); ++i) {
            const LogDataPtr& rec = lines[i];
            text.reset(rec->raw());
            if (!search->matches(text)) continue;
            positions.push_back(i);
            kept.push_back(rec);
            if (auto minute = rec->minute_key()) ++histogram[*minute];
        }
    }
    {
        std::unique_lock lock(mutex_);
        histograms[search->id] = std::move(histogram);
    }
    std::unique_lock store_lock(store.mutex());
    const auto& lines = store.lines_unlocked();
    const std::weak_ptr<Search> weak = search;
    for (size_t pos : positions)
        if (pos < lines.size()) lines[pos]->add_search(weak);
    std::unique_lock lock(mutex_);
    searches.push_back(search);
    matches[search->id] = std::move(kept);
}

void SearchSvc::handle_log_line(LogStore& store, std::optional<int64_t>& last, LogLine& msg) {
    // Reused by the worker from line to line, so that matching allocates nothing.
    thread_local MatchText text;
    thread_local std::vector<const SearchPtr*> hits;  // into `searches`, valid under the lock
    text.reset(msg.line);
    hits.clear();
    LogDataPtr rec;
    {
        // One hold for matching, counting and the match lists: the searches cannot change between
        // the match and the update, and the lock is taken once per line instead of twice.
        std::unique_lock lock(mutex_);
        for (const auto& s : searches)
            if (s->matches(text)) hits.push_back(&s);
        std::vector<std::weak_ptr<Search>> weak(hits.size());
        for (size_t i = 0; i < hits.size(); ++i)
            weak[i] = *hits[i];
        rec = make_log_data(msg.stream, msg.line, last, std::move(weak), &store.arena());
        const auto minute = rec->minute_key();
        if (minute) minutes.insert(*minute);
        for (const SearchPtr* s : hits) {
            auto m = matches.find((*s)->id);
            if (m == matches.end()) continue;
            if (minute) ++histograms[(*s)->id][*minute];
            m->second.push_back(rec);
        }
    }
    store.insert(std::move(rec));
}

}  // namespace varneth
