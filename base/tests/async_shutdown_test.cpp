// Destroying a Runtime while coroutines are parked on base/async primitives. The waiting
// coroutine chains are destroyed during the io_context's shutdown, and they own ends of the very
// primitive they wait on, so that destruction must neither lock the primitive's mutex while it is
// already held (a hang) nor leave a handler bound to the destroyed io_context (a later wake would
// post into freed memory).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/detail/wait_queue.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Flags {
    std::atomic<bool> parking{false};
    std::atomic<bool> destroyed{false};
};

// Lives in the waiting coroutine's frame: says when the coroutine is about to park and when its
// frame is gone.
class Marks {
  public:
    explicit Marks(std::shared_ptr<Flags> f) : flags_(std::move(f)) {}
    Marks(Marks&& other) noexcept : flags_(std::move(other.flags_)) {}
    Marks& operator=(Marks&&) = delete;
    ~Marks() {
        if (flags_)
            flags_->destroyed = true;
    }
    void parking() const { flags_->parking = true; }

  private:
    std::shared_ptr<Flags> flags_;
};

// The other end of the primitive, kept outside the waiting coroutine (empty when the coroutine
// owns both ends).
using Holder = std::move_only_function<void()>;

asio::awaitable<void> recv_oneshot(OneshotReceiver<int> rx, Marks m) {
    m.parking();
    co_await rx.recv();
}

asio::awaitable<void> recv_own_oneshot(Marks m) {
    auto ends = oneshot<int>();
    m.parking();
    co_await ends.second.recv();
}

asio::awaitable<void> recv_channel(Receiver<int> rx, Marks m) {
    m.parking();
    co_await rx.recv();
}

asio::awaitable<void> send_full_channel(Sender<int> tx, Marks m) {
    m.parking();
    co_await tx.send(2);
}

asio::awaitable<void> recv_own_channel(Marks m) {
    auto ends = channel<int>(4);
    m.parking();
    co_await ends.second.recv();
}

asio::awaitable<void> recv_broadcast(BroadcastReceiver<int> rx, Marks m) {
    m.parking();
    co_await rx.recv();
}

asio::awaitable<void> lock_mutex(std::shared_ptr<AsyncMutex> mutex, Marks m) {
    m.parking();
    co_await mutex->lock();
}

asio::awaitable<void> wait_own_token(Marks m) {
    CancellationToken token;
    m.parking();
    co_await token.cancelled();
}

struct Case {
    const char* name;
    Holder (*start)(Runtime& rt, Marks m);
};

const Case kCases[] = {
    {"oneshot recv, sender outside",
     [](Runtime& rt, Marks m) -> Holder {
         auto [tx, rx] = oneshot<int>();
         rt.spawn(recv_oneshot(std::move(rx), std::move(m)));
         return [tx = std::move(tx)] {};
     }},
    {"oneshot recv, both ends in the frame",
     [](Runtime& rt, Marks m) -> Holder {
         rt.spawn(recv_own_oneshot(std::move(m)));
         return {};
     }},
    {"channel recv, sender outside",
     [](Runtime& rt, Marks m) -> Holder {
         auto [tx, rx] = channel<int>(4);
         rt.spawn(recv_channel(std::move(rx), std::move(m)));
         return [tx = std::move(tx)] {};
     }},
    {"channel send while full, receiver outside",
     [](Runtime& rt, Marks m) -> Holder {
         auto [tx, rx] = channel<int>(1);
         EXPECT_TRUE(tx.try_send(1).has_value());
         rt.spawn(send_full_channel(std::move(tx), std::move(m)));
         return [rx = std::move(rx)] {};
     }},
    {"channel recv, both ends in the frame",
     [](Runtime& rt, Marks m) -> Holder {
         rt.spawn(recv_own_channel(std::move(m)));
         return {};
     }},
    {"broadcast recv, sender outside",
     [](Runtime& rt, Marks m) -> Holder {
         auto [tx, rx] = broadcast<int>(4);
         rt.spawn(recv_broadcast(std::move(rx), std::move(m)));
         return [tx = std::move(tx)] {};
     }},
    {"mutex lock, guard outside",
     [](Runtime& rt, Marks m) -> Holder {
         auto mutex = std::make_shared<AsyncMutex>();
         auto guard = mutex->try_lock();
         EXPECT_TRUE(guard.has_value());
         rt.spawn(lock_mutex(mutex, std::move(m)));
         return [guard = std::move(guard)] {};
     }},
    {"token cancelled(), token in the frame",
     [](Runtime& rt, Marks m) -> Holder {
         rt.spawn(wait_own_token(std::move(m)));
         return {};
     }},
};

// Where the outside end is when the runtime goes.
enum class Release {
    // In a handler queued on the stopped io_context: destroyed by its shutdown, which wakes the
    // waiter while the waiter's strand is already shut down.
    PendingHandler,
    // The same, with the registry of parked coroutines created before the strands, so the strands
    // shut down first and the wake reaches a still parked waiter.
    PendingHandlerRegistryFirst,
    // Kept by the test and dropped after the runtime is gone.
    AfterRuntime,
};

const char* to_string(Release r) {
    switch (r) {
        case Release::PendingHandler:
            return "pending handler";
        case Release::PendingHandlerRegistryFirst:
            return "pending handler, registry first";
        case Release::AfterRuntime:
            return "after the runtime";
    }
    return "?";
}

// Runs one case on its own thread; a hang aborts the test binary instead of blocking it.
void run_case(const Case& c, Release release) {
    auto flags = std::make_shared<Flags>();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread worker([&c, release, flags, done] {
        Holder kept;
        {
            Runtime rt(2);
            if (release == Release::PendingHandlerRegistryFirst) {
                asio::use_service<detail::ParkService>(asio::query(
                    rt.executor(), asio::execution::context_as<asio::execution_context&>));
            }
            Holder holder = c.start(rt, Marks(flags));
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!flags->parking && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            // Joins the runtime threads: the handler that parked the coroutine has returned.
            rt.stop();
            if (release == Release::AfterRuntime) {
                kept = std::move(holder);
            } else if (holder) {
                asio::post(rt.make_strand(), std::move(holder));
            }
        }
        kept = nullptr;
        done->set_value();
    });
    if (finished.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "destroying the runtime hung: %s, outside end released %s\n", c.name,
                     to_string(release));
        std::abort();
    }
    worker.join();
    EXPECT_TRUE(flags->parking) << c.name;
    EXPECT_TRUE(flags->destroyed) << c.name << ": the parked coroutine was never destroyed ("
                                  << to_string(release) << ")";
}

TEST(AsyncShutdown, DestroyingTheRuntimeDestroysParkedCoroutinesWithoutHanging) {
    for (auto release :
         {Release::PendingHandler, Release::PendingHandlerRegistryFirst, Release::AfterRuntime}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + to_string(release));
            run_case(c, release);
        }
    }
}

asio::awaitable<void> read_other_loops_socket(asio::any_io_executor socket_loop, Marks m) {
    asio::local::stream_protocol::socket a(socket_loop), b(socket_loop);
    asio::local::connect_pair(a, b);
    char c = 0;
    m.parking();
    co_await asio::async_read(a, asio::buffer(&c, 1), asio::use_awaitable);
}

asio::awaitable<void> wait_other_loops_timer(asio::any_io_executor timer_loop,
                                             asio::any_io_executor socket_loop, Marks m) {
    asio::steady_timer timer(timer_loop, std::chrono::hours(1));
    asio::local::stream_protocol::socket a(socket_loop), b(socket_loop);
    asio::local::connect_pair(a, b);
    m.parking();
    co_await timer.async_wait(asio::use_awaitable);
}

// Coroutines of one loop that wait on I/O objects of another, or own them, when the runtime goes:
// whichever loop is destroyed first, the others' handlers and strands must not outlive it.
TEST(AsyncShutdown, CoroutinesUsingAnotherLoopsObjectsGoWithTheRuntime) {
    std::vector<std::shared_ptr<Flags>> flags;
    for (int i = 0; i < 4; ++i)
        flags.push_back(std::make_shared<Flags>());
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread worker([&flags, done] {
        {
            Runtime rt(3);
            const auto control = rt.loop_executor(0), one = rt.loop_executor(1),
                       two = rt.loop_executor(2);
            spawn(one, read_other_loops_socket(two, Marks(flags[0])));
            spawn(two, read_other_loops_socket(control, Marks(flags[1])));
            spawn(two, wait_other_loops_timer(control, one, Marks(flags[2])));
            spawn(control, wait_other_loops_timer(two, one, Marks(flags[3])));
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            for (const auto& f : flags) {
                while (!f->parking && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
            }
        }
        done->set_value();
    });
    if (finished.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "destroying a runtime of three loops hung\n");
        std::abort();
    }
    worker.join();
    for (std::size_t i = 0; i < flags.size(); ++i) {
        EXPECT_TRUE(flags[i]->parking) << i;
        EXPECT_TRUE(flags[i]->destroyed) << i;
    }
}

// A primitive that outlives the runtime keeps working for plain threads once its parked
// coroutines were dropped with the runtime.
TEST(AsyncShutdown, AChannelOutlivingTheRuntimeStillWorks) {
    auto flags = std::make_shared<Flags>();
    auto [tx, rx] = channel<int>(4);
    {
        Runtime rt(2);
        rt.spawn(recv_channel(std::move(rx), Marks(flags)));
        while (!flags->parking)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(flags->destroyed);
    // The receiver went with the coroutine.
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.try_send(7);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().reason, SendFailure::Closed);
}

}  // namespace
}  // namespace base
