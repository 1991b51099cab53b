#pragma once
// The asynchronous runtime: event loops, each an io_context run by a thread of its own, plus a pool
// for blocking work.
//
//   base::Runtime rt;                                  // one event loop
//   base::Runtime rt(base::Runtime::default_loops());  // a control loop and a few stream loops
//   rt.spawn(serve(rx));                               // on the control loop; failures to stderr
//   rt.spawn(cleanup_loop(), token);                   // ends when `token` is cancelled
//   auto text = co_await rt.spawn_blocking([&] { return read_file(p); });
//   base::LoopLease lease = rt.place(project_id);      // a stream loop for one agent's work
//   base::spawn(lease.executor(), relay(...));
//
// Loop 0 is the control loop: executor(), spawn() and make_strand() are its. The others carry
// streams: place(key) gives every holder of a key's lease one loop, the one with the fewest keys
// when the key is new, so an agent session and its progress stream share a thread and two busy
// sessions need not. Handing a handler to another thread costs a wake-up and a context switch, so
// whatever runs per message stays on one loop; work crosses loops per request, not per message.
//
// Every spawned task runs on its own strand: its body (and the branches of with_timeout / race
// inside it) never runs on two threads at once, which Asio cancellation requires. Tasks talk
// through the channels of base/async, which work across loops and plain threads. An I/O object
// belongs to the loop it was made on: only coroutines of that loop should wait on it.
//
// stop() (also run by the destructor) stops every loop and joins the threads; unfinished tasks
// are abandoned, so cancel long-lived tasks first. Called from a loop's thread, stop() only stops
// the loops and leaves the joining to the destructor. The destructor shuts every loop down before
// it destroys any, so a coroutine of one loop may own I/O objects of another.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

namespace detail {
struct Placement;
struct PlacementTable;
}  // namespace detail

// One key's hold on a loop (see Runtime::place); copies share it, the key's loop is kept while any
// copy lives.
class LoopLease {
  public:
    LoopLease() = default;
    explicit operator bool() const noexcept { return placement_ != nullptr; }
    // The loop's executor. Not for an empty lease.
    const boost::asio::any_io_executor& executor() const noexcept;
    // The loop's number (0: the control loop).
    std::size_t loop() const noexcept;

  private:
    friend class Runtime;
    explicit LoopLease(std::shared_ptr<const detail::Placement> p) : placement_(std::move(p)) {}
    std::shared_ptr<const detail::Placement> placement_;
};

class Runtime {
  public:
    // 0 loops: one. 0 blocking threads: 16.
    explicit Runtime(std::size_t loops = 0, std::size_t blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The loops a process serving many streams runs: the control loop and one stream loop per
    // further core it may use, at most four.
    static std::size_t default_loops();

    // The control loop's executor. Pass it on explicitly; there is no process-wide default.
    boost::asio::any_io_executor executor() noexcept;
    // A new strand on the control loop, for work that is not spawned through spawn().
    boost::asio::any_io_executor make_strand();
    std::size_t thread_count() const noexcept { return loops_.size(); }
    std::size_t loop_count() const noexcept { return loops_.size(); }
    boost::asio::any_io_executor loop_executor(std::size_t index);

    // The loop of `key`'s work: the loop of a live lease of the same key, else the stream loop
    // with the fewest keys (the control loop when it is the only one).
    LoopLease place(std::string_view key);
    // Keys placed on each loop now.
    std::vector<std::size_t> placed_counts() const;

    // On the control loop.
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
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
    boost::asio::thread_pool pool_;
    std::shared_ptr<detail::PlacementTable> placements_;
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
