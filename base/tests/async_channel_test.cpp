/*
 * Checks what both ends of a channel report when it is full, empty, closed or abandoned, and how a
 * waiting end is woken. Most waiting operations are started on a Runtime strand with a future: the
 * test thread sees that the future is still pending, changes the channel from outside, then waits
 * for the result with a generous limit. The short sleeps before those checks give the coroutine
 * time to reach its wait. The last test mixes coroutines, threads and time-outs and checks that
 * the values arrive complete and in order.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/tests/async_test_util.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;

TEST(AsyncChannel, SendFailsOnceTheReceiverIsGoneAndGivesTheValueBack) {
    Runtime rt(2);
    auto [tx, rx] = channel<std::unique_ptr<int>>(4);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());

    // A unique_ptr cannot be copied, so the 7 read below can only come from ownership handed back
    // through the error.
    auto result = run_on(rt, tx.send(std::make_unique<int>(7)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, SendFailure::Closed);
    ASSERT_TRUE(result.error().value);
    EXPECT_EQ(*result.error().value, 7);
    EXPECT_EQ(result.error().display(), "channel closed");
}

TEST(AsyncChannel, ReceiverDrainsThenSeesTheEndWhenTheLastSenderGoes) {
    Runtime rt(2);
    auto [tx, rx] = unbounded_channel<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    // Assigning an empty sender gives up this handle alone; tx2 keeps the channel open, so the
    // next send still succeeds.
    tx = Sender<int>{};
    ASSERT_TRUE(tx2.try_send(3));

    auto consumer = [](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await rx.recv())
            got.push_back(*v);
        co_return got;
    };
    auto future = asio::co_spawn(rt.make_strand(), consumer(std::move(rx)), asio::use_future);
    // The consumer has drained the queue and waits for more while one sender lives.
    std::this_thread::sleep_for(100ms);
    // A zero wait only polls. Still pending means recv is suspended and has not taken the empty
    // queue for the end.
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    // With the last sender gone, recv yields an empty optional, which ends the consumer's loop.
    tx2 = Sender<int>{};
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<int>{1, 2, 3}));
}

TEST(AsyncChannel, DroppingTheReceiverWakesAWaitingSenderAndDropsQueuedItems) {
    Runtime rt(2);
    auto [tx, rx] = channel<std::shared_ptr<int>>(1);
    auto queued = std::make_shared<int>(1);
    // The queue now holds a second reference to the object and its single place is taken, so the
    // send below has to wait.
    ASSERT_TRUE(tx.try_send(queued));
    auto future =
        asio::co_spawn(rt.make_strand(), tx.send(std::make_shared<int>(2)), asio::use_future);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    { auto gone = std::move(rx); }
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, SendFailure::Closed);
    EXPECT_EQ(queued.use_count(), 1);  // the channel's copy was destroyed with the receiver
}

TEST(AsyncChannel, BoundedSendWaitsWhileFullAndProceedsWhenAnItemIsTaken) {
    Runtime rt(2);
    auto [tx, rx] = channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto future = asio::co_spawn(rt.make_strand(), tx.send(3), asio::use_future);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout) << "send must wait while full";

    // Taking 1 leaves only 2 in the queue, which makes room for the waiting 3. The order 2, 3
    // below shows that the late item went behind the earlier one.
    ASSERT_EQ(rx.try_recv().value(), 1);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);
}

TEST(AsyncChannel, TrySendReportsFullAndClosedWithTheValue) {
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("a"));
    auto full = tx.try_send("b");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().reason, SendFailure::Full);
    EXPECT_EQ(full.error().value, "b");

    rx.close();
    // The queue still holds "a", so the channel is full as well as closed; Closed is the reason
    // expected.
    auto closed = tx.try_send("c");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().reason, SendFailure::Closed);
    EXPECT_EQ(closed.error().value, "c");
    // close() refuses new items but keeps the queued ones.
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);

    // A default-constructed sender belongs to no channel and answers like one whose channel is
    // closed.
    Sender<std::string> empty;
    EXPECT_TRUE(empty.is_closed());
    EXPECT_EQ(empty.try_send("x").error().reason, SendFailure::Closed);
}

TEST(AsyncChannel, TimedOutRecvAndSendMoveNothing) {
    Runtime rt(2);
    auto [tx, rx] = channel<int>(1);
    run_on(rt, [](Sender<int> tx, Receiver<int>& rx) -> asio::awaitable<void> {
        auto nothing = co_await with_timeout(rx.recv(), 20ms);
        EXPECT_FALSE(nothing);
        EXPECT_TRUE(co_await tx.send(1));
        // The 1 sent just before fills the only place, so this send can end only through its time
        // limit.
        auto stuck = co_await with_timeout(tx.send(2), 20ms);
        EXPECT_FALSE(stuck);
        // The coroutine goes on normally after the time-outs.
        auto got = co_await with_timeout(rx.recv(), 1s);
        // The outer optional tells whether the time limit was met, the inner one whether an item
        // came. The 1 is from the first send, and the Empty that follows shows that the timed-out
        // 2 was never queued.
        EXPECT_EQ(got, std::optional<std::optional<int>>(1));
        EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);
    }(tx, rx));
}

TEST(AsyncChannel, ReadyWaitsWithoutTakingAnItem) {
    Runtime rt(2);
    auto [tx, rx] = channel<int>(4);
    auto future = asio::co_spawn(rt.make_strand(), rx.ready(), asio::use_future);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(tx.try_send(5));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // The item is still there after ready() has completed, so a separate receive gets it.
    EXPECT_EQ(rx.try_recv().value(), 5);
}

// Producers on runtime threads and on plain threads feed one consumer through a small bounded
// channel; the consumer keeps timing out its receives to race cancellation against delivery.
TEST(AsyncChannel, StressManyProducersOneConsumerLosesAndDuplicatesNothing) {
    Runtime rt(4);
    constexpr int kCoroutineProducers = 4;
    constexpr int kThreadProducers = 3;
    constexpr int kPerProducer = 3000;
    // Seven producers with 3000 values each make 21000. Producer p sends p * 3000 to p * 3000 +
    // 2999, so the values together are 0 to 20999 without a gap, and dividing one by 3000 gives
    // its producer.
    constexpr int kTotal = (kCoroutineProducers + kThreadProducers) * kPerProducer;
    auto [tx, rx] = channel<int>(8);

    auto consumer = [](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto r = co_await with_timeout(rx.recv(), std::chrono::microseconds(200));
            if (!r)
                continue;  // timed out; the item, if any, is still queued
            if (!*r)
                break;  // all senders gone and drained
            got.push_back(**r);
        }
        co_return got;
    };
    auto future = asio::co_spawn(rt.make_strand(), consumer(std::move(rx)), asio::use_future);

    for (int p = 0; p < kCoroutineProducers; ++p) {
        rt.spawn([](Sender<int> tx, int base) -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) {
                // Some sends time out while the channel is full; retry those.
                for (;;) {
                    // A timed-out send has queued nothing, so sending the same value again cannot
                    // duplicate it.
                    auto r =
                        co_await with_timeout(tx.send(base + i), std::chrono::microseconds(300));
                    if (r) {
                        EXPECT_TRUE(*r);
                        break;
                    }
                }
            }
        }(tx, p * kPerProducer));
    }
    std::vector<std::thread> threads;
    for (int p = kCoroutineProducers; p < kCoroutineProducers + kThreadProducers; ++p) {
        // The init-capture gives each thread its own sender, which goes when the thread's function
        // is destroyed.
        threads.emplace_back([tx = tx, base = p * kPerProducer] {
            for (int i = 0; i < kPerProducer; ++i)
                EXPECT_TRUE(tx.blocking_send(base + i));
        });
    }
    // The test's own sender has to go too, or the consumer would never see the end and the wait
    // below would run out.
    tx = Sender<int>{};
    for (auto& t : threads)
        t.join();

    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto got = future.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kTotal));
    // Each producer's items arrive in the order it sent them.
    std::vector<int> last(kCoroutineProducers + kThreadProducers, -1);
    // For example, 6001 / 3000 is 2, so 6001 is compared with the last value from producer 2.
    // Starting at -1 lets the very first value, 0, pass, and the strict comparison also catches a
    // repeated value.
    for (int v : got) {
        ASSERT_GT(v, last[v / kPerProducer]);
        last[v / kPerProducer] = v;
    }
    // Once sorted, position i must hold exactly i; a lost or doubled value would break the match.
    std::sort(got.begin(), got.end());
    for (int i = 0; i < kTotal; ++i)
        ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace base
