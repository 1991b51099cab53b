/*
 * Checks one-shot channels, broadcast channels, the async mutex and cancellation tokens, with
 * coroutines and plain threads at opposite ends. The threaded tests start a Runtime, launch
 * coroutines on strands of it and act on the primitive from the test thread or a helper. Results
 * come back through futures waited on with a limit, so a lost wake shows as a failure instead of a
 * hang. Short sleeps give a coroutine time to park first; they make that order likely, not
 * certain.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/broadcast.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/tests/async_test_util.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;

TEST(AsyncOneshot, DeliversTheValueAcrossThreads) {
    Runtime rt(2);
    auto [tx, rx] = oneshot<std::string>();
    auto future = asio::co_spawn(rt.make_strand(), rx.recv(), asio::use_future);
    std::thread sender([tx = std::move(tx)]() mutable {
        // Gives the receiver time to park, so the value normally arrives as a wake from another
        // thread instead of being found already stored.
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(tx.send("hello"));
        EXPECT_FALSE(tx.send("twice"));
    });
    sender.join();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "hello");
}

TEST(AsyncOneshot, SenderDroppedUnsentEndsTheWaitWithNothing) {
    Runtime rt(2);
    auto [tx, rx] = oneshot<int>();
    auto future = asio::co_spawn(rt.make_strand(), rx.recv(), asio::use_future);
    std::this_thread::sleep_for(50ms);
    // A zero wait only polls. It shows the receive is still pending while the sender lives, so the
    // completion further down must come from dropping the sender.
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    { auto gone = std::move(tx); }
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
}

TEST(AsyncOneshot, SendFailsWhenTheReceiverIsGone) {
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // A shared_ptr payload makes a leftover copy visible: after the failed send the count is 1
    // only if the channel kept none.
    auto value = std::make_shared<int>(1);
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1);  // not kept anywhere
}

TEST(AsyncOneshot, TimedOutWaitKeepsTheValueForALaterOne) {
    Runtime rt(2);
    auto [tx, rx] = oneshot<int>();
    run_on(rt, [](OneshotReceiver<int>& rx) -> asio::awaitable<void> {
        // Nothing has been sent yet, so only the time-out can end this wait. It must leave the
        // receiver usable: the 9 sent afterwards is still delivered to blocking_recv().
        EXPECT_FALSE(co_await with_timeout(rx.recv(), 20ms));
    }(rx));
    ASSERT_TRUE(tx.send(9));
    EXPECT_EQ(rx.blocking_recv(), 9);
}

TEST(AsyncBroadcast, EveryReceiverSeesEachValueAndTheEnd) {
    Runtime rt(2);
    auto [tx, rx1] = broadcast<int>(8);
    // Subscribes before the first send, otherwise this receiver would miss the early values.
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    // Takes the receiver by value so that the coroutine frame owns it. The loop ends at the first
    // error, so a lag would both fail the expectation and cut the list short.
    auto collect = [](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto r = co_await rx.recv();
            if (!r) {
                EXPECT_EQ(r.error().reason, BroadcastFailure::Closed);
                co_return got;
            }
            got.push_back(*r);
        }
    };
    auto f1 = asio::co_spawn(rt.make_strand(), collect(std::move(rx1)), asio::use_future);
    auto f2 = asio::co_spawn(rt.make_strand(), collect(std::move(rx2)), asio::use_future);
    for (int i = 0; i < 5; ++i) {
        // The result counts the receivers reached. Capacity 8 exceeds the five values sent, so
        // even a stalled collector cannot lag.
        EXPECT_EQ(tx.send(i), 2u);
        std::this_thread::sleep_for(2ms);
    }
    { auto gone = std::move(tx); }
    ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f1.get(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(f2.get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncBroadcast, ASlowReceiverIsToldHowManyValuesItMissed) {
    auto [tx, rx] = broadcast<int>(3);
    // Ten values go through a capacity of 3: 0 to 6 are pushed out, which gives the 7 skipped, and
    // 7, 8 and 9 remain.
    for (int i = 0; i < 10; ++i)
        tx.send(i);
    auto lag = rx.try_recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().reason, BroadcastFailure::Lagged);
    EXPECT_EQ(lag.error().skipped, 7u);
    // It goes on with the oldest value still kept.
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().value(), 8);
    EXPECT_EQ(rx.try_recv().value(), 9);
    EXPECT_EQ(rx.try_recv().error().reason, BroadcastFailure::Empty);
    // A late subscriber only sees what comes after it.
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().error().reason, BroadcastFailure::Empty);
}

TEST(AsyncBroadcast, SendWithoutReceiversReachesNobody) {
    auto [tx, rx] = broadcast<int>(2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);
    // The sender is still alive, so the new receiver reports Empty, not Closed, and the value sent
    // to nobody is not replayed to it.
    auto rx2 = tx.subscribe();
    EXPECT_EQ(rx2.try_recv().error().reason, BroadcastFailure::Empty);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
    Runtime rt(4);
    AsyncMutex mutex;
    // Guards the vector separately, so a fault in AsyncMutex would show as a wrong order and not
    // as a data race on the vector.
    std::mutex order_mutex;
    std::vector<int> order;
    // Held by the test thread so that all five coroutines have to queue before any gets the lock.
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());

    std::vector<std::future<void>> done;
    for (int i = 0; i < 5; ++i) {
        // State is passed as parameters, not captured: the closure is a temporary gone at the end
        // of this statement, while parameters live on in the coroutine frame.
        done.push_back(asio::co_spawn(
            rt.make_strand(),
            [](AsyncMutex& m, std::mutex& om, std::vector<int>& order,
               int i) -> asio::awaitable<void> {
                auto guard = co_await m.lock();
                {
                    std::lock_guard lock(om);
                    order.push_back(i);
                }
                // The guard is still held across this suspension, so the next waiter gets in only
                // once this coroutine ends.
                co_await sleep(2ms);
            }(mutex, order_mutex, order, i),
            asio::use_future));
        // Let waiter i park before waiter i + 1 arrives.
        std::this_thread::sleep_for(30ms);
    }
    first.reset();
    // Each guard dies with its coroutine body, before the future becomes ready, so afterwards the
    // vector can be read without order_mutex and the mutex is free.
    for (auto& f : done)
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, TimedTryGivesUpAndLeavesTheQueueClean) {
    Runtime rt(2);
    AsyncMutex mutex;
    run_on(rt, [](AsyncMutex& m) -> asio::awaitable<void> {
        auto held = co_await m.lock();
        auto start = std::chrono::steady_clock::now();
        // This same coroutine holds the lock, so the attempt can only end by timing out.
        EXPECT_FALSE(co_await m.try_lock_for(50ms));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
        held.unlock();
        // The timed-out waiter left nothing behind that would hold the lock.
        auto again = co_await m.try_lock_for(1s);
        EXPECT_TRUE(again);
    }(mutex));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    Runtime rt(4);
    AsyncMutex mutex;
    int counter = 0;  // guarded by `mutex` only
    std::vector<std::future<void>> done;
    for (int t = 0; t < 4; ++t) {
        done.push_back(asio::co_spawn(
            rt.make_strand(),
            [](AsyncMutex& m, int& counter) -> asio::awaitable<void> {
                for (int i = 0; i < 500; ++i) {
                    auto guard = co_await m.lock();
                    // Splitting the read from the write-back exposes any overlap: two coroutines
                    // that both saw 7 would both write 8, and the total would fall short of 4 x
                    // 500 = 2000.
                    int seen = counter;
                    // Ten times per coroutine the lock is held across a suspension, so exclusion
                    // has to survive a resume, possibly on another thread.
                    if (i % 50 == 0)
                        co_await sleep(1ms);
                    counter = seen + 1;
                }
            }(mutex, counter),
            asio::use_future));
    }
    for (auto& f : done)
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(counter, 2000);
}

TEST(AsyncCancellationToken, ChildFollowsItsParentButNotTheReverse) {
    CancellationToken parent;
    auto child = parent.child_token();
    auto grandchild = child.child_token();
    auto sibling = parent.child_token();

    // Cancels the middle of the tree: it must spread down to the grandchild, but neither up to the
    // parent nor across to the sibling.
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    parent.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(parent.child_token().is_cancelled());  // born cancelled
}

TEST(AsyncCancellationToken, CallbacksRunOnceAndUnregisterWithTheirHandle) {
    CancellationToken token;
    int a = 0, b = 0;
    // The callback stays registered only as long as this handle lives; reg_b goes at the end of
    // its block, so b stays 0.
    auto reg_a = token.on_cancel([&] { ++a; });
    {
        auto reg_b = token.on_cancel([&] { ++b; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    int late = 0;
    auto reg_late = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(AsyncCancellationToken, AwaitingWakesWhenAnotherThreadCancels) {
    Runtime rt(2);
    CancellationToken parent;
    auto child = parent.child_token();
    auto f1 = asio::co_spawn(rt.make_strand(), child.cancelled(), asio::use_future);
    auto f2 = asio::co_spawn(rt.make_strand(), parent.cancelled(), asio::use_future);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f1.wait_for(0s), std::future_status::timeout);
    // Only the parent is cancelled, so f1 completes through the link from parent to child.
    std::thread([parent] { parent.cancel(); }).join();
    ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
    // Already cancelled: completes at once.
    run_on(rt, child.cancelled());
}

TEST(AsyncCancellationToken, UntilCancelledStopsTheWorkOrPassesItsResult) {
    Runtime rt(2);
    CancellationToken token;
    run_on(rt, [](CancellationToken token) -> asio::awaitable<void> {
        EXPECT_EQ(co_await until_cancelled(token, []() -> asio::awaitable<int> { co_return 5; }()),
                  5);
        // Awaited only further down, once the canceller thread is running.
        auto waited = until_cancelled(token, sleep(30s));
        std::thread canceller([token] {
            std::this_thread::sleep_for(30ms);
            token.cancel();
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await std::move(waited));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // A joinable std::thread must be joined before it is destroyed. The wait is short, since
        // cancel() has already been called.
        canceller.join();
        // The coroutine carries on normally afterwards.
        co_await sleep(1ms);
        // Cancellation is permanent, so even this short sleep reports being stopped.
        EXPECT_FALSE(co_await until_cancelled(token, sleep(1ms)));
    }(token));
}

}  // namespace
}  // namespace base
