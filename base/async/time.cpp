/*
 * Waits on steady timers for single delays and periodic ticks, and supplies the helpers run_until
 * needs to tell a cancelled operation from a finished one. Interval keeps the due time of the
 * coming tick in next_; tick() moves it on only after its wait has succeeded, so a cancelled wait
 * loses no tick.
 */
#include "base/async/time.hpp"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace base {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

// `error` must not be null, since rethrowing a null exception_ptr is undefined; run_until tests it
// first.
bool is_operation_aborted(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<bool> Boxed<void>::run(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

}  // namespace detail

Interval::Interval(asio::any_io_executor ex, Duration period, MissedTick missed)
    : timer_(std::move(ex)), period_(period), missed_(missed), next_(Clock::now()) {
    // A zero period would also make the modulo in tick() divide by zero.
    if (period <= Duration::zero())
        throw std::invalid_argument("interval period must be positive");
}

asio::awaitable<Clock::time_point> Interval::tick() {
    if (next_ > Clock::now()) {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    const auto scheduled = next_;
    const auto now = Clock::now();
    // A few milliseconds of lateness are jitter, not a missed tick.
    if (now <= scheduled + std::chrono::milliseconds(5) || missed_ == MissedTick::Burst) {
        // With a period of 100 ms and a tick due at 0 but taken at 250, the next due times are 100
        // and 200, both already past, so they complete without waiting; 300 is waited for.
        next_ = scheduled + period_;
    } else if (missed_ == MissedTick::Delay) {
        next_ = now + period_;
    } else {
        // The remainder is how far `now` lies past the last multiple: due at 0, taken at 250,
        // period 100 gives 250 + 100 - 50 = 300.
        next_ = now + period_ - (now - scheduled) % period_;
    }
    co_return scheduled;
}

void Interval::reset() {
    next_ = Clock::now() + period_;
}

}  // namespace base
