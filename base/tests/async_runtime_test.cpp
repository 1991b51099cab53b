#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "base/async/cancellation.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/test_support.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;
using test::run_on;
using Strand = asio::strand<asio::io_context::executor_type>;

TEST(AsyncRuntime, SpawnedTasksRunInParallelOnTheThreads) {
    EXPECT_EQ(Runtime().thread_count(), 1u);  // one event thread unless asked for more
    Runtime rt(3);
    EXPECT_EQ(rt.thread_count(), 3u);
    std::mutex m;
    std::set<std::thread::id> seen;
    std::atomic<int> started{0};
    // Each task holds its thread until all three have started, which needs three threads.
    for (int i = 0; i < 3; ++i) {
        rt.spawn([](std::mutex& m, std::set<std::thread::id>& seen,
                    std::atomic<int>& started) -> asio::awaitable<void> {
            {
                std::lock_guard lock(m);
                seen.insert(std::this_thread::get_id());
            }
            ++started;
            eventually([&] { return started.load() == 3; });
            co_return;
        }(m, seen, started));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    rt.stop();
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AsyncRuntime, SpawnBlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
    Runtime rt(2, 2);
    run_on(rt, [](Runtime& rt) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto on_pool = co_await rt.spawn_blocking([&rt] {
            return rt.blocking_executor().running_in_this_thread() &&
                   !rt.executor()
                        .target<asio::io_context::executor_type>()
                        ->running_in_this_thread();
        });
        EXPECT_TRUE(on_pool);
        EXPECT_TRUE(ex.target<Strand>()->running_in_this_thread());

        std::atomic<bool> ran{false};
        co_await rt.spawn_blocking([&ran] { ran = true; });
        EXPECT_TRUE(ran);
        EXPECT_TRUE(ex.target<Strand>()->running_in_this_thread());

        auto move_only = co_await rt.spawn_blocking([] { return std::make_unique<int>(3); });
        EXPECT_EQ(*move_only, 3);

        EXPECT_THROW(co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("x"); }),
                     std::runtime_error);
    }(rt));
}

TEST(AsyncRuntime, BlockingJobsDoNotHoldUpTheRuntimeThreads) {
    Runtime rt(2, 4);
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
        rt.spawn([](Runtime& rt, std::atomic<bool>& release,
                    std::atomic<int>& finished) -> asio::awaitable<void> {
            co_await rt.spawn_blocking([&release] { eventually([&] { return release.load(); }); });
            ++finished;
        }(rt, release, finished));
    }
    // Four jobs block the pool; the two runtime threads still serve other tasks.
    EXPECT_TRUE(run_on(rt, []() -> asio::awaitable<bool> {
        co_await sleep(5ms);
        co_return true;
    }()));
    release = true;
    EXPECT_TRUE(eventually([&] { return finished.load() == 4; }));
}

TEST(AsyncRuntime, SpawnWithATokenEndsTheTaskWhenCancelled) {
    Runtime rt(2);
    CancellationToken stop;
    std::atomic<int> ticks{0};
    std::atomic<bool> aborted{false};
    rt.spawn(
        [](std::atomic<int>& ticks, std::atomic<bool>& aborted) -> asio::awaitable<void> {
            Interval interval(co_await asio::this_coro::executor, 5ms);
            try {
                for (;;) {
                    co_await interval.tick();
                    ++ticks;
                }
            } catch (const boost::system::system_error&) {
                aborted = true;
                throw;
            }
        }(ticks, aborted),
        stop);
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    stop.cancel();
    EXPECT_TRUE(eventually([&] { return aborted.load(); }));
}

// Points stderr at a file while alive.
class StderrCapture {
  public:
    StderrCapture()
        : path_(std::filesystem::temp_directory_path() /
                ("async_stderr_" + std::to_string(::getpid()))) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::filesystem::remove(path_);
    }
    std::string text() const {
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    std::filesystem::path path_;
    int saved_;
};

TEST(AsyncRuntime, ATaskEndingWithAnExceptionIsReported) {
    Runtime rt(2);
    StderrCapture capture;
    rt.spawn([]() -> asio::awaitable<void> {
        co_await sleep(1ms);
        throw std::runtime_error("disk on fire");
    }());
    EXPECT_TRUE(eventually([&] {
        return capture.text().find("async task failed: disk on fire") != std::string::npos;
    }));
}

}  // namespace
}  // namespace base
