#include "base/async/runtime.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/time.hpp"

namespace base {

namespace asio = boost::asio;

namespace {

void report_failure(std::exception_ptr error) {
    if (!error)
        return;
    if (const std::optional<std::string> what = exception_what(error))
        fmt::print(stderr, "async task failed: {}\n", *what);
    else
        fmt::print(stderr, "async task failed with a non-standard exception\n");
}

}  // namespace

std::optional<std::string> exception_what(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::nullopt;
    }
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(ex), std::move(task), report_failure);
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, CancellationToken stop) {
    asio::co_spawn(asio::make_strand(ex), until_cancelled(std::move(stop), std::move(task)),
                   [](std::exception_ptr error, bool) { report_failure(error); });
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(1, threads))),
      work_(io_.get_executor()),
      pool_(blocking_threads ? blocking_threads : 16) {
    threads = std::max<std::size_t>(1, threads);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            // A handler that throws must not take the thread down with it.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    fmt::print(stderr, "async runtime handler failed: {}\n", e.what());
                } catch (...) {
                    fmt::print(stderr, "async runtime handler failed\n");
                }
            }
        });
    }
}

Runtime::~Runtime() {
    stop();
}

asio::any_io_executor Runtime::executor() noexcept {
    return io_.get_executor();
}

asio::any_io_executor Runtime::make_strand() {
    return asio::make_strand(io_);
}

void Runtime::spawn(asio::awaitable<void> task) {
    base::spawn(executor(), std::move(task));
}

void Runtime::spawn(asio::awaitable<void> task, CancellationToken stop) {
    base::spawn(executor(), std::move(task), std::move(stop));
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
    if (io_.get_executor().running_in_this_thread())
        return;
    for (auto& t : threads_) {
        if (t.joinable())
            t.join();
    }
    pool_.stop();
    pool_.join();
}

}  // namespace base
