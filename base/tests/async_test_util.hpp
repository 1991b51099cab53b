#pragma once
// Runs a coroutine from a test's main thread and waits for it with a bound; holds a loop still.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"

namespace base::test {

using namespace std::chrono_literals;

template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
    auto future = boost::asio::co_spawn(rt.make_strand(), std::move(op), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "coroutine did not finish within %llds\n",
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    return future.get();
}

// Keeps one loop busy from construction until release() or destruction (at most 60 s): what is
// posted to that loop meanwhile waits, whatever the other loops do.
class LoopHold {
  public:
    explicit LoopHold(const boost::asio::any_io_executor& loop) {
        auto entered = std::make_shared<std::promise<void>>();
        auto started = entered->get_future();
        boost::asio::post(loop, [entered, released = released_] {
            entered->set_value();
            released.wait_for(60s);
        });
        started.wait();
    }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;
    ~LoopHold() { release(); }

    void release() {
        if (!done_) {
            done_ = true;
            release_.set_value();
        }
    }

  private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool done_ = false;
};

}  // namespace base::test
