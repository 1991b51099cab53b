#pragma once
// Spawned tasks that can be joined one by one, in the order they end, and aborted: what a service
// keeps of its background tasks to stop them on shutdown.
//
//   base::TaskSet tasks;
//   tasks.spawn(ex, serve(token));
//   ...
//   token.cancel();
//   while (tasks.size() > 0)
//       if (!co_await tasks.join_next(3s)) { tasks.abort_all(); break; }
//
// Releasing the set aborts whatever still runs.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"

namespace base {

class TaskSet {
  public:
    // nullopt: the task ended normally; otherwise why it failed ("task was cancelled",
    // "task panicked: <what>").
    using Outcome = std::optional<std::string>;

    TaskSet();
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
    // Spawned tasks whose outcome has not been taken yet (aborted ones included).
    std::size_t size() const { return unjoined_; }
    // The outcome of the next task to end; nullopt when none ended within `limit` (or the set is
    // empty).
    boost::asio::awaitable<std::optional<Outcome>> join_next(std::chrono::milliseconds limit);
    // Cancels every task still running, without waiting for it.
    void abort_all();

  private:
    std::size_t unjoined_ = 0;
    Sender<Outcome> done_tx_;
    Receiver<Outcome> done_rx_;
    std::vector<CancellationToken> aborts_;
};

}  // namespace base
