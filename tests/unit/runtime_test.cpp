/*
 * Tests promises first on their own and then as the results of work on a runtime, which has a pool
 * of worker threads and timers. A promise moves from Pending to Ready or Failed once and then
 * keeps its result, and it also fails when its sender vanishes without one. Tasks run on other
 * threads, so tests wait with a limit before they check results.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "net/http_engine.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;

// Two workers by default. The shutdown test asks for one, so that a single busy task blocks the
// whole pool.
std::shared_ptr<Runtime> make_runtime(size_t workers = 2) {
    auto rt = Runtime::create(RuntimeOptions{workers});
    EXPECT_TRUE(rt.has_value());
    return *rt;
}

TEST(PromiseTest, MovesThroughItsStates) {
    Promise<int> none;
    EXPECT_EQ(none.state(), PromiseState::None);

    auto [ok_sender, ok] = make_promise<int>();
    EXPECT_EQ(ok.state(), PromiseState::Pending);
    ok_sender.set(42);
    ASSERT_EQ(ok.state(), PromiseState::Ready);
    EXPECT_EQ(ok.value(), 42);
    ok_sender.set(7);  // a second result is ignored
    EXPECT_EQ(ok.value(), 42);

    auto [err_sender, err] = make_promise<int>();
    err_sender.set(make_error("boom"));
    ASSERT_EQ(err.state(), PromiseState::Failed);
    EXPECT_EQ(err.error().to_string(), "boom");
}

TEST(PromiseTest, ADroppedSenderFailsThePromise) {
    // Declared outside the block so that it outlives the sender, which is destroyed at the closing
    // brace without having set a result.
    Promise<int> p;
    {
        auto [sender, promise] = make_promise<int>();
        p = promise;
    }
    ASSERT_EQ(p.state(), PromiseState::Failed);
    EXPECT_EQ(p.error().to_string(), "The task ended without a result");
}

TEST(RuntimeTest, SpawnAsyncRunsOnAWorkerAndDelivers) {
    auto rt = make_runtime();
    const auto gui = std::this_thread::get_id();
    auto p =
        spawn_async<std::thread::id>(*rt, [] { return Result<std::thread::id>(std::this_thread::get_id()); });
    // Returns as soon as the promise is settled, and a failed one counts as settled too. The five
    // seconds only limit a broken run.
    ASSERT_TRUE(p.wait_for(5s));
    ASSERT_EQ(p.state(), PromiseState::Ready);
    EXPECT_NE(p.value(), gui);

    auto failed = spawn_async<int>(*rt, [] { return Result<int>(make_error("no luck")); });
    ASSERT_TRUE(failed.wait_for(5s));
    EXPECT_EQ(failed.state(), PromiseState::Failed);
}

TEST(RuntimeTest, TasksRunInParallelOnThePool) {
    auto rt = make_runtime(2);
    std::latch both(2);
    std::atomic<int> done{0};
    // Each task waits for the other: only two threads working at once can finish them.
    for (int i = 0; i < 2; ++i)
        rt->spawn([&] {
            // With a single worker the first task would wait here forever and the second would
            // never start.
            both.arrive_and_wait();
            ++done;
        });
    // Polls for at most 500 times 10 ms, five seconds, and stops early when both are done.
    for (int i = 0; i < 500 && done < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, 2);
}

TEST(RuntimeTest, TimersFireInOrderAndCanBeCancelled) {
    auto rt = make_runtime();
    std::mutex m;
    std::vector<int> fired;
    auto record = [&](int n) {
        std::lock_guard lock(m);
        fired.push_back(n);
    };
    // Scheduled out of order on purpose: the list must follow the due times, not the order of the
    // calls.
    rt->schedule_after(200ms, [&] { record(2); });
    auto cancelled = rt->schedule_after(100ms, [&] { record(99); });
    rt->schedule_after(50ms, [&] { record(1); });
    cancelled.cancel();
    std::this_thread::sleep_for(600ms);
    std::lock_guard lock(m);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(RuntimeTest, ShutdownDropsPendingWorkAndRefusesNewWork) {
    auto rt = make_runtime(1);
    std::latch started(1);
    std::atomic<bool> release{false};
    rt->spawn([&] {
        started.count_down();
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    // Makes sure the only worker is occupied before more work is queued. Otherwise the queued task
    // might run first.
    started.wait();
    // Queued behind the busy worker: never runs, its promise fails at shutdown.
    auto queued = spawn_async<int>(*rt, [] { return Result<int>(1); });
    std::atomic<bool> timer_ran{false};
    rt->schedule_after(10s, [&] { timer_ran = true; });
    // The test's own thread is inside shutdown by the time the busy task has to end, so another
    // thread releases it. The delay keeps the worker busy while shutdown begins.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        release = true;
    });
    rt->shutdown();
    releaser.join();
    EXPECT_EQ(queued.state(), PromiseState::Failed);
    EXPECT_FALSE(timer_ran);
    EXPECT_FALSE(rt->spawn([] {}));
    auto late = spawn_async<int>(*rt, [] { return Result<int>(1); });
    // Work refused after shutdown fails its promise at once, so a caller is not left waiting.
    EXPECT_EQ(late.state(), PromiseState::Failed);
}

}  // namespace
}  // namespace varneth
