// Merging the configuration of two instances that share one store.

#include <algorithm>
#include <map>

#include "config/app_config.h"

namespace varneth {

namespace {

const SavedSearch* find_search(const std::vector<SavedSearch>& searches, const Uuid& id) {
    for (const auto& s : searches)
        if (s.id == id) return &s;
    return nullptr;
}

// The ids of `a` that `b` holds too, in `a`'s order.
std::vector<Uuid> common_order(const std::vector<SavedSearch>& a, const std::vector<SavedSearch>& b) {
    std::vector<Uuid> out;
    for (const auto& s : a)
        if (find_search(b, s.id)) out.push_back(s.id);
    return out;
}

template <class T>
const T& pick(const AppConfig* base, const T& ours, const T& theirs, T AppConfig::*member) {
    if (!base) return ours;
    return ours != base->*member ? ours : theirs;
}

}  // namespace

AppConfig merge_config(const AppConfig* base, const AppConfig& ours, const AppConfig& theirs) {
    AppConfig out;
    out.context = pick(base, ours.context, theirs.context, &AppConfig::context);
    out.suppress_version_check = pick(base, ours.suppress_version_check, theirs.suppress_version_check,
                                      &AppConfig::suppress_version_check);
    out.theme = pick(base, ours.theme, theirs.theme, &AppConfig::theme);
    out.log_look = pick(base, ours.log_look, theirs.log_look, &AppConfig::log_look);

    // Which searches stay, and in which version.
    std::map<Uuid, const SavedSearch*> kept;
    auto decide = [&](const Uuid& id) {
        if (kept.contains(id)) return;
        const SavedSearch* b = base ? find_search(base->saved_searches, id) : nullptr;
        const SavedSearch* o = find_search(ours.saved_searches, id);
        const SavedSearch* t = find_search(theirs.saved_searches, id);
        const SavedSearch* result = nullptr;
        if (!b) {
            result = o ? o : t;  // added on one side (both: ours)
        } else if (o && t) {
            result = *o == *b ? t : o;
        } else if (o) {
            result = *o == *b ? nullptr : o;  // they removed it: kept only when we edited it
        } else if (t) {
            result = *t == *b ? nullptr : t;  // we removed it: kept only when they edited it
        }
        if (result) kept.emplace(id, result);
    };
    for (const auto& s : ours.saved_searches)
        decide(s.id);
    for (const auto& s : theirs.saved_searches)
        decide(s.id);

    // The order: the side that reordered, else theirs; the other side's searches follow, in
    // their order there (new searches are added at the end of the list).
    const bool ours_reordered = !base || common_order(ours.saved_searches, base->saved_searches) !=
                                             common_order(base->saved_searches, ours.saved_searches);
    const auto& first = ours_reordered ? ours.saved_searches : theirs.saved_searches;
    const auto& second = ours_reordered ? theirs.saved_searches : ours.saved_searches;
    std::vector<Uuid> order;
    for (const auto* side : {&first, &second})
        for (const auto& s : *side)
            if (kept.contains(s.id) && std::find(order.begin(), order.end(), s.id) == order.end())
                order.push_back(s.id);
    for (const Uuid& id : order) {
        out.saved_searches.push_back(*kept.at(id));
        out.saved_searches.back().editing = false;
    }
    return out;
}

}  // namespace varneth
