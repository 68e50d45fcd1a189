#pragma once
// The pods of some namespaces of one context as they are now, kept current by watches: what the
// pod list shows while the user writes a rule, so it can tell which pods the rule matches as
// pods come and go. Built and fed on the runtime; read from the GUI thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/kube_client.h"
#include "cluster/pod_info.h"
#include "cluster/pod_watch.h"

namespace varneth {

class LivePods : public std::enable_shared_from_this<LivePods> {
  public:
    // `namespaces` empty: every namespace.
    static std::shared_ptr<LivePods> start(ClusterIo io, std::string context,
                                           std::vector<std::string> namespaces, PodWatchOptions options = {});
    void stop();
    ~LivePods();

    struct Snapshot {
        uint64_t version = 0;
        std::vector<PodInfo> pods;  // by namespace, then name
        std::optional<std::string> error;
        bool synced = false;  // every namespace listed once
    };
    // Grows with every change.
    uint64_t version() const;
    Snapshot snapshot() const;

    LivePods(ClusterIo io, std::string context, std::vector<std::string> namespaces, PodWatchOptions options);

  private:
    void run();

    const ClusterIo io_;
    const std::string context_;
    const std::vector<std::string> namespaces_;
    const PodWatchOptions options_;

    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<PodWatch>> watches_;
    std::map<std::pair<std::string, std::string>, PodInfo> pods_;  // by namespace and name
    std::optional<std::string> error_;
    size_t unsynced_ = 0;
    uint64_t version_ = 1;
};

}  // namespace varneth
