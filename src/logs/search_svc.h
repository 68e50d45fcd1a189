#pragma once
// The searches of one log view: which lines match each search, how many per minute, and the
// minutes in which lines arrived. The view's worker does all the matching, for arriving lines
// and, when a search is added, for the lines already stored; the GUI thread removes searches.
//
// A search is matched against the raw line as delivered (time stamp included), both for lines
// that arrive and for lines stored before the search was added, so the answer for a line does
// not depend on when the search was added.
//
// Locking: the state is guarded by the service's own lock; readers hold a ReadGuard. Lock order:
// a log store before its search service, the search service before a search's display.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/color.h"
#include "logs/log_data.h"
#include "logs/log_store.h"
#include "logs/worker_msg.h"

namespace varneth {

// Query text to colour, for the whole run: the same query gets the same colour in every view.
struct ColorTable {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Color32> map;
};
extern ColorTable COLORS;

// The colour of `query` from COLORS, drawing and storing a random opaque one when it has none.
Color32 color_for_query(const std::string& query);

using MinuteCounts = std::map<int64_t, uint32_t>;

class SearchSvc {
  public:
    // Shared read access to the searches, their matches and counts for as long as it lives.
    class ReadGuard {
      public:
        explicit ReadGuard(const SearchSvc& svc) : lock_(svc.mutex_), svc_(svc) {}
        // The active searches, oldest first.
        const std::vector<SearchPtr>& searches() const { return svc_.searches_; }
        // The active search with this id, or null.
        const SearchPtr* find(const Uuid& id) const;
        // A search's matching lines, in store order for the lines stored when it was added, then
        // in arrival order; empty for an unknown search.
        std::span<const LogDataPtr> matches(const Uuid& id) const;
        // A search's matching lines per minute key; null for an unknown search.
        const MinuteCounts* histogram(const Uuid& id) const;
        // The minute keys of every parsed line.
        const std::set<int64_t>& minutes() const { return svc_.minutes_; }

      private:
        std::shared_lock<std::shared_mutex> lock_;
        const SearchSvc& svc_;
    };

    // Each initial search starts with an empty match list and no histogram.
    explicit SearchSvc(std::vector<SearchPtr> initial);

    ReadGuard read() const { return ReadGuard(*this); }

    // Any thread not holding a ReadGuard of this service.
    void remove_search(const Uuid& id);

    // ---- the worker ----
    // Runs a new search over the stored lines and makes it active.
    void handle_add_search(LogStore& store, const SearchPtr& search);
    // Runs `replacement` over the stored lines and puts it in place of `old` (same position);
    // when `old` is no longer active, `replacement` is added at the end.
    void handle_replace_search(LogStore& store, const SearchPtr& old, const SearchPtr& replacement);
    // Matches, builds and stores one arriving line. `last`: the worker's last parsed timestamp.
    void handle_log_line(LogStore& store, std::optional<int64_t>& last, const StreamRef& stream,
                         std::string_view line);
    void handle_log_line(LogStore& store, std::optional<int64_t>& last, LogLine& msg) {
        handle_log_line(store, last, msg.stream, msg.line);
    }
    // Stores a row of the program's own; no search sees it.
    void handle_notice(LogStore& store, const Notice& notice);

  private:
    struct Matched {
        std::vector<LogDataPtr> lines;
        MinuteCounts histogram;
    };
    Matched run_over_store(LogStore& store, const SearchPtr& search) const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<Uuid, MinuteCounts, UuidHash> histograms_;
    std::set<int64_t> minutes_;
    std::unordered_map<Uuid, std::vector<LogDataPtr>, UuidHash> matches_;
    std::vector<SearchPtr> searches_;
};

using SearchSvcPtr = std::shared_ptr<SearchSvc>;

}  // namespace varneth
