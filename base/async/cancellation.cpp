#include "base/async/cancellation.hpp"

#include <mutex>
#include <optional>

#include "base/async/detail/wait_queue.hpp"

namespace base {

struct CancellationToken::State {
    std::stop_source source;
    std::mutex mutex;
    detail::WaitQueue waiters;
    // For a child: the registration on its parent, released with the child.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;

    void cancel() {
        if (!source.request_stop())
            return;
        detail::Wakeups wakes;
        std::lock_guard lock(mutex);
        waiters.wake_all(wakes);
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    auto s = state_;  // the wakes may destroy whatever owns this token
    s->cancel();
}

bool CancellationToken::is_cancelled() const noexcept {
    return state_->source.stop_requested();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto s = state_;
    co_await detail::park(s, s->mutex, s->waiters,
                          [raw = s.get()] { return raw->source.stop_requested(); });
}

CancellationToken CancellationToken::child_token() const {
    CancellationToken child;
    // Weak: the parent must not keep its children alive.
    std::weak_ptr<State> weak = child.state_;
    child.state_->parent_link.emplace(state_->source.get_token(), [weak] {
        if (auto s = weak.lock())
            s->cancel();
    });
    return child;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
    return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
        state_->source.get_token(), std::move(callback)));
}

}  // namespace base
