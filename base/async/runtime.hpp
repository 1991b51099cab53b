#pragma once
// The asynchronous runtime: one io_context run by N threads plus a pool for blocking work.
//
//   base::Runtime rt;                                  // one event thread
//   base::Runtime rt(4);                               // four threads on one io_context
//   rt.spawn(serve(rx));                               // detached; failures are logged to stderr
//   rt.spawn(cleanup_loop(), token);                   // ends when `token` is cancelled
//   auto text = co_await rt.spawn_blocking([&] { return read_file(p); });
//
// Every spawned task runs on its own strand: its body (and the branches of with_timeout / race
// inside it) never runs on two threads at once, which Asio cancellation requires. Tasks talk
// through the channels of base/async, which work across strands and plain threads.
//
// stop() (also run by the destructor) stops the io_context and joins all threads; unfinished tasks
// are abandoned, so cancel long-lived tasks first. Called from a runtime thread, stop() only stops
// the io_context and leaves the joining to the destructor.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancellation.hpp"

namespace base {

// The what() of the exception in `error`, or nullopt when it is not a std::exception.
std::optional<std::string> exception_what(const std::exception_ptr& error);

// Spawns `task` detached on a new strand of `ex`; an exception ending it is logged to stderr.
void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
// The same; the task is cancelled (Asio cancellation) when `stop` is cancelled.
void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
           CancellationToken stop);

class Runtime {
  public:
    // 0 threads: one. Every handler handed between event threads costs a wake-up and a context
    // switch; one thread relays an agent's stream several times faster than eight, and blocking
    // work has its own pool. 0 blocking threads: 16.
    explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The io_context's executor. Pass it on explicitly; there is no process-wide default.
    boost::asio::any_io_executor executor() noexcept;
    // A new strand, for work that is not spawned through spawn().
    boost::asio::any_io_executor make_strand();
    std::size_t thread_count() const noexcept { return threads_.size(); }

    void spawn(boost::asio::awaitable<void> task);
    void spawn(boost::asio::awaitable<void> task, CancellationToken stop);

    // Runs `f` on the blocking pool and resumes the caller on its own executor with the result (or
    // the exception f threw). Not cancellable: the caller waits until f has returned.
    template <class F, class R = std::invoke_result_t<F&>>
    boost::asio::awaitable<R> spawn_blocking(F f);

    boost::asio::thread_pool::executor_type blocking_executor() noexcept {
        return pool_.get_executor();
    }

    void stop();

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

namespace detail {

template <class R>
struct BlockingOutcome {
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    std::exception_ptr error;
};

// Kept out of the coroutine body: g++ 12 loses the caught exception in a try/catch of a lambda
// nested inside a coroutine.
template <class R, class F>
void run_blocking_job(F& f, BlockingOutcome<R>& outcome) noexcept {
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            outcome.value.emplace();
        } else {
            outcome.value.emplace(f());
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
}

struct BlockingInitiation {
    template <class Handler, class F, class R>
    void operator()(Handler handler, boost::asio::thread_pool::executor_type pool, F f,
                    std::shared_ptr<BlockingOutcome<R>> outcome) const {
        namespace asio = boost::asio;
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [f = std::move(f), outcome = std::move(outcome),
                          handler = std::move(handler), work = std::move(work)]() mutable {
            run_blocking_job(f, *outcome);
            auto ex = work.get_executor();
            asio::post(ex, std::move(handler));
        });
    }
};

}  // namespace detail

// Runtime::spawn_blocking for code that holds only the pool's executor.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::thread_pool::executor_type pool, F f) {
    auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        detail::BlockingInitiation{}, boost::asio::use_awaitable, pool, std::move(f), outcome);
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome->value);
}

template <class F, class R>
boost::asio::awaitable<R> Runtime::spawn_blocking(F f) {
    return run_blocking(pool_.get_executor(), std::move(f));
}

}  // namespace base
