/*
 * Holds the state the views share and the bus between them. Each subscription owns the receiving
 * end of its own channel; `publish` puts a copy of the message into each channel, where it waits
 * until that subscriber polls.
 */
#include "views/app_ctx.h"

#include <random>

#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::app_ctx";

uint64_t process_seed() {
    // Drawn once and then fixed for the process: with a changing seed the map could not find its
    // stored ids again.
    static const uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}
}  // namespace

size_t SeededIdHash::operator()(uint64_t id) const noexcept {
    // splitmix64 finaliser over the seeded id
    uint64_t z = id ^ process_seed();
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<size_t>(z ^ (z >> 31));
}

AppCtx::AppCtx(std::shared_ptr<AppConfig> cfg, std::shared_ptr<KubeSvc> svc)
    : config(std::move(cfg)), kube_svc(std::move(svc)) {}

AppCtx::~AppCtx() = default;

Subscription AppCtx::subscribe_updates() {
    // Ids start at 1 and count up, so an ended subscription's id is not given out again.
    ++next_subscription_id;
    auto [tx, rx] = unbounded_channel<AppMsg>();
    subscribers.insert_or_assign(next_subscription_id, std::move(tx));
    return Subscription{next_subscription_id, std::move(rx)};
}

void AppCtx::unsubscribe(uint64_t id) {
    subscribers.erase(id);
}

void AppCtx::publish(AppMsg message) {
    for (const auto& [id, sender] : subscribers) {
        // A failed send is logged and the remaining subscribers still get the message.
        if (auto sent = sender.send(message); !sent) LOG_ERROR("Failed to publish msg: {}", sent.error());
    }
}

}  // namespace varneth
