#pragma once
// One value from one producer to one consumer.
//
//   auto [reply_tx, reply_rx] = base::oneshot<Answer>();
//   reply_tx.send(answer);                       // false when the receiver is gone
//   std::optional<Answer> a = co_await reply_rx.recv();  // nullopt: sender dropped unsent
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/detail/wait_queue.hpp"

namespace base {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent or dropped
    bool receiver_gone = false;
    WaitQueue waiters;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers the value; false (value dropped) when the receiver is gone or it was sent before.
    bool send(T value) {
        auto s = std::exchange(state_, nullptr);
        if (!s)
            return false;
        detail::Wakeups wakes;
        std::lock_guard lock(s->mutex);
        s->sender_done = true;
        s->waiters.wake_all(wakes);
        if (s->receiver_gone)
            return false;
        s->value.emplace(std::move(value));
        return true;
    }

    // True once the receiver is gone (or this sender is spent).
    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void release() noexcept {
        auto s = std::move(state_);  // outlives the lock and the wakes below
        if (!s)
            return;
        detail::Wakeups wakes;
        std::lock_guard lock(s->mutex);
        s->sender_done = true;
        s->waiters.wake_all(wakes);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, or nullopt when the sender was dropped unsent (or the value was taken before).
    // Throws operation_aborted when cancelled while waiting; a later recv() still gets the value.
    boost::asio::awaitable<std::optional<T>> recv() const { return recv_impl(state_); }

    std::expected<T, RecvFailure> try_recv() const {
        if (!state_)
            return std::unexpected(RecvFailure::Closed);
        std::lock_guard lock(state_->mutex);
        return take(*state_);
    }

    // For threads outside the runtime; never call it on a runtime thread.
    std::optional<T> blocking_recv() const {
        if (!state_)
            return std::nullopt;
        std::unique_lock lock(state_->mutex);
        auto* s = state_.get();
        detail::park_blocking(lock, s->waiters, [s] { return s->sender_done; });
        auto r = take(*s);
        return r ? std::optional<T>(std::move(*r)) : std::nullopt;
    }

  private:
    using State = detail::OneshotState<T>;
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    static std::expected<T, RecvFailure> take(State& s) {
        if (s.value) {
            T v = std::move(*s.value);
            s.value.reset();
            return v;
        }
        return std::unexpected(s.sender_done ? RecvFailure::Closed : RecvFailure::Empty);
    }

    static boost::asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<State> s) {
        if (!s)
            co_return std::nullopt;
        co_await detail::park(s, s->mutex, s->waiters,
                              [raw = s.get()] { return raw->sender_done; });
        std::expected<T, RecvFailure> r = std::unexpected(RecvFailure::Closed);
        {
            std::lock_guard lock(s->mutex);
            r = take(*s);
        }
        co_return r ? std::optional<T>(std::move(*r)) : std::nullopt;
    }

    void release() noexcept {
        if (!state_)
            return;
        std::optional<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped = std::move(state_->value);
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace base
