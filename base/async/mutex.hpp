#pragma once
// A FIFO mutex for coroutines: waiters get the lock in the order they asked for it, and the lock
// passes directly from the holder to the next waiter.
//
//   auto guard = co_await mutex.lock();               // released when `guard` goes
//   if (auto g = co_await mutex.try_lock_for(1s)) …   // nullopt on time-out
//
// A guard may be released on any thread; it keeps the mutex state alive by itself.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace base {

class AsyncMutex {
    struct State;

  public:
    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();
        void unlock();

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Throws operation_aborted when cancelled while waiting; the lock is not held then.
    boost::asio::awaitable<Guard> lock();
    boost::asio::awaitable<std::optional<Guard>> try_lock_for(
        std::chrono::steady_clock::duration timeout);
    std::optional<Guard> try_lock();

  private:
    std::shared_ptr<State> state_;
};

}  // namespace base
