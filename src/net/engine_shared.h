#pragma once
// What the HTTP engine's handles (any thread) and its transfer thread share: the queue of
// commands and the descriptor that wakes the transfer thread. Internal to the engine.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/http_engine.h"

namespace varneth::detail {

struct TransferShared {
    uint64_t id = 0;
    // Bumped by every resume(); lets a resume that races with on_chunk cancel its Pause.
    std::atomic<uint64_t> resume_gen{0};
    // Set by cancel(), so that a reserved transfer cancelled before its start never starts.
    std::atomic<bool> cancelled{false};
};

struct Command {
    enum class Kind : uint8_t { Add, Cancel, Resume } kind;
    uint64_t id = 0;
    std::shared_ptr<TransferShared> shared;
    HttpRequest request;
    StreamCallbacks callbacks;
};

struct EngineShared {
    std::mutex mutex;
    std::vector<Command> commands;
    int wake_fd = -1;  // an eventfd the transfer thread waits on; valid while !closed
    bool closed = false;
    bool stopping = false;
    std::atomic<uint64_t> next_id{1};
    std::atomic<size_t> active{0};

    // With `mutex` held.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // False when the engine no longer takes commands.
    bool post(Command command) {
        std::lock_guard lock(mutex);
        if (closed || stopping) return false;
        // The transfer thread empties the list after clearing its wake-up, so only the command
        // that finds the list empty needs to wake it.
        const bool first = commands.empty();
        commands.push_back(std::move(command));
        if (first) wake();
        return true;
    }
};

}  // namespace varneth::detail
