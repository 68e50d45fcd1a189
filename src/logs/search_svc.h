#pragma once
// The searches of one log view: which lines match each search, how many per minute, and the
// minutes in which lines arrived. The GUI thread creates and removes searches; the view's
// stream worker does all the matching, for arriving lines and, when a search is added, for the
// lines already stored.
//
// A search is matched against the raw line as delivered (time stamp included), both for lines
// that arrive and for lines stored before the search was added, so the answer for a line does
// not depend on when the search was added.
//
// Locking: the fields below are guarded by `mutex()`. Lock order: a log store before its
// search service, the search service before a search's display lock. `search`, `add_search`
// and `stop` may wait for room in the worker queue and must be called WITHOUT holding `mutex()`,
// since the worker needs it to drain the queue.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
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

class SearchSvc {
  public:
    // Each initial search starts with an empty match list and no histogram.
    SearchSvc(std::vector<SearchPtr> initial, WorkerSender sender);

    std::shared_mutex& mutex() const { return mutex_; }

    // ---- guarded by mutex() ----
    // Per search id: matching lines per minute key.
    std::unordered_map<Uuid, std::map<int64_t, uint32_t>, UuidHash> histograms;
    // The minute keys of every parsed line.
    std::set<int64_t> minutes;
    // Per search id: its matching lines, in store order for the lines stored when it was added,
    // then in arrival order.
    std::unordered_map<Uuid, std::vector<LogDataPtr>, UuidHash> matches;
    // The active searches, oldest first.
    std::vector<SearchPtr> searches;

    // Set once at construction; how searches and the stop reach the worker.
    const WorkerSender sender;

    // ---- GUI thread, without holding mutex() ----
    // Compiles `query`, picks the colour (`color`, else COLORS) and the id (`id`, else a new
    // one), and queues the new search for the worker.
    Result<SearchPtr> search(std::optional<Uuid> id, std::string name, std::string_view query,
                             std::optional<Color32> color);
    // Queues the search for the worker, waiting while the queue is full. Fails when the worker
    // is gone.
    Result<void> add_search(SearchPtr search);
    // Queues Stop for the worker.
    Result<void> stop();

    // ---- with the write lock of mutex() held ----
    void remove_search(const SearchPtr& search);

    // ---- the worker ----
    // Runs a new search over the stored lines and makes it active.
    void handle_add_search(LogStore& store, const SearchPtr& search);
    // Matches, builds and stores one arriving line. `last`: the worker's last parsed timestamp.
    void handle_log_line(LogStore& store, std::optional<int64_t>& last, LogLine& msg);

  private:
    mutable std::shared_mutex mutex_;
};

using SearchSvcPtr = std::shared_ptr<SearchSvc>;

}  // namespace varneth
