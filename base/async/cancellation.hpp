#pragma once
// Cooperative cancellation shared by tasks: a cheap copyable handle to one shared flag.
//
//   base::CancellationToken token;            // fresh, not cancelled
//   auto child = token.child_token();        // cancelled with its parent (not the reverse)
//   auto reg = token.on_cancel([] { … });    // unregistered when `reg` is destroyed
//   co_await token.cancelled();              // completes once cancelled
//   co_await base::until_cancelled(token, work());   // see base/async/time.hpp
//
// Callbacks run synchronously on the thread that calls cancel() (or at once in on_cancel when the
// token is already cancelled); keep them short. Destroying a registration waits for its callback
// if that is running on another thread, so do not drop one while holding a lock the callback takes.
#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace base {

class CancelRegistration {
  public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;

  private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
    std::unique_ptr<Callback> callback_;
};

class CancellationToken {
  public:
    CancellationToken();

    // Idempotent; thread-safe.
    void cancel() const;
    bool is_cancelled() const noexcept;

    // Completes when the token is cancelled (at once if it already is). Throws operation_aborted
    // when the wait itself is cancelled, so it can be raced against other work.
    boost::asio::awaitable<void> cancelled() const;

    // A token cancelled when this one is; cancelling the child leaves this one alone.
    CancellationToken child_token() const;

    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace base
