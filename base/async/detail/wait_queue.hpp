#pragma once
// Parking of coroutines and plain threads on the primitives of base/async.
//
// A primitive keeps its state under one std::mutex together with one WaitQueue per kind of waiter.
// A waiter parks only after re-checking its condition under that mutex, so no wake-up is lost; a
// wake completes the waiter by posting its handler to the waiter's own executor (never inline,
// never under the waker's stack). Asio cancellation unlinks a parked waiter and completes it with
// operation_aborted; a waiter that was already woken completes normally, so whatever the wake
// handed over (a lock, a free slot) is never dropped on the floor.
//
// Nothing that may destroy a waiting coroutine runs under the primitive's mutex: a wake only moves
// the waiter into a Wakeups batch, which completes it after the mutex is released. Posting to an
// executor that is shutting down destroys the handler at once, with the whole coroutine chain
// behind it, and that chain may own the primitive (and lock it again) or hold its last reference.
//
// When the execution context of a parked coroutine shuts down, the waiter is unlinked and its
// handler destroyed (as Asio does with its own pending operations), so no queue keeps a handler
// bound to a destroyed io_context.
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::detail {

class ParkService;
class Wakeups;

// Every member must be called with the owning primitive's mutex held.
class WaitQueue {
  public:
    struct Node {
        std::move_only_function<void(boost::system::error_code)> resume;
        bool parked = false;
        boost::system::error_code result;
        std::list<std::shared_ptr<Node>>::iterator pos;
        // For a parked coroutine: what its execution context's shutdown needs to unlink it.
        std::shared_ptr<void> keep;
        std::mutex* mutex = nullptr;
        WaitQueue* queue = nullptr;
        ParkService* service = nullptr;
        std::list<std::weak_ptr<Node>>::iterator service_pos;
    };

    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const noexcept { return nodes_.empty(); }
    void push(std::shared_ptr<Node> node);
    // Moves the oldest waiter into `wakes`, to complete with success; false when nobody waits.
    bool wake_one(Wakeups& wakes) noexcept;
    void wake_all(Wakeups& wakes) noexcept;
    // Moves a still parked node into `wakes`, to complete with operation_aborted.
    void cancel(Node& node, Wakeups& wakes) noexcept;
    // Unlinks a still parked node and hands back its completion without running it.
    std::move_only_function<void(boost::system::error_code)> detach(Node& node) noexcept;

  private:
    void take(std::list<std::shared_ptr<Node>>::iterator it, boost::system::error_code ec,
              Wakeups& wakes) noexcept;

    std::list<std::shared_ptr<Node>> nodes_;
};

// Waiters taken out of queues under a primitive's mutex, completed when this is destroyed. Declare
// it before the lock guard so that it runs after the mutex is released:
//
//     detail::Wakeups wakes;
//     std::lock_guard lock(state->mutex);
//     state->waiters.wake_all(wakes);
class Wakeups {
  public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { run(); }

    void run() noexcept;

  private:
    friend class WaitQueue;
    std::list<std::shared_ptr<WaitQueue::Node>> nodes_;
};

// Per execution context: the coroutines parked on base/async primitives, so that the context's
// shutdown can destroy them like any other pending operation.
class ParkService : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;

    explicit ParkService(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx) {}

    // False once the context has shut down: the waiter must not park then.
    bool add(const std::shared_ptr<WaitQueue::Node>& node);
    void remove(WaitQueue::Node& node) noexcept;

  private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_ = false;
    std::list<std::weak_ptr<WaitQueue::Node>> nodes_;
};

struct ParkInitiation {
    template <class Handler, class Ready>
    void operator()(Handler handler, std::shared_ptr<void> keep, std::mutex* mutex,
                    WaitQueue* queue, Ready ready) const {
        namespace asio = boost::asio;
        using boost::system::error_code;
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                                asio::execution::outstanding_work.tracked);
        auto& service = asio::use_service<ParkService>(
            asio::query(ex, asio::execution::context_as<asio::execution_context&>));
        // Whatever is left in these when the lock is gone is posted or destroyed outside it.
        std::optional<Handler> pending(std::move(handler));
        std::move_only_function<void(error_code)> doomed;
        {
            std::lock_guard lock(*mutex);
            if (!ready()) {
                auto node = std::make_shared<WaitQueue::Node>();
                node->keep = keep;
                node->mutex = mutex;
                node->queue = queue;
                node->resume = [handler = std::move(*pending), ex, slot](error_code ec) mutable {
                    asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
                        // Runs on the waiter's executor, where cancellation is emitted too.
                        if (slot.is_connected())
                            slot.clear();
                        std::move(handler)(ec);
                    });
                };
                pending.reset();
                if (!service.add(node)) {
                    // The context has shut down: drop the waiter as it would have done.
                    doomed = std::move(node->resume);
                    return;
                }
                queue->push(node);
                if (slot.is_connected()) {
                    slot.assign(
                        [keep = std::move(keep), mutex, queue,
                         weak = std::weak_ptr<WaitQueue::Node>(node)](asio::cancellation_type) {
                            auto hold = keep;  // the state outlives this handler's own destruction
                            Wakeups wakes;
                            std::lock_guard lock(*mutex);
                            if (auto n = weak.lock())
                                queue->cancel(*n, wakes);
                        });
                }
            }
        }
        if (pending)
            asio::post(ex, asio::append(std::move(*pending), error_code{}));
    }
};

// Suspends the calling coroutine until `ready()` holds (checked under `mutex` now and after each
// wake) or it is woken through `queue`. Throws system_error(operation_aborted) when cancelled while
// parked. `keep` holds the primitive's state alive for a late cancellation.
template <class Ready>
boost::asio::awaitable<void> park(std::shared_ptr<void> keep, std::mutex& mutex, WaitQueue& queue,
                                  Ready ready) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
        ParkInitiation{}, boost::asio::use_awaitable, std::move(keep), &mutex, &queue,
        std::move(ready));
}

// For a plain thread: blocks until `ready()` holds, re-checking it after every wake (another
// thread may have used up what the wake announced). `lock` holds the primitive's mutex. Not
// cancellable.
template <class Ready>
void park_blocking(std::unique_lock<std::mutex>& lock, WaitQueue& queue, Ready ready) {
    while (!ready()) {
        // The notification runs after the waker unlocked, possibly once this thread has moved on,
        // so the condition variable belongs to the node, not to this frame.
        auto cv = std::make_shared<std::condition_variable>();
        auto node = std::make_shared<WaitQueue::Node>();
        node->resume = [cv](boost::system::error_code) { cv->notify_one(); };
        queue.push(node);
        cv->wait(lock, [&] { return !node->parked; });
    }
}

}  // namespace base::detail
