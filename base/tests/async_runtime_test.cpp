/*
 * Checks where a Runtime runs its work: which loop a key is placed on, on which thread a coroutine
 * resumes after a wait, and whether blocked loops or pool threads leave the rest running. Tasks
 * note thread ids, counters and flags in objects owned by the test, and the test thread polls them
 * with eventually or takes a result through run_on. Loop 0 is the control loop; in the runtimes
 * with several loops, leases name one of the others. Some tasks block their thread on purpose, by
 * calling eventually where a coroutine would normally suspend.
 */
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
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/rehome.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/console_capture.hpp"
#include "base/tests/test_support.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;
using test::run_on;
using Strand = asio::strand<asio::io_context::executor_type>;

TEST(AsyncRuntime, LoopsRunTheirTasksInParallel) {
    EXPECT_EQ(Runtime().loop_count(), 1u);  // one event loop unless asked for more
    Runtime rt(3);
    EXPECT_EQ(rt.loop_count(), 3u);
    std::mutex m;
    std::set<std::thread::id> seen;
    std::atomic<int> started{0};
    // Each task holds its thread until all three have started, which needs three threads.
    for (std::size_t i = 0; i < 3; ++i) {
        // The state is passed as parameters because those live in the coroutine frame. Captures
        // would belong to the temporary lambda, which is gone once this statement ends, while the
        // task may still run.
        spawn(rt.loop_executor(i),
              [](std::mutex& m, std::set<std::thread::id>& seen,
                 std::atomic<int>& started) -> asio::awaitable<void> {
                  {
                      std::lock_guard lock(m);
                      seen.insert(std::this_thread::get_id());
                  }
                  // The id goes into the set before the task counts itself, so the set is complete
                  // once the count is 3.
                  ++started;
                  eventually([&] { return started.load() == 3; });
                  co_return;
              }(m, seen, started));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    rt.stop();
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AsyncRuntime, PlacementKeepsAKeyOnOneLoopAndGivesANewKeyTheLeastLoadedStreamLoop) {
    Runtime single;
    EXPECT_EQ(single.place("x").loop(), 0u);  // the control loop is the only one

    Runtime rt(4);  // the control loop and three stream loops
    LoopLease a = rt.place("a");
    LoopLease b = rt.place("b");
    LoopLease c = rt.place("c");
    // The test does not fix which key gets which loop, only that three keys fill loops 1 to 3.
    EXPECT_EQ((std::set<std::size_t>{a.loop(), b.loop(), c.loop()}),
              (std::set<std::size_t>{1, 2, 3}));
    EXPECT_EQ(rt.place("a").loop(), a.loop());
    // The counts are of keys, not leases: the second lease taken on "a" in the line above leaves
    // its loop at 1. The control loop stays at 0.
    EXPECT_EQ(rt.placed_counts(), (std::vector<std::size_t>{0, 1, 1, 1}));

    // A loop whose key went is the least loaded one again.
    const std::size_t freed = b.loop();
    // This was the only lease on "b", so emptying it takes the key off its loop.
    b = {};
    EXPECT_EQ(rt.placed_counts()[freed], 0u);
    LoopLease d = rt.place("d");
    EXPECT_EQ(d.loop(), freed);

    // A key stays where it is while any copy of its lease lives.
    LoopLease a_copy = a;
    a = {};
    LoopLease e = rt.place("e");  // every loop holds one key: e shares one
    EXPECT_EQ(rt.place("a").loop(), a_copy.loop());
    const std::size_t a_loop = a_copy.loop();
    // The count is 2 if "e" landed on this loop and 1 if it went elsewhere, so the check below
    // compares with this value and not with a fixed number.
    const std::size_t before = rt.placed_counts()[a_loop];
    a_copy = {};
    EXPECT_EQ(rt.placed_counts()[a_loop], before - 1);
    // A lease that holds a placement tests true, a default-constructed one false.
    EXPECT_TRUE(e);
    EXPECT_FALSE(LoopLease());
}

// Where a coroutine resumed, step by step.
asio::awaitable<void> record_steps(asio::local::stream_protocol::socket& socket,
                                   Receiver<int>& rx, std::vector<std::thread::id>& steps) {
    steps.push_back(std::this_thread::get_id());
    // A timer, a socket read and a channel receive are each woken by a different source. Noting
    // the thread at the start and after each of the three waits gives four ids.
    co_await sleep(1ms);
    steps.push_back(std::this_thread::get_id());
    char byte = 0;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    steps.push_back(std::this_thread::get_id());
    co_await rx.recv();
    steps.push_back(std::this_thread::get_id());
}

TEST(AsyncRuntime, APlacedTaskResumesOnItsLoopsThreadAfterEveryWait) {
    Runtime rt(3);
    const LoopLease lease = rt.place("session");
    // This task runs on the control loop, so its thread id is the one the placed task must never
    // show.
    const std::thread::id control = run_on(rt, []() -> asio::awaitable<std::thread::id> {
        co_return std::this_thread::get_id();
    }());
    // The two ends belong to different loops: reads on here complete on the leased loop, while
    // there is served by the control loop.
    asio::local::stream_protocol::socket here(lease.executor()), there(rt.executor());
    asio::local::connect_pair(here, there);
    auto [tx, rx] = channel<int>(1);
    std::vector<std::thread::id> steps;
    std::atomic<bool> done{false};
    spawn(lease.executor(),
          [](asio::local::stream_protocol::socket& s, Receiver<int>& rx,
             std::vector<std::thread::id>& steps, std::atomic<bool>& done) -> asio::awaitable<void> {
              co_await record_steps(s, rx, steps);
              done = true;
          }(here, rx, steps, done));
    // The byte and the item come from the control loop.
    run_on(rt, [](asio::local::stream_protocol::socket& s, Sender<int>& tx) -> asio::awaitable<void> {
        // Both wake-ups start on the control thread. If the waiting task were resumed directly by
        // whoever woke it, the control id would turn up among the steps.
        co_await asio::async_write(s, asio::buffer("x", 1), asio::use_awaitable);
        co_await tx.send(1);
    }(there, tx));
    // The flag is set after the last id is stored, so the steps can be read without a lock once it
    // is seen.
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    ASSERT_EQ(steps.size(), 4u);
    for (const auto id : steps) {
        EXPECT_EQ(id, steps.front());
        EXPECT_NE(id, control);
    }
    rt.stop();
}

TEST(AsyncRuntime, ALoopHeldUpByBlockingWorkStallsNoOtherLoop) {
    Runtime rt(3);
    const LoopLease stream = rt.place("stream");
    const LoopLease other = rt.place("other");
    // The test needs two different stream loops: one is blocked and the other has to go on.
    ASSERT_NE(stream.loop(), other.loop());
    // A handler that blocks its thread, as a blocking probe would, on the control loop and on
    // another stream loop.
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    auto hold = [&] {
        ++held;
        eventually([&] { return release.load(); });
    };
    asio::post(rt.executor(), hold);
    asio::post(other.executor(), hold);
    // Both handlers must already occupy their threads, or the streaming task could finish before
    // anything was blocked.
    ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
    // The stream's loop goes on: timers fire and a socket pair carries its bytes.
    std::atomic<bool> streamed{false};
    spawn(stream.executor(), [](std::atomic<bool>& streamed) -> asio::awaitable<void> {
        // Both sockets use the executor this task runs on, so its timers and its bytes depend on
        // the stream's loop alone.
        auto ex = co_await asio::this_coro::executor;
        asio::local::stream_protocol::socket a(ex), b(ex);
        asio::local::connect_pair(a, b);
        for (int i = 0; i < 20; ++i) {
            co_await sleep(1ms);
            co_await asio::async_write(a, asio::buffer("m", 1), asio::use_awaitable);
            char c = 0;
            co_await asio::async_read(b, asio::buffer(&c, 1), asio::use_awaitable);
        }
        streamed = true;
    }(streamed));
    EXPECT_TRUE(eventually([&] { return streamed.load(); }));
    // The handlers were still being held when the stream finished, so its progress did not come
    // from their release.
    EXPECT_FALSE(release.load());
    // Setting the flag before stop() lets the two blocked handlers return.
    release = true;
    rt.stop();
}

TEST(AsyncRuntime, ASocketMovedToAnotherLoopIsServedThereWithWhatWasReadKept) {
    Runtime rt(2);
    const LoopLease lease = rt.place("stream");
    // Port 0 has the system pick a free port, which the client then reads from local_endpoint().
    asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    // The client makes only blocking calls, so its io_context never has to be run.
    asio::io_context client_io;
    asio::ip::tcp::socket client(client_io);
    // The listening socket's backlog completes the connection, so this returns although nothing
    // has called accept yet.
    client.connect(acceptor.local_endpoint());
    asio::write(client, asio::buffer(std::string("hello")));

    struct Moved {
        std::string first, rest;
        std::thread::id control, served_on;
        bool lease_thread = false;
    } got;
    std::atomic<bool> done{false};
    run_on(rt, [](asio::ip::tcp::acceptor& acceptor, const LoopLease& lease, Moved& got,
                  std::atomic<bool>& done) -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        got.control = std::this_thread::get_id();
        // Three of the five bytes, "hel", are read on the control loop. The remaining "lo" must
        // still be readable after the move.
        got.first.resize(3);
        co_await asio::async_read(socket, asio::buffer(got.first), asio::use_awaitable);
        boost::system::error_code ec;
        // The connection goes on in the returned socket, bound to the leased loop, and the old
        // object is left closed.
        asio::ip::tcp::socket moved = rehome(socket, lease.executor(), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(socket.is_open());
        // The socket is moved into a parameter, so the new task owns it and keeps it open after
        // the accepting coroutine has ended.
        spawn(lease.executor(),
              [](asio::ip::tcp::socket s, Moved& got, std::atomic<bool>& done) -> asio::awaitable<void> {
                  got.rest.resize(2);
                  co_await asio::async_read(s, asio::buffer(got.rest), asio::use_awaitable);
                  co_await asio::async_write(s, asio::buffer(std::string("ok")), asio::use_awaitable);
                  got.served_on = std::this_thread::get_id();
                  done = true;
              }(std::move(moved), got, done));
    }(acceptor, lease, got, done));
    std::string answer(2, '\0');
    asio::read(client, asio::buffer(answer));
    // The client can have its answer before the serving task has noted its thread id; the flag is
    // set after that, so it is waited for as well.
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(got.first + got.rest, "hello");
    EXPECT_EQ(answer, "ok");
    EXPECT_NE(got.served_on, got.control);
    rt.stop();
}

TEST(AsyncRuntime, SpawnBlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
    Runtime rt(2, 2);
    run_on(rt, [](Runtime& rt) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The job must see itself on a pool thread and not on the thread of the runtime's
        // executor. That executor is type-erased, so target() recovers the io_context executor
        // that can answer the question.
        auto on_pool = co_await rt.spawn_blocking([&rt] {
            return rt.blocking_executor().running_in_this_thread() &&
                   !rt.executor()
                        .target<asio::io_context::executor_type>()
                        ->running_in_this_thread();
        });
        EXPECT_TRUE(on_pool);
        // The same recovery is used for the caller's strand: after the wait, the coroutine must
        // again be running inside it.
        EXPECT_TRUE(ex.target<Strand>()->running_in_this_thread());

        std::atomic<bool> ran{false};
        // A job without a result is awaited the same way, and its effect is visible once the wait
        // ends.
        co_await rt.spawn_blocking([&ran] { ran = true; });
        EXPECT_TRUE(ran);
        EXPECT_TRUE(ex.target<Strand>()->running_in_this_thread());

        // A unique_ptr result shows that the value is moved out of the job, with no copy needed.
        auto move_only = co_await rt.spawn_blocking([] { return std::make_unique<int>(3); });
        EXPECT_EQ(*move_only, 3);

        // An exception thrown on the pool comes out of the co_await in the calling coroutine.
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
            // The job blocks a pool thread while the coroutine that awaits it is suspended and
            // takes up no loop.
            co_await rt.spawn_blocking([&release] { eventually([&] { return release.load(); }); });
            ++finished;
        }(rt, release, finished));
    }
    // Four jobs block the pool; the two runtime threads still serve other tasks.
    EXPECT_TRUE(run_on(rt, []() -> asio::awaitable<bool> {
        co_await sleep(5ms);
        co_return true;
    }()));
    // The flag is set only after the timer task has finished, so that task ran while the jobs were
    // unable to end.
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
                // Cancellation reaches the task as a system_error out of tick(). It is noted for
                // the test and thrown on, so the task still ends by it.
                aborted = true;
                throw;
            }
        }(ticks, aborted),
        stop);
    // Three ticks show that the task is in its loop before it is cancelled, so the end seen below
    // is not a failure to start.
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    stop.cancel();
    EXPECT_TRUE(eventually([&] { return aborted.load(); }));
}

TEST(AsyncRuntime, ATaskEndingWithAnExceptionIsReported) {
    Runtime rt(2);
    // Standard error only: the checks below print on standard output.
    test::ConsoleCapture capture(std::filesystem::temp_directory_path() /
                                     ("async_stderr_" + std::to_string(::getpid())),
                                 {2});
    // The short sleep makes the exception leave the task after it has been suspended and resumed,
    // not during its first run. The capture is set up earlier so that the report cannot be missed.
    rt.spawn([]() -> asio::awaitable<void> {
        co_await sleep(1ms);
        throw std::runtime_error("disk on fire");
    }());
    // The report is written from a runtime thread at a time the test cannot know, so the captured
    // text is polled.
    EXPECT_TRUE(eventually([&] {
        return capture.text().find("async task failed: disk on fire") != std::string::npos;
    }));
}

}  // namespace
}  // namespace base
