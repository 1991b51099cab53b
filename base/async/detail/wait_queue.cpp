/*
 * Moves waiting nodes from a primitive's queue into a Wakeups batch and keeps a per-context list
 * of parked coroutines. A node is pushed under the primitive's mutex and leaves the queue once, by
 * a wake, a cancellation or a detach; `parked` tells whether it is still linked. The batch
 * completes its nodes later, outside that mutex, while a context's shutdown detaches what is still
 * parked and destroys the handlers unrun.
 */
#include "base/async/detail/wait_queue.hpp"

namespace base::detail {

void WaitQueue::push(std::shared_ptr<Node> node) {
    node->parked = true;
    nodes_.push_back(std::move(node));
    nodes_.back()->pos = std::prev(nodes_.end());
}

void WaitQueue::take(std::list<std::shared_ptr<Node>>::iterator it, boost::system::error_code ec,
                     Wakeups& wakes) noexcept {
    (*it)->parked = false;
    (*it)->result = ec;
    // Splicing relinks the list element without allocating, so this cannot fail. `pos` stays valid
    // but now points into the batch, hence the `parked` test before `pos` is used again.
    wakes.nodes_.splice(wakes.nodes_.end(), nodes_, it);
}

bool WaitQueue::wake_one(Wakeups& wakes) noexcept {
    if (nodes_.empty())
        return false;
    take(nodes_.begin(), {}, wakes);
    return true;
}

void WaitQueue::wake_all(Wakeups& wakes) noexcept {
    while (wake_one(wakes)) {
    }
}

void WaitQueue::cancel(Node& node, Wakeups& wakes) noexcept {
    if (node.parked)
        take(node.pos, boost::asio::error::operation_aborted, wakes);
}

std::move_only_function<void(boost::system::error_code)> WaitQueue::detach(Node& node) noexcept {
    if (!node.parked)
        return {};
    node.parked = false;
    auto keep = std::move(*node.pos);  // the caller holds the node too
    nodes_.erase(node.pos);
    return std::move(node.resume);
}

void Wakeups::run() noexcept {
    while (!nodes_.empty()) {
        auto node = std::move(nodes_.front());
        nodes_.pop_front();
        // Nodes from park_blocking have no service. A coroutine's node is unregistered before its
        // handler is posted.
        if (node->service)
            node->service->remove(*node);
        auto resume = std::move(node->resume);
        if (resume)
            resume(node->result);
    }
}

boost::asio::execution_context::id ParkService::id;

bool ParkService::add(const std::shared_ptr<WaitQueue::Node>& node) {
    std::lock_guard lock(mutex_);
    if (shut_)
        return false;
    nodes_.push_back(node);
    node->service = this;
    node->service_pos = std::prev(nodes_.end());
    return true;
}

void ParkService::remove(WaitQueue::Node& node) noexcept {
    std::lock_guard lock(mutex_);
    // After shutdown the list was handed over to shutdown(), which skips unparked nodes.
    if (!shut_)
        nodes_.erase(node.service_pos);
}

void ParkService::shutdown() {
    std::list<std::weak_ptr<WaitQueue::Node>> nodes;
    {
        std::lock_guard lock(mutex_);
        shut_ = true;
        nodes.swap(nodes_);
    }
    // mutex_ is released by now: add() takes it while the primitive's mutex is held, so locking in
    // the opposite order here could deadlock.
    for (auto& weak : nodes) {
        auto node = weak.lock();
        if (!node)
            continue;
        std::move_only_function<void(boost::system::error_code)> doomed;
        {
            // `node->keep` holds the primitive's state, and with it the mutex, alive.
            std::lock_guard lock(*node->mutex);
            // Empty if a wake or cancellation took the node first; its batch then completes it.
            doomed = node->queue->detach(*node);
        }
        // Destroys the waiting coroutine chain, which may lock the primitive again.
        doomed = nullptr;
    }
}

}  // namespace base::detail
