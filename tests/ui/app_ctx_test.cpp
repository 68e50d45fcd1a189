/*
 * Checks how AppCtx passes messages from publishers to subscribers. subscribe_updates hands out a
 * Subscription with a queue of its own, publish puts a copy of the message in each registered
 * queue, and poll takes them out one at a time until nothing is left. The context keeps the
 * registered entries and the id counter, and the tests read both directly.
 */
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "core/log.h"
#include "support/test_env.h"
#include "views/app_ctx.h"

using namespace varneth;

namespace {

// The null second argument is enough here, as none of these tests needs what it would supply.
AppCtx make_ctx() {
    return AppCtx(std::make_shared<AppConfig>(default_config()), nullptr);
}

// The counter starts at 0 and is raised before use, so the first id is 1. Freeing id 2 does not
// bring it back: the next subscriber gets 4.
TEST(AppBus, IdsCountUpInCreationOrderAndAreNeverReused) {
    AppCtx ctx = make_ctx();
    Subscription a = ctx.subscribe_updates();
    Subscription b = ctx.subscribe_updates();
    Subscription c = ctx.subscribe_updates();
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(c.id, 3u);
    ctx.unsubscribe(b.id);
    EXPECT_EQ(ctx.subscribe_updates().id, 4u);
    EXPECT_EQ(ctx.next_subscription_id, 4u);
}

TEST(AppBus, EachSubscriberGetsItsOwnCopyInPublicationOrder) {
    AppCtx ctx = make_ctx();
    Subscription a = ctx.subscribe_updates();
    Subscription b = ctx.subscribe_updates();
    LoadPodsData req;
    req.context = "sim";
    req.pods.push_back(PodData{"p", "ns", {"c1", "c2"}, PodPhase::Running, true});
    ctx.publish(ContextChanged{"one"});
    ctx.publish(LoadLogs{req});
    // Draining the first queue must leave the second untouched, so both are read in full.
    for (Subscription* s : {&a, &b}) {
        auto first = s->poll();
        ASSERT_TRUE(first);
        EXPECT_EQ(std::get<ContextChanged>(*first).context, "one");
        auto second = s->poll();
        ASSERT_TRUE(second);
        EXPECT_EQ(std::get<LoadLogs>(*second).request, req);
        EXPECT_FALSE(s->poll());
    }
}

// publish does not leave out the sender, so a subscriber that publishes must expect its own
// message back.
TEST(AppBus, PublisherReceivesItsOwnMessage) {
    AppCtx ctx = make_ctx();
    Subscription self = ctx.subscribe_updates();
    ctx.set_kube_ctx("sim");
    ctx.publish(ContextChanged{"sim"});
    EXPECT_EQ(ctx.kube_ctx, "sim");
    auto m = self.poll();
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<ContextChanged>(*m));
}

// Unsubscribing ends delivery but does not empty the queue: Exit, sent before, can still be
// polled, while NamespacesChanged, sent after, never arrives.
TEST(AppBus, UnsubscribeRemovesTheEntryAndKeepsQueuedMessages) {
    AppCtx ctx = make_ctx();
    Subscription s = ctx.subscribe_updates();
    ctx.publish(Exit{});
    ctx.unsubscribe(s.id);
    ctx.unsubscribe(999);  // unknown: nothing happens
    EXPECT_FALSE(ctx.subscribers.contains(s.id));
    ctx.publish(NamespacesChanged{});
    auto m = s.poll();
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<Exit>(*m));
    EXPECT_FALSE(s.poll());
}

TEST(AppBus, DroppedReceiverIsLoggedAndKept) {
    test::TempDir dir;
    log::LoggerOptions o;
    o.dir = dir.path();
    o.ansi = false;
    auto logger = log::Logger::open(o);
    ASSERT_TRUE(logger.has_value());
    auto guard = log::install(*logger);

    AppCtx ctx = make_ctx();
    Subscription live = ctx.subscribe_updates();
    { Subscription gone = ctx.subscribe_updates(); }
    ctx.publish(ViewClosed{ViewType::Log});
    ctx.publish(ViewClosed{ViewType::PodList});
    // The entry of the destroyed subscription is still there after two failed sends; only
    // unsubscribe takes an entry out.
    EXPECT_EQ(ctx.subscribers.size(), 2u);
    EXPECT_EQ(std::get<ViewClosed>(*live.poll()).view_type, ViewType::Log);
    (*logger)->flush();
    const std::string text =
        test::read_file(dir.path() / log::log_file_name(std::chrono::system_clock::now()));
    // One line is expected for each of the two publishes. The search resumes one character after
    // the last hit, so no entry counts twice; after the first hit, a failure with any other reason
    // would count as well.
    size_t count = 0;
    for (size_t p = text.find("Failed to publish msg: sending on a closed channel"); p != std::string::npos;
         p = text.find("Failed to publish msg: ", p + 1))
        ++count;
    EXPECT_EQ(count, 2u) << text;
}

TEST(AppBus, PublishingWithoutSubscribersDoesNothing) {
    AppCtx ctx = make_ctx();
    ctx.publish(Exit{});
    EXPECT_TRUE(ctx.subscribers.empty());
    // Publishing uses up no id.
    EXPECT_EQ(ctx.next_subscription_id, 0u);
}

}  // namespace
