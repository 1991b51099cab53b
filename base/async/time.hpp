#pragma once
// Timers and combinators for coroutines.
//
// with_timeout / until_cancelled run the operation as a child coroutine and cancel it (Asio
// cancellation, terminal) when the timer or token fires, then wait for it to finish. If it finished
// anyway, its value wins over the time-out, so an item taken from a channel is never lost. The
// caller's own cancellation passes through to the child and comes back as operation_aborted.
//
// The trap these helpers keep away from callers: once a coroutine has been cancelled, every later
// co_await in it throws operation_aborted again, even after catching it, until it runs
//     co_await boost::asio::this_coro::reset_cancellation_state();
// (needed e.g. to write a stream's last chunk after a cancellation). The child coroutine of
// with_timeout / until_cancelled / race has its own cancellation state, so the caller continues
// normally after a time-out.
//
// Primitives of base/async throw operation_aborted when cancelled and never swallow it.
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancellation.hpp"

namespace base {

using Duration = std::chrono::steady_clock::duration;

boost::asio::awaitable<void> sleep(Duration duration);

namespace detail {

bool is_operation_aborted(const std::exception_ptr& error);

// optional<T> for a value, bool (true: finished) for void.
template <class T>
struct Boxed {
    using type = std::optional<T>;
    static boost::asio::awaitable<type> run(boost::asio::awaitable<T> op) {
        co_return type(co_await std::move(op));
    }
};
template <>
struct Boxed<void> {
    using type = bool;
    static boost::asio::awaitable<bool> run(boost::asio::awaitable<void> op);
};

inline bool fired(const boost::system::error_code& ec) {
    return !ec;
}
inline bool fired(const std::exception_ptr& error) {
    return !error;
}

// Runs `op` and `stopper` side by side; the first to finish cancels the other and both are awaited.
template <class T, class Stopper>
boost::asio::awaitable<typename Boxed<T>::type> run_until(boost::asio::awaitable<T> op,
                                                          Stopper stopper) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, result, stop_outcome] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, Boxed<T>::run(std::move(op)), asio::deferred), std::move(stopper))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!op_error)
        co_return std::move(result);
    if (fired(stop_outcome) && is_operation_aborted(op_error))
        co_return typename Boxed<T>::type{};
    std::rethrow_exception(op_error);
}

}  // namespace detail

// The operation's result, or nullopt (false for void) when it did not finish within `duration`.
template <class T>
boost::asio::awaitable<typename detail::Boxed<T>::type> with_timeout(boost::asio::awaitable<T> op,
                                                                     Duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_return co_await detail::run_until(std::move(op), timer.async_wait(boost::asio::deferred));
}

// The operation's result, or nullopt (false for void) when `token` was cancelled first. A token
// cancelled beforehand does not start the operation.
template <class T>
boost::asio::awaitable<typename detail::Boxed<T>::type> until_cancelled(
    CancellationToken token, boost::asio::awaitable<T> op) {
    if (token.is_cancelled())
        co_return typename detail::Boxed<T>::type{};
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await detail::run_until(
        std::move(op), boost::asio::co_spawn(ex, token.cancelled(), boost::asio::deferred));
}

// The first of several operations to finish, as a variant indexed by position (std::monostate for
// void); the others are cancelled and awaited. A loser that completed anyway has its result
// discarded, so do not race operations that consume (channel recv()): race Receiver::ready() or use
// with_timeout / until_cancelled. A variant-typed operation is flattened into the result.
template <class... T>
requires(sizeof...(T) >= 2) auto race(boost::asio::awaitable<T>... ops) {
    using namespace boost::asio::experimental::awaitable_operators;
    return (... || std::move(ops));
}

enum class MissedTick {
    Burst,  // make up missed ticks at once, then return to the original schedule
    Skip,   // drop missed ticks; the next tick is the next multiple of the period
    Delay,  // after a late tick, the next one comes a full period later
};

// A periodic timer; the first tick completes immediately. Owned by one coroutine.
class Interval {
  public:
    Interval(boost::asio::any_io_executor ex, Duration period,
             MissedTick missed = MissedTick::Burst);

    // Waits for the next tick and returns its scheduled time. Throws operation_aborted when
    // cancelled; the tick is then still due.
    boost::asio::awaitable<std::chrono::steady_clock::time_point> tick();

    // The next tick comes one period from now.
    void reset();

    Duration period() const noexcept { return period_; }

  private:
    boost::asio::steady_timer timer_;
    Duration period_;
    MissedTick missed_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace base
