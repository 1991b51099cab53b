#pragma once
// Runs a coroutine from a test's main thread and waits for it with a bound.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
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

}  // namespace base::test
