/*
 * Each spawned task is wrapped in a coroutine that turns its ending into an Outcome and sends it
 * over one shared channel, which join_next reads. abort_all reaches the same tasks through the
 * tokens kept at spawn. The counter and the token list have no lock, so calls on one set must not
 * overlap.
 */
#include "base/async/task_set.hpp"

#include <exception>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"

namespace base {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kTaskOutcomeCapacity = 64;

// Runs one task of a set and reports how it ended. A named function: g++ 12 loses exceptions
// caught in lambdas inside coroutine bodies.
asio::awaitable<void> run_tracked(asio::awaitable<void> task, Sender<TaskSet::Outcome> done) {
    TaskSet::Outcome outcome;
    try {
        co_await std::move(task);
    } catch (const boost::system::system_error& e) {
        // This handler stands before the one for std::exception because system_error derives from
        // it. A system_error other than a cancellation reports its bare what(), without the
        // "panicked" prefix.
        outcome = e.code() == asio::error::operation_aborted ? std::string("task was cancelled")
                                                             : std::string(e.what());
    } catch (const std::exception& e) {
        outcome = fmt::format("task panicked: {}", e.what());
    } catch (...) {
        outcome = std::string("task panicked");
    }
    (void)done.try_send(std::move(outcome));
}

}  // namespace

TaskSet::TaskSet() {
    auto [tx, rx] = channel<Outcome>(kTaskOutcomeCapacity);
    done_tx_ = std::move(tx);
    done_rx_ = std::move(rx);
}

TaskSet::~TaskSet() {
    abort_all();
}

void TaskSet::spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
    CancellationToken abort;
    aborts_.push_back(abort);
    ++unjoined_;
    // The wrapper gets its own Sender and token, so a task that outlives the set does not touch
    // the set's members.
    base::spawn(std::move(ex), run_tracked(std::move(task), done_tx_), abort);
}

asio::awaitable<std::optional<TaskSet::Outcome>> TaskSet::join_next(
    std::chrono::milliseconds limit) {
    if (unjoined_ == 0)
        co_return std::nullopt;
    // The outer optional is empty after a time-out, the inner one when recv() gave no item. Both
    // leave unjoined_ as it was, so the task still counts as unjoined.
    auto got = co_await with_timeout(done_rx_.recv(), limit);
    if (!got || !*got)
        co_return std::nullopt;
    --unjoined_;
    co_return std::move(**got);
}

void TaskSet::abort_all() {
    for (const auto& abort : aborts_)
        abort.cancel();
}

}  // namespace base
