#include "base/async/mutex.hpp"

#include <mutex>
#include <utility>

#include "base/async/detail/wait_queue.hpp"
#include "base/async/time.hpp"

namespace base {

struct AsyncMutex::State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitQueue waiters;

    // Under the mutex.
    bool acquire() {
        if (locked)
            return false;
        locked = true;
        return true;
    }
    // Under the mutex: hand the lock to the oldest waiter or free it.
    void release(detail::Wakeups& wakes) {
        if (!waiters.wake_one(wakes))
            locked = false;
    }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock())
        co_return std::move(*guard);
    auto s = state_;
    // A successful wake means the releasing guard passed the lock on to us.
    co_await detail::park(s, s->mutex, s->waiters, [raw = s.get()] { return raw->acquire(); });
    co_return Guard(std::move(s));
}

boost::asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::try_lock_for(
    std::chrono::steady_clock::duration timeout) {
    co_return co_await with_timeout(lock(), timeout);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty() || !state_->acquire())
        return std::nullopt;
    return Guard(state_);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    unlock();
}

void AsyncMutex::Guard::unlock() {
    auto s = std::move(state_);  // outlives the lock and the wakes below
    if (!s)
        return;
    detail::Wakeups wakes;
    std::lock_guard lock(s->mutex);
    s->release(wakes);
}

}  // namespace base
