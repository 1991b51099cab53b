/*
 * Runs tasks in a TaskSet on a Runtime and checks how their ends are reported. Small coroutines
 * end normally, throw or sleep until cancelled, and join_next() hands back one outcome per
 * finished task. TaskFlags is shared between test and task, so it can still be read once the
 * task's frame is gone.
 */
#include "base/async/task_set.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/test_support.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;
using Joined = std::optional<TaskSet::Outcome>;

asio::awaitable<void> ends_normally() {
    co_await sleep(1ms);
}

asio::awaitable<void> throws() {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
}

struct TaskFlags {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
};

// Sleeps until cancelled and records that it was.
asio::awaitable<void> waits(std::shared_ptr<TaskFlags> flags) {
    flags->started = true;
    try {
        co_await sleep(1h);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            flags->cancelled = true;
        // Rethrown so that the task ends as cancelled; swallowing it would make this a normal
        // return.
        throw;
    }
}

TEST(AsyncTaskSet, JoinsEachOutcomeOnceAndAbortsWhatStillRuns) {
    Runtime rt(2);
    run_on(rt, [](Runtime& rt) -> asio::awaitable<void> {
        TaskSet tasks;
        EXPECT_EQ(co_await tasks.join_next(30s), std::nullopt);  // empty: at once

        tasks.spawn(rt.executor(), ends_normally());
        // The outer optional says whether a task was joined; a default Outcome inside it means a
        // normal end.
        EXPECT_EQ(co_await tasks.join_next(30s), Joined(TaskSet::Outcome()));
        tasks.spawn(rt.executor(), throws());
        EXPECT_EQ(co_await tasks.join_next(30s), Joined("task panicked: boom"));

        auto flags = std::make_shared<TaskFlags>();
        tasks.spawn(rt.executor(), waits(flags));
        // Waits until the task is running, so that the abort interrupts its sleep.
        while (!flags->started)
            co_await sleep(1ms);
        EXPECT_EQ(co_await tasks.join_next(20ms), std::nullopt);  // still running
        // A time-out and an empty set both give nullopt; size() tells them apart.
        EXPECT_EQ(tasks.size(), 1u);
        tasks.abort_all();
        EXPECT_EQ(co_await tasks.join_next(30s), Joined("task was cancelled"));
        EXPECT_TRUE(flags->cancelled);
        EXPECT_EQ(tasks.size(), 0u);
    }(rt));
}

TEST(AsyncTaskSet, ReleasingTheSetAbortsItsTasks) {
    Runtime rt(2);
    auto flags = std::make_shared<TaskFlags>();
    {
        TaskSet tasks;
        tasks.spawn(rt.executor(), waits(flags));
        ASSERT_TRUE(test::eventually([&] { return flags->started.load(); }));
    }
    // Polled, because the task handles its cancellation on a runtime thread.
    EXPECT_TRUE(test::eventually([&] { return flags->cancelled.load(); }));
}

}  // namespace
}  // namespace base
