#include "base/async/detail/wait_queue.hpp"

namespace base::detail {

void WaitQueue::push(std::shared_ptr<Node> node) {
    node->parked = true;
    nodes_.push_back(std::move(node));
    nodes_.back()->pos = std::prev(nodes_.end());
}

bool WaitQueue::wake_one() {
    if (nodes_.empty())
        return false;
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->parked = false;
    node->resume({});
    return true;
}

void WaitQueue::wake_all() {
    while (wake_one()) {
    }
}

void WaitQueue::cancel(Node& node) {
    if (!node.parked)
        return;
    node.parked = false;
    auto keep = std::move(*node.pos);
    nodes_.erase(node.pos);
    keep->resume(boost::asio::error::operation_aborted);
}

}  // namespace base::detail
