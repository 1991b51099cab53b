#include <atomic>
#include <chrono>
#include <stdexcept>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/cancellation.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/tests/async_test_util.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::run_on;

// Sleeps for `d` and records how it ended.
asio::awaitable<int> observed_sleep(Duration d, std::atomic<int>& aborted, std::atomic<int>& done) {
    try {
        co_await sleep(d);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            ++aborted;
        throw;
    }
    ++done;
    co_return 42;
}

TEST(AsyncWithTimeout, CancelsTheInnerOperationAndLetsTheCallerGoOn) {
    Runtime rt(2);
    std::atomic<int> aborted{0}, done{0};
    run_on(rt, [](std::atomic<int>& aborted, std::atomic<int>& done) -> asio::awaitable<void> {
        auto start = Clock::now();
        auto r = co_await with_timeout(observed_sleep(30s, aborted, done), 30ms);
        EXPECT_FALSE(r);
        EXPECT_LT(Clock::now() - start, 10s);
        // The inner operation has ended (cancelled) by the time with_timeout returns.
        EXPECT_EQ(aborted.load(), 1);
        // No operation_aborted leaks into the caller's later waits.
        co_await sleep(1ms);
        EXPECT_EQ(co_await with_timeout(observed_sleep(1ms, aborted, done), 10s), 42);
        EXPECT_TRUE(co_await with_timeout(sleep(1ms), 10s));
    }(aborted, done));
    EXPECT_EQ(done.load(), 1);
}

TEST(AsyncWithTimeout, PassesTheInnerExceptionOn) {
    Runtime rt(2);
    run_on(rt, []() -> asio::awaitable<void> {
        auto failing = []() -> asio::awaitable<int> {
            co_await sleep(1ms);
            throw std::runtime_error("boom");
        };
        EXPECT_THROW(co_await with_timeout(failing(), 10s), std::runtime_error);
    }());
}

TEST(AsyncWithTimeout, CancellingTheCallerIsNotATimeOut) {
    Runtime rt(2);
    CancellationToken token;
    std::atomic<int> aborted{0}, done{0};
    // The inner with_timeout sees its caller cancelled: it must throw, not report a time-out.
    auto inner = [](std::atomic<int>& aborted, std::atomic<int>& done) -> asio::awaitable<int> {
        try {
            auto r = co_await with_timeout(observed_sleep(30s, aborted, done), 20s);
            co_return r ? 1 : 2;
        } catch (const boost::system::system_error& e) {
            co_return e.code() == asio::error::operation_aborted ? 3 : 4;
        }
    };
    auto cancel_soon = [](CancellationToken token) -> asio::awaitable<void> {
        co_await sleep(30ms);
        token.cancel();
    };
    rt.spawn(cancel_soon(token));
    auto result = run_on(rt, until_cancelled(token, inner(aborted, done)));
    // until_cancelled passes on the inner coroutine's own result, which caught operation_aborted.
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 3);
    EXPECT_EQ(aborted.load(), 1);
}

TEST(AsyncRace, FirstToFinishWinsAndTheOthersAreCancelled) {
    Runtime rt(2);
    std::atomic<int> aborted{0}, done{0};
    auto r = run_on(
        rt,
        [](std::atomic<int>& aborted,
           std::atomic<int>& done) -> asio::awaitable<std::variant<int, int, std::monostate>> {
            co_return co_await race(observed_sleep(30s, aborted, done),
                                    observed_sleep(5ms, aborted, done), sleep(30s));
        }(aborted, done));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 42);
    EXPECT_EQ(aborted.load(), 1);
    EXPECT_EQ(done.load(), 1);
}

TEST(AsyncInterval, FirstTickIsImmediateThenOnePerPeriod) {
    Runtime rt(2);
    run_on(rt, []() -> asio::awaitable<void> {
        Interval interval(co_await asio::this_coro::executor, 100ms);
        auto start = Clock::now();
        auto first = co_await interval.tick();
        EXPECT_LE(first, start);  // due when the interval was made, not a period later
        auto second = co_await interval.tick();
        EXPECT_EQ(second - first, 100ms);
        EXPECT_GE(Clock::now(), second);
    }());
}

// The coroutine is busy for 3.5 periods of 200 ms after the first tick, then ticks four times.
std::vector<Clock::time_point> ticks_after_a_stall(Runtime& rt, MissedTick mode,
                                                   Clock::time_point& first,
                                                   std::vector<Clock::time_point>& arrivals) {
    return run_on(
        rt,
        [](MissedTick mode, Clock::time_point& first, std::vector<Clock::time_point>& arrivals)
            -> asio::awaitable<std::vector<Clock::time_point>> {
            Interval interval(co_await asio::this_coro::executor, 200ms, mode);
            first = co_await interval.tick();
            co_await sleep(700ms);
            std::vector<Clock::time_point> scheduled;
            for (int i = 0; i < 4; ++i) {
                scheduled.push_back(co_await interval.tick());
                arrivals.push_back(Clock::now());
            }
            co_return scheduled;
        }(mode, first, arrivals));
}

TEST(AsyncInterval, BurstMakesUpMissedTicksAtOnce) {
    Runtime rt(2);
    Clock::time_point first;
    std::vector<Clock::time_point> arrivals;
    auto s = ticks_after_a_stall(rt, MissedTick::Burst, first, arrivals);
    EXPECT_EQ(s, (std::vector<Clock::time_point>{first + 200ms, first + 400ms, first + 600ms,
                                                 first + 800ms}));
    // The three missed ticks kept their times (so none waited: they were past when asked for);
    // the fourth waited for its own. How soon the missed ones arrived is the machine's, not ours.
    EXPECT_GE(arrivals[3], first + 800ms);
}

TEST(AsyncInterval, SkipDropsMissedTicks) {
    Runtime rt(2);
    Clock::time_point first;
    std::vector<Clock::time_point> arrivals;
    auto s = ticks_after_a_stall(rt, MissedTick::Skip, first, arrivals);
    EXPECT_EQ(s[0], first + 200ms);  // the late tick itself still comes
    // Then back on the period grid, after the present moment.
    EXPECT_GE(s[1], first + 800ms);
    EXPECT_EQ((s[1] - first) % 200ms, 0ms);
    EXPECT_EQ(s[2] - s[1], 200ms);
}

TEST(AsyncInterval, DelayRestartsThePeriodAfterALateTick) {
    Runtime rt(2);
    Clock::time_point first;
    std::vector<Clock::time_point> arrivals;
    auto s = ticks_after_a_stall(rt, MissedTick::Delay, first, arrivals);
    EXPECT_EQ(s[0], first + 200ms);
    // A full period after the stall ended, off the original grid.
    EXPECT_GE(s[1], first + 900ms);
    EXPECT_GE(s[2] - s[1], 200ms);
}

}  // namespace
}  // namespace base
