#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = base::channel<Job>(100);
//   co_await tx.send(job);                  // waits while full; fails when the receiver is gone
//   while (auto job = co_await rx.recv()) … // nullopt once every Sender is gone and all is drained
//
// Senders are copyable; the channel ends for the receiver when the last one is destroyed. The
// Receiver is move-only; destroying it (or close()) fails later sends, wakes waiting senders with
// an error and, on destruction, drops the queued items. Any thread may send; waiting coroutines
// resume on their own executor. A send or recv cancelled through Asio cancellation (e.g.
// with_timeout) either completed (the item moved) or throws operation_aborted having moved nothing,
// so racing never loses an item.
//
// To wait on several receivers at once, race their ready() (which consumes nothing) and then
// try_recv() the ready ones, rather than racing recv() calls.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_queue.hpp"

namespace base {

enum class SendFailure { Full, Closed };
enum class RecvFailure { Empty, Closed };

// A failed send gives the value back.
template <class T>
struct SendError {
    SendFailure reason;
    T value;

    std::string_view display() const noexcept {
        return reason == SendFailure::Full ? "channel full" : "channel closed";
    }
};

template <class T>
using SendResult = std::expected<void, SendError<T>>;

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_closed = false;
    WaitQueue receiver_waiters;
    WaitQueue sender_waiters;

    bool readable() const { return !items.empty() || senders == 0 || receiver_closed; }
    bool writable() const { return receiver_closed || items.size() < capacity; }

    // Under the mutex. Moves `value` only on success.
    std::optional<SendFailure> push(T& value, Wakeups& wakes) {
        if (receiver_closed)
            return SendFailure::Closed;
        if (items.size() >= capacity)
            return SendFailure::Full;
        items.push_back(std::move(value));
        receiver_waiters.wake_all(wakes);
        return std::nullopt;
    }

    // Under the mutex.
    std::expected<T, RecvFailure> pop(Wakeups& wakes) {
        if (items.empty()) {
            return std::unexpected(senders == 0 || receiver_closed ? RecvFailure::Closed
                                                                   : RecvFailure::Empty);
        }
        T value = std::move(items.front());
        items.pop_front();
        sender_waiters.wake_one(wakes);
        return value;
    }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
  public:
    // An empty sender behaves as one whose channel is closed.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits while the channel is full. Fails with Closed (value handed back) once the receiver is
    // gone or closed. Throws operation_aborted when cancelled while waiting; nothing was sent then.
    boost::asio::awaitable<SendResult<T>> send(T value) const {
        return send_impl(*this, std::move(value));
    }

    SendResult<T> try_send(T value) const {
        if (!state_)
            return std::unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
        detail::Wakeups wakes;
        std::lock_guard lock(state_->mutex);
        if (auto failure = state_->push(value, wakes)) {
            return std::unexpected(SendError<T>{*failure, std::move(value)});
        }
        return {};
    }

    // For threads outside the runtime (e.g. a watcher's callback thread): blocks the calling thread
    // while full. Never call it on a runtime thread.
    SendResult<T> blocking_send(T value) const {
        if (!state_)
            return std::unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
        detail::Wakeups wakes;
        std::unique_lock lock(state_->mutex);
        auto* s = state_.get();
        detail::park_blocking(lock, s->sender_waiters, [s] { return s->writable(); });
        if (auto failure = state_->push(value, wakes)) {
            return std::unexpected(SendError<T>{*failure, std::move(value)});
        }
        return {};
    }

    // True once the receiver is gone or closed.
    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }

    bool same_channel(const Sender& other) const noexcept { return state_ == other.state_; }

  private:
    using State = detail::ChannelState<T>;
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Holds a copy of the sender so the channel stays open while the send is pending.
    static boost::asio::awaitable<SendResult<T>> send_impl(Sender self, T value) {
        auto s = self.state_;
        if (!s)
            co_return std::unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
        for (;;) {
            std::optional<SendFailure> failure;
            {
                detail::Wakeups wakes;
                std::lock_guard lock(s->mutex);
                failure = s->push(value, wakes);
            }
            if (!failure)
                co_return SendResult<T>{};
            if (*failure == SendFailure::Closed) {
                co_return std::unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
            }
            co_await detail::park(s, s->mutex, s->sender_waiters,
                                  [raw = s.get()] { return raw->writable(); });
        }
    }

    void release() noexcept {
        auto s = std::move(state_);  // outlives the lock and the wakes below
        if (!s)
            return;
        detail::Wakeups wakes;
        std::lock_guard lock(s->mutex);
        if (--s->senders == 0)
            s->receiver_waiters.wake_all(wakes);
    }

    std::shared_ptr<State> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item; nullopt once the channel is closed and drained. Throws operation_aborted when
    // cancelled while waiting; no item is taken then.
    boost::asio::awaitable<std::optional<T>> recv() const { return recv_impl(state_); }

    std::expected<T, RecvFailure> try_recv() const {
        if (!state_)
            return std::unexpected(RecvFailure::Closed);
        detail::Wakeups wakes;
        std::lock_guard lock(state_->mutex);
        return state_->pop(wakes);
    }

    // Completes when an item is queued or the channel is closed; takes nothing.
    boost::asio::awaitable<void> ready() const { return ready_impl(state_); }

    // Refuses further sends (waiting senders fail); queued items can still be received.
    void close() const {
        if (!state_)
            return;
        auto s = state_;  // the wakes may destroy whatever owns this receiver
        detail::Wakeups wakes;
        std::lock_guard lock(s->mutex);
        s->receiver_closed = true;
        s->sender_waiters.wake_all(wakes);
        s->receiver_waiters.wake_all(wakes);
    }

    std::size_t size() const {
        if (!state_)
            return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

  private:
    using State = detail::ChannelState<T>;
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static boost::asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<State> s) {
        if (!s)
            co_return std::nullopt;
        for (;;) {
            std::expected<T, RecvFailure> item = std::unexpected(RecvFailure::Empty);
            {
                detail::Wakeups wakes;
                std::lock_guard lock(s->mutex);
                item = s->pop(wakes);
            }
            if (item)
                co_return std::optional<T>(std::move(*item));
            if (item.error() == RecvFailure::Closed)
                co_return std::nullopt;
            co_await detail::park(s, s->mutex, s->receiver_waiters,
                                  [raw = s.get()] { return raw->readable(); });
        }
    }

    static boost::asio::awaitable<void> ready_impl(std::shared_ptr<State> s) {
        if (!s)
            co_return;
        co_await detail::park(s, s->mutex, s->receiver_waiters,
                              [raw = s.get()] { return raw->readable(); });
    }

    void release() noexcept {
        auto s = std::move(state_);  // outlives the lock and the wakes below
        if (!s)
            return;
        std::deque<T> dropped;  // destroyed outside the lock
        detail::Wakeups wakes;
        std::lock_guard lock(s->mutex);
        s->receiver_closed = true;
        dropped.swap(s->items);
        s->sender_waiters.wake_all(wakes);
        s->receiver_waiters.wake_all(wakes);
    }

    std::shared_ptr<State> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0)
        throw std::invalid_argument("channel capacity must be positive");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(static_cast<std::size_t>(-1));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace base
