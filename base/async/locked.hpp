#pragma once
// A value reachable only through an AsyncMutex: the guard gives access while the lock is held.
//
//   base::AsyncLocked<std::optional<Child>> slot;
//   { auto held = co_await slot.lock(); if (*held) …; held->reset(); }   // released here
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"

namespace base {

template <class T>
class AsyncLocked {
  public:
    class Guard {
      public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }
        void unlock() { lock_.unlock(); }

      private:
        friend class AsyncLocked;
        Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        AsyncMutex::Guard lock_;
        T* value_;
    };

    template <class... Args>
    explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncLocked(const AsyncLocked&) = delete;
    AsyncLocked& operator=(const AsyncLocked&) = delete;

    // Throws operation_aborted when cancelled while waiting.
    boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
    // nullopt when the lock was not obtained within `timeout`.
    boost::asio::awaitable<std::optional<Guard>> try_lock_for(
        std::chrono::steady_clock::duration timeout) {
        auto g = co_await mutex_.try_lock_for(timeout);
        if (!g)
            co_return std::nullopt;
        co_return Guard(std::move(*g), &value_);
    }
    std::optional<Guard> try_lock() {
        if (auto g = mutex_.try_lock())
            return Guard(std::move(*g), &value_);
        return std::nullopt;
    }

  private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace base
