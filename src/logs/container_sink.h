#pragma once
// The sink of one container in a view that follows a rule. Every request about the container
// (the follow of each instance, the fetch of an ended instance's last lines) hands its lines
// through it, and they may overlap: a fetch starts at a whole second, and a follow that
// reconnected after its instance ended may already have read the next instance. So it remembers
// the most recent lines it handed on (time stamp and content) and drops a line it has handed on
// before, or one older than anything it has forgotten; the rest go to the model's sink unchanged.
// It also tells where the lines of an instance that ended at a known time stop.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cluster/line_sink.h"

namespace varneth {

class ContainerSink final : public LineSink {
  public:
    // `remember`: how many of the most recent lines it keeps to recognise repeats.
    explicit ContainerSink(LineSinkPtr inner, size_t remember = 1024)
        : inner_(std::move(inner)), remember_(remember) {}

    SinkStatus offer(std::string& line) override;
    SinkStatus offer_lines(LineChunk& chunk) override;
    void notify_on_room(std::function<void()> fn) override { inner_->notify_on_room(std::move(fn)); }
    size_t backlog() const override { return inner_->backlog(); }
    void notice(std::string text, std::optional<int64_t> timestamp, ProgramRow kind) override {
        inner_->notice(std::move(text), timestamp, kind);
    }

    // The time stamp (nanoseconds since the epoch) of the newest line handed on, and of the
    // newest one before `bound`.
    std::optional<int64_t> newest() const;
    std::optional<int64_t> newest_before(int64_t bound) const;
    // Lines handed on, and lines dropped as repeats.
    uint64_t delivered() const;
    uint64_t repeats() const;

  private:
    // With mutex_ held: whether a line so placed was handed on before, or is older than anything
    // let go of.
    bool is_repeat(const std::pair<int64_t, uint64_t>& entry) const;
    // With mutex_ held: remembers a line handed on.
    void remember(const std::pair<int64_t, uint64_t>& entry);

    LineSinkPtr inner_;
    const size_t remember_;
    mutable std::mutex mutex_;
    // (time stamp, hash of the line), ordered by time stamp; at most `remember_`.
    std::deque<std::pair<int64_t, uint64_t>> recent_;
    std::optional<int64_t> forgotten_;  // the newest time stamp let go of
    std::optional<int64_t> newest_;
    uint64_t delivered_ = 0;
    uint64_t repeats_ = 0;
};

}  // namespace varneth
