#pragma once
// Parking of coroutines and plain threads on the primitives of base/async.
//
// A primitive keeps its state under one std::mutex together with one WaitQueue per kind of waiter.
// A waiter parks only after re-checking its condition under that mutex, so no wake-up is lost; a
// wake completes the waiter by posting its handler to the waiter's own executor (never inline,
// never under the waker's stack). Asio cancellation unlinks a parked waiter and completes it with
// operation_aborted; a waiter that was already woken completes normally, so whatever the wake
// handed over (a lock, a free slot) is never dropped on the floor.
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::detail {

// Every member must be called with the owning primitive's mutex held.
class WaitQueue {
  public:
    struct Node {
        std::move_only_function<void(boost::system::error_code)> resume;
        bool parked = false;
        std::list<std::shared_ptr<Node>>::iterator pos;
    };

    bool empty() const noexcept { return nodes_.empty(); }
    void push(std::shared_ptr<Node> node);
    // Completes the oldest waiter with success; false when nobody waits.
    bool wake_one();
    void wake_all();
    // Unlinks a still parked node and completes it with operation_aborted.
    void cancel(Node& node);

  private:
    std::list<std::shared_ptr<Node>> nodes_;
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
        std::lock_guard lock(*mutex);
        if (ready()) {
            asio::post(ex, asio::append(std::move(handler), error_code{}));
            return;
        }
        auto node = std::make_shared<WaitQueue::Node>();
        node->resume = [handler = std::move(handler), ex, slot](error_code ec) mutable {
            asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
                // Runs on the waiter's executor, where cancellation is emitted too.
                if (slot.is_connected())
                    slot.clear();
                std::move(handler)(ec);
            });
        };
        queue->push(node);
        if (slot.is_connected()) {
            slot.assign([keep = std::move(keep), mutex, queue,
                         weak = std::weak_ptr<WaitQueue::Node>(node)](asio::cancellation_type) {
                std::lock_guard lock(*mutex);
                if (auto n = weak.lock())
                    queue->cancel(*n);
            });
        }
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
    std::condition_variable cv;
    while (!ready()) {
        bool woken = false;
        auto node = std::make_shared<WaitQueue::Node>();
        node->resume = [&](boost::system::error_code) {
            woken = true;
            cv.notify_one();
        };
        queue.push(node);
        cv.wait(lock, [&] { return woken; });
    }
}

}  // namespace base::detail
