#pragma once
// Multi-producer, multi-consumer broadcast over a ring of `capacity` values: every receiver sees
// every value sent after it subscribed, unless it falls more than `capacity` values behind; then
// its next recv() reports how many it missed (Lagged) and it continues with the oldest kept value.
//
//   auto [tx, rx] = base::broadcast<Event>(64);
//   auto rx2 = tx.subscribe();
//   tx.send(event);                   // number of receivers that will see it
//   auto r = co_await rx.recv();      // value, Lagged{skipped} or Closed (all senders gone)
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_queue.hpp"

namespace base {

enum class BroadcastFailure { Lagged, Closed, Empty };

struct BroadcastError {
    BroadcastFailure reason;
    std::uint64_t skipped = 0;  // for Lagged: values overwritten before this receiver read them
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> ring;          // values with sequence numbers [next_seq - ring.size(), next_seq)
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitQueue waiters;

    // Under the mutex.
    std::expected<T, BroadcastError> take(std::uint64_t& pos) const {
        const std::uint64_t oldest = next_seq - ring.size();
        if (pos < oldest) {
            const std::uint64_t skipped = oldest - pos;
            pos = oldest;
            return std::unexpected(BroadcastError{BroadcastFailure::Lagged, skipped});
        }
        if (pos < next_seq)
            return ring[static_cast<std::size_t>(pos++ - oldest)];
        return std::unexpected(
            BroadcastError{senders == 0 ? BroadcastFailure::Closed : BroadcastFailure::Empty});
    }
};

}  // namespace detail

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), pos_(other.pos_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            pos_ = other.pos_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The receiver must outlive a pending recv(). Throws operation_aborted when cancelled while
    // waiting; nothing is consumed then.
    boost::asio::awaitable<std::expected<T, BroadcastError>> recv() {
        auto s = state_;
        if (!s)
            co_return std::unexpected(BroadcastError{BroadcastFailure::Closed});
        for (;;) {
            std::expected<T, BroadcastError> r =
                std::unexpected(BroadcastError{BroadcastFailure::Empty});
            {
                std::lock_guard lock(s->mutex);
                r = s->take(pos_);
            }
            if (r || r.error().reason != BroadcastFailure::Empty)
                co_return r;
            co_await detail::park(s, s->mutex, s->waiters, [raw = s.get(), this] {
                return pos_ != raw->next_seq || raw->senders == 0;
            });
        }
    }

    // Like recv() but never waits: Empty when nothing new was sent.
    std::expected<T, BroadcastError> try_recv() {
        if (!state_)
            return std::unexpected(BroadcastError{BroadcastFailure::Closed});
        std::lock_guard lock(state_->mutex);
        return state_->take(pos_);
    }

    // A new receiver that starts with the next value sent.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

  private:
    friend class BroadcastSender<T>;
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s)
        : state_(std::move(s)) {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        pos_ = state_->next_seq;
    }

    void release() noexcept {
        auto s = std::move(state_);
        if (!s)
            return;
        std::lock_guard lock(s->mutex);
        --s->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t pos_ = 0;
};

template <class T>
class BroadcastSender {
  public:
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        auto s = std::move(state_);  // outlives the lock and the wakes below
        if (!s)
            return;
        detail::Wakeups wakes;
        std::lock_guard lock(s->mutex);
        if (--s->senders == 0)
            s->waiters.wake_all(wakes);
    }

    // Never waits. Returns the number of receivers that will see the value (0: it was dropped).
    std::size_t send(T value) const {
        if (!state_)
            return 0;
        auto s = state_;           // the wakes may destroy whatever owns this sender
        std::optional<T> evicted;  // destroyed outside the lock
        detail::Wakeups wakes;
        std::lock_guard lock(s->mutex);
        if (s->receivers == 0)
            return 0;
        s->ring.push_back(std::move(value));
        if (s->ring.size() > s->capacity) {
            evicted.emplace(std::move(s->ring.front()));
            s->ring.pop_front();
        }
        ++s->next_seq;
        s->waiters.wake_all(wakes);
        return s->receivers;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const {
        if (!state_)
            return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

  private:
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    if (capacity == 0)
        throw std::invalid_argument("broadcast capacity must be positive");
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastReceiver<T> rx(state);
    return {BroadcastSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace base
