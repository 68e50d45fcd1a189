#include "logs/container_sink.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "cluster/pod_info.h"

namespace varneth {

namespace {

// "2023-05-04T10:11:12.123456789Z " at the start of a line the server stamped.
std::optional<int64_t> stamp_of(std::string_view line) {
    constexpr size_t N = 30;
    if (line.size() <= N || line[N] != ' ' || line[N - 1] != 'Z' || line[10] != 'T') return std::nullopt;
    return parse_kube_time(line.substr(0, N));
}

}  // namespace

bool ContainerSink::is_repeat(const std::pair<int64_t, uint64_t>& entry) const {
    const auto at = std::lower_bound(recent_.begin(), recent_.end(), entry);
    return (at != recent_.end() && *at == entry) || (forgotten_ && entry.first <= *forgotten_);
}

void ContainerSink::remember(const std::pair<int64_t, uint64_t>& entry) {
    ++delivered_;
    recent_.insert(std::lower_bound(recent_.begin(), recent_.end(), entry), entry);
    if (recent_.size() > remember_) {
        forgotten_ = std::max(forgotten_.value_or(recent_.front().first), recent_.front().first);
        recent_.pop_front();
    }
    if (!newest_ || entry.first > *newest_) newest_ = entry.first;
}

SinkStatus ContainerSink::offer(std::string& line) {
    const auto stamp = stamp_of(line);
    if (!stamp) return inner_->offer(line);  // nothing to place it by: the reader's own checks suffice
    const std::pair<int64_t, uint64_t> entry{*stamp, std::hash<std::string_view>{}(line)};
    std::lock_guard lock(mutex_);
    if (is_repeat(entry)) {
        ++repeats_;
        line.clear();
        return SinkStatus::Taken;
    }
    const SinkStatus status = inner_->offer(line);
    if (status == SinkStatus::Taken) remember(entry);
    return status;
}

SinkStatus ContainerSink::offer_lines(LineChunk& chunk) {
    // Line by line as offer() would decide, but handed on as one chunk, and all or nothing: the
    // repeats are dropped and the rest remembered only once the inner sink has taken them.
    std::vector<std::pair<int64_t, uint64_t>> taken;
    int64_t newest_taken = INT64_MIN;
    std::string kept;
    size_t kept_lines = 0;
    uint64_t repeats = 0;
    std::lock_guard lock(mutex_);
    std::string_view rest(chunk.text);
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        const std::string_view with_lf = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        rest.remove_prefix(with_lf.size());
        if (const auto stamp = stamp_of(line)) {
            const std::pair<int64_t, uint64_t> entry{*stamp, std::hash<std::string_view>{}(line)};
            // A line seen earlier in this chunk: looked for only when the stamps do not rise.
            const bool again =
                entry.first <= newest_taken && std::find(taken.begin(), taken.end(), entry) != taken.end();
            if (again || is_repeat(entry)) {
                ++repeats;
                continue;
            }
            taken.push_back(entry);
            newest_taken = std::max(newest_taken, entry.first);
        }
        kept.append(with_lf);
        ++kept_lines;
    }
    if (kept_lines == 0) {
        repeats_ += repeats;
        chunk = {};
        return SinkStatus::Taken;
    }
    LineChunk out{std::move(kept), kept_lines};
    const SinkStatus status = inner_->offer_lines(out);
    if (status != SinkStatus::Taken) return status;
    repeats_ += repeats;
    for (const auto& entry : taken)
        remember(entry);
    chunk = {};
    return status;
}

std::optional<int64_t> ContainerSink::newest() const {
    std::lock_guard lock(mutex_);
    return newest_;
}

std::optional<int64_t> ContainerSink::newest_before(int64_t bound) const {
    std::lock_guard lock(mutex_);
    const auto at = std::lower_bound(recent_.begin(), recent_.end(), std::make_pair(bound, uint64_t{0}));
    if (at != recent_.begin()) return std::prev(at)->first;
    // Everything remembered is at or after the bound: what was let go of came before it.
    if (forgotten_ && *forgotten_ < bound) return forgotten_;
    return std::nullopt;
}

uint64_t ContainerSink::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

uint64_t ContainerSink::repeats() const {
    std::lock_guard lock(mutex_);
    return repeats_;
}

}  // namespace varneth
