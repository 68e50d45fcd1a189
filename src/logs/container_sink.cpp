#include "logs/container_sink.h"

#include <algorithm>
#include <functional>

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

SinkStatus ContainerSink::offer(std::string& line) {
    const auto stamp = stamp_of(line);
    if (!stamp) return inner_->offer(line);  // nothing to place it by: the reader's own checks suffice
    const uint64_t h = std::hash<std::string_view>{}(line);
    std::lock_guard lock(mutex_);
    const std::pair<int64_t, uint64_t> entry{*stamp, h};
    const auto at = std::lower_bound(recent_.begin(), recent_.end(), entry);
    const bool repeat = (at != recent_.end() && *at == entry) || (forgotten_ && *stamp <= *forgotten_);
    if (repeat) {
        ++repeats_;
        line.clear();
        return SinkStatus::Taken;
    }
    const size_t pos = static_cast<size_t>(at - recent_.begin());
    const SinkStatus status = inner_->offer(line);
    if (status != SinkStatus::Taken) return status;
    ++delivered_;
    recent_.insert(recent_.begin() + static_cast<std::ptrdiff_t>(pos), entry);
    if (recent_.size() > remember_) {
        forgotten_ = std::max(forgotten_.value_or(recent_.front().first), recent_.front().first);
        recent_.pop_front();
    }
    if (!newest_ || *stamp > *newest_) newest_ = *stamp;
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
