/*
 * Exercises two channels between threads: a bounded queue that delivers messages in batches, and a
 * watch that holds one current value and tells its receivers of changes. Either channel ends from
 * both sides: senders fail once the receiving side is gone, and a receiver learns that the last
 * sender has left, in the queue only after it has taken what remained. Received batches are
 * appended to the caller's vector, so tests either compare the whole history or clear it between
 * steps. Short sleeps give another thread time to start waiting, so that the wake-up itself is
 * tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/bounded_queue.h"
#include "core/watch.h"

using namespace varneth;
using namespace std::chrono_literals;

namespace {

TEST(BoundedQueue, TrySendReportsFullAndClosed) {
    auto [tx, rx] = bounded_channel<int>(2);
    int v = 1;
    EXPECT_TRUE(tx.try_send(v));
    v = 2;
    EXPECT_TRUE(tx.try_send(v));
    v = 3;
    auto full = tx.try_send(v);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError::Full);
    EXPECT_EQ(tx.len(), 2u);
    rx.close();
    // The queue still holds two messages, so it is full as well as closed. Closed has to win, or a
    // caller would keep retrying for room that never comes.
    auto closed = tx.try_send(v);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), TrySendError::Closed);
    // The blocking form must fail here too instead of waiting for room in the full queue.
    auto err = tx.send(4);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().to_string(), "channel closed");
}

TEST(BoundedQueue, BatchTakesEveryReadyMessageUpToTheLimitInOrder) {
    // Capacity is above the 12000 messages sent, since this one thread would otherwise block in
    // send with nobody receiving.
    auto [tx, rx] = bounded_channel<int>(20000);
    for (int i = 0; i < 12000; ++i)
        ASSERT_TRUE(tx.send(i));
    std::vector<int> got;
    ASSERT_EQ(rx.recv_batch(got, 5000), RecvStatus::Ok);
    EXPECT_EQ(got.size(), 5000u);
    ASSERT_EQ(rx.recv_batch(got, 5000), RecvStatus::Ok);
    // The third batch returns the remaining 2000 without waiting to fill up to 5000.
    ASSERT_EQ(rx.recv_batch(got, 5000), RecvStatus::Ok);
    ASSERT_EQ(got.size(), 12000u);
    for (int i = 0; i < 12000; ++i)
        ASSERT_EQ(got[static_cast<size_t>(i)], i);
    // The sender is still alive, so an empty queue ends in Timeout and not in Closed.
    EXPECT_EQ(rx.recv_batch(got, 5000, 10ms), RecvStatus::Timeout);
}

TEST(BoundedQueue, ReceiverSeesTheEndOnlyAfterDrainingWhenEverySenderIsGone) {
    auto [tx, rx] = bounded_channel<int>(10);
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    { auto gone = std::move(tx); }
    std::vector<int> got;
    ASSERT_EQ(rx.recv_batch(got, 10, 0ms), RecvStatus::Ok);
    EXPECT_EQ(rx.recv_batch(got, 10, 0ms), RecvStatus::Timeout);  // tx2 still alive
    // The thread's function takes over the last sender, so the channel ends when that function
    // object is destroyed.
    std::thread t([s = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(20ms);
        (void)s.send(2);
        // s dies here: the receiver, already waiting, must wake up.
    });
    ASSERT_EQ(rx.recv_batch(got, 10), RecvStatus::Ok);
    // Called before the join, so the wait has to be ended by the sender's destruction. No time
    // limit is given: a missed wake-up would hang here.
    EXPECT_EQ(rx.recv_batch(got, 10), RecvStatus::Closed);
    t.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BoundedQueue, BlockingSendWaitsForRoomAndFailsWhenTheReceiverGoes) {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> done{false};
    // The thread has its own copy of the sender, while done is shared by reference and therefore
    // atomic.
    std::thread producer([&, s = tx] {
        EXPECT_TRUE(s.send(2));
        done = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done.load());  // still waiting: the queue is full
    std::vector<int> got;
    ASSERT_EQ(rx.recv_batch(got, 5), RecvStatus::Ok);
    // After the join the second message is surely in the queue, so the next batch can't miss it.
    producer.join();
    ASSERT_EQ(rx.recv_batch(got, 5), RecvStatus::Ok);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));

    // Message 3 fills the queue again, so the next send has to wait until close ends it with an
    // error. The sleep makes it likely that the thread is already waiting by then.
    ASSERT_TRUE(tx.send(3));
    std::thread blocked([s = tx] {
        auto r = s.send(4);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "channel closed");
    });
    std::this_thread::sleep_for(30ms);
    rx.close();
    blocked.join();
}

TEST(BoundedQueue, RoomNotificationFiresOnceAfterAReceiveOrAClose) {
    auto [tx, rx] = bounded_channel<int>(1);
    int fired = 0;
    // Room now: runs at once.
    EXPECT_EQ(tx.notify_on_room([&] { ++fired; }), 0u);
    EXPECT_EQ(fired, 1);
    ASSERT_TRUE(tx.send(1));
    // The queue is full, so the callback is stored and a nonzero id returned. An id of 0 means it
    // has already run and there is nothing to cancel.
    const uint64_t id = tx.notify_on_room([&] { ++fired; });
    EXPECT_NE(id, 0u);
    EXPECT_EQ(fired, 1);
    std::vector<int> got;
    ASSERT_EQ(rx.recv_batch(got, 5), RecvStatus::Ok);
    // Read straight after the receive from a plain int, so the callback must have run by the time
    // recv_batch returns.
    EXPECT_EQ(fired, 2);
    ASSERT_EQ(tx.send(2).has_value(), true);
    ASSERT_EQ(rx.recv_batch(got, 5), RecvStatus::Ok);
    EXPECT_EQ(fired, 2);  // once only

    ASSERT_TRUE(tx.send(3));
    // The large step makes a wrongly run callback visible: the final count would be 112 instead of
    // 2 + 10 = 12.
    const uint64_t cancelled = tx.notify_on_room([&] { fired += 100; });
    EXPECT_TRUE(tx.cancel_room_notification(cancelled));
    tx.notify_on_room([&] { fired += 10; });
    rx.close();
    EXPECT_EQ(fired, 12);
}

TEST(BoundedQueue, ManyProducersLoseAndDuplicateNothing) {
    constexpr int PRODUCERS = 4, EACH = 20000;
    auto [tx, rx] = bounded_channel<std::pair<int, int>>(64);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([p, s = tx] {
            for (int i = 0; i < EACH; ++i) {
                std::pair<int, int> v{p, i};
                // Odd numbers wait inside send and even ones retry try_send, so both ways into the
                // queue compete for the same 64 places. The retry relies on v keeping its value
                // after a refusal.
                if (i % 2) {
                    ASSERT_TRUE(s.send(v));
                } else {
                    while (!s.try_send(v))
                        std::this_thread::yield();
                }
            }
        });
    }
    { auto drop = std::move(tx); }
    // Holds the number expected next from each producer. Producers may interleave freely, but each
    // one's own numbers must arrive in order, so a lost message shows as a number too high and a
    // duplicate as one too low.
    std::vector<int> next(PRODUCERS, 0);
    std::vector<std::pair<int, int>> batch;
    size_t total = 0;
    // Ends with Closed only because the test's own sender was dropped above. Otherwise the loop
    // would wait forever once the producers are done.
    while (rx.recv_batch(batch, 5000) == RecvStatus::Ok) {
        EXPECT_LE(batch.size(), 64u);
        for (auto [p, i] : batch) {
            ASSERT_EQ(i, next[static_cast<size_t>(p)]) << "producer " << p;
            ++next[static_cast<size_t>(p)];
        }
        total += batch.size();
        batch.clear();
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(total, static_cast<size_t>(PRODUCERS * EACH));
}

// The log readers send a chunk of lines as one message weighed by its lines: capacity, length
// and batch limits count lines, and a message is taken while the load is below the capacity.
TEST(BoundedQueue, WeightsCountTowardsCapacityLengthAndBatches) {
    auto [tx, rx] = bounded_channel<int>(8);
    int v = 1;
    ASSERT_TRUE(tx.try_send(v, 5));
    v = 2;
    ASSERT_TRUE(tx.try_send(v, 5));  // the load was below the capacity: taken, now past it
    EXPECT_EQ(tx.len(), 10u);
    v = 3;
    auto full = tx.try_send(v);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError::Full);
    int fired = 0;
    tx.notify_on_room([&] { ++fired; });
    std::vector<int> got;
    ASSERT_EQ(rx.recv_batch(got, 4), RecvStatus::Ok);  // one message even over the limit
    EXPECT_EQ(got, (std::vector<int>{1}));
    EXPECT_EQ(rx.len(), 5u);
    // Taking the message of weight 5 leaves a load of 5, below the capacity of 8, which counts as
    // room.
    EXPECT_EQ(fired, 1);
    v = 3;
    ASSERT_TRUE(tx.try_send(v, 1));
    v = 4;
    ASSERT_TRUE(tx.try_send(v, 1));
    ASSERT_EQ(rx.recv_batch(got, 6), RecvStatus::Ok);  // 5, then 1 more while below 6
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    // The batch stopped at a load of 5 + 1 = 6, so message 4 with its weight of 1 stays behind.
    EXPECT_EQ(rx.len(), 1u);
}

// A gathering receiver is woken by a batch's worth of load or an urgent message, not by every
// message, and takes what is there at its ready time.
TEST(BoundedQueue, GatheringWaitsForALoadAnUrgentMessageOrItsTime) {
    using Clock = std::chrono::steady_clock;
    // A ready time an hour away can't be what wakes the receiver in the steps that use it.
    const auto far = Clock::now() + std::chrono::hours(1);
    auto [tx, rx] = bounded_channel<int>(100);
    std::vector<int> got;
    int v = 1;
    ASSERT_TRUE(tx.try_send(v, 3));
    // Below the load it waits for, before its time: nothing taken by the give-up time.
    EXPECT_EQ(rx.recv_batch_when(got, 50, 10, far, Clock::now() + 30ms), RecvStatus::Timeout);
    EXPECT_TRUE(got.empty());
    // The queued 3 plus 4 gives 7, below the wanted load of 10. The next 4 makes 11 and ends the
    // wait.
    std::thread sender([s = tx] {
        std::this_thread::sleep_for(30ms);
        int w = 2;
        (void)s.try_send(w, 4);  // load 7: not yet
        std::this_thread::sleep_for(30ms);
        w = 3;
        (void)s.try_send(w, 4);  // load 11: wakes it
    });
    size_t taken = 0;
    ASSERT_EQ(rx.recv_batch_when(got, 50, 10, far, std::nullopt, &taken), RecvStatus::Ok);
    sender.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    // Counts weight, not messages: three messages weigh 3 + 4 + 4.
    EXPECT_EQ(taken, 11u);

    got.clear();
    std::thread urgent([s = tx] {
        std::this_thread::sleep_for(30ms);
        int w = 4;
        (void)s.try_send(w);
        w = 5;
        (void)s.try_send(w, 1, Urgency::Now);
    });
    ASSERT_EQ(rx.recv_batch_when(got, 50, 10, far, std::nullopt), RecvStatus::Ok);
    urgent.join();
    // Both messages arrive in one batch, so the ordinary 4 did not end the wait alone, and the
    // urgent 5 did not overtake it.
    EXPECT_EQ(got, (std::vector<int>{4, 5}));

    got.clear();
    v = 6;
    ASSERT_TRUE(tx.try_send(v));
    ASSERT_EQ(rx.recv_batch_when(got, 50, 10, Clock::now(), std::nullopt), RecvStatus::Ok);  // its time
    EXPECT_EQ(got, (std::vector<int>{6}));
}

// ---- watch ------------------------------------------------------------------------------------

TEST(Watch, SendFailsWithoutReceiversAndKeepsTheValue) {
    auto [tx, rx] = watch_channel(false);
    EXPECT_FALSE(rx.has_changed());
    ASSERT_TRUE(tx.send(true));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rx.borrow_and_update());
    EXPECT_FALSE(rx.has_changed());
    // A copied receiver counts as one more, so both have to go before send fails.
    auto copy = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
    { auto a = std::move(rx); }
    { auto b = std::move(copy); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto r = tx.send(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel closed");
    // The failed send must not store its false: a new receiver still reads true.
    EXPECT_TRUE(tx.subscribe().borrow());  // unchanged
}

TEST(Watch, CallbacksRunOnEveryChangeAndWhenTheSenderGoes) {
    auto [tx, rx] = watch_channel(0);
    std::vector<std::string> seen;
    // The callback carries its own receiver and asks it whether the sender is alive, since a
    // change and the loss of the sender call it in the same way.
    const auto id = rx.on_change(
        [&, r = rx]() mutable { seen.push_back(r.sender_alive() ? std::to_string(r.borrow()) : "gone"); });
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    auto other = rx;
    // Shows that removal works: had it stayed registered, the drop below would add its text to the
    // list.
    const auto removed = other.on_change([&] { seen.push_back("removed"); });
    other.remove_callback(removed);
    tx.drop();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "gone"}));
    // Registering after the sender is gone runs at once.
    bool late = false;
    rx.on_change([&] { late = true; });
    EXPECT_TRUE(late);
    rx.remove_callback(id);
}

TEST(Watch, ChangedWakesAWaiterAndReportsTheLossOfTheSender) {
    auto [tx, rx] = watch_channel(false);
    // The thread owns the only sender. The pause after the send lets the first wait see the new
    // value before the sender's end finishes the second one.
    std::thread t([&, s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(s.send(true));
        std::this_thread::sleep_for(10ms);
    });
    auto first = rx.changed();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    EXPECT_TRUE(rx.borrow());
    auto second = rx.changed();
    EXPECT_FALSE(second);
    t.join();
    auto timed = rx.changed(1ms);
    EXPECT_FALSE(timed);
}

}  // namespace
