/*
 * Polls the manager's supported kinds and broadcasts each status change. start() spawns
 * monitor_loop, which holds its own share of Shared, so that state lives as long as the loop does.
 * stop() clears `running`, then waits on the one-shot receiver until the loop has ended. The loop
 * and stop() touch last_statuses only under last_mutex.
 */
#include "system-permissions/monitor.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"

namespace system_permissions {

namespace {

using Shared = PollingPermissionMonitor::Shared;

boost::asio::awaitable<std::vector<PermissionState>> check_supported(Shared& s) {
    co_return co_await s.manager->check_many(s.manager->supported_permissions());
}

boost::asio::awaitable<void> monitor_loop(std::shared_ptr<Shared> s,
                                          std::chrono::milliseconds interval,
                                          base::OneshotSender<bool> ended) {
    base::Interval ticks(co_await boost::asio::this_coro::executor, interval,
                         base::MissedTick::Burst);
    {
        // The first pass only records: a kind already Denied at the start is not announced. The
        // check comes before the lock, so the mutex is not held while probes run.
        auto baseline = co_await check_supported(*s);
        auto guard = co_await s->last_mutex.lock();
        for (const auto& st : baseline)
            s->last_statuses[st.permission] = st.status;
    }
    while (s->running.load()) {
        co_await ticks.tick();
        // stop() may have cleared the flag during the wait; leaving here saves it a whole further
        // pass.
        if (!s->running.load())
            break;
        auto states = co_await check_supported(*s);
        auto guard = co_await s->last_mutex.lock();
        for (const auto& st : states) {
            auto it = s->last_statuses.find(st.permission);
            // A kind first seen after the baseline has nothing to differ from, so it is recorded
            // without a broadcast.
            if (it == s->last_statuses.end()) {
                s->last_statuses.emplace(st.permission, st.status);
            } else if (it->second != st.status) {
                // Authorized then Denied sends one change; storing the new status keeps the next
                // pass quiet.
                s->sender.send(PermissionChange{st.permission, st});
                it->second = st.status;
            }
        }
    }
    ended.send(true);
}

}  // namespace

PollingPermissionMonitor::PollingPermissionMonitor(boost::asio::any_io_executor ex,
                                                   std::shared_ptr<PermissionManager> manager,
                                                   std::chrono::milliseconds interval)
    : ex_(std::move(ex)), shared_(std::make_shared<Shared>()), interval_(interval) {
    shared_->manager = std::move(manager);
    auto [tx, rx] = base::broadcast<PermissionChange>(kChannelCapacity);
    shared_->sender = std::move(tx);
    // `rx` is dropped here: changes sent while nobody subscribed are lost.
}

boost::asio::awaitable<std::expected<void, PermissionError>> PollingPermissionMonitor::start() {
    // The exchange tests and sets in one step, so of two calls only one spawns a loop.
    if (shared_->running.exchange(true))
        co_return std::expected<void, PermissionError>{};
    auto [ended_tx, ended_rx] = base::oneshot<bool>();
    base::spawn(ex_, monitor_loop(shared_, interval_, std::move(ended_tx)));
    auto guard = co_await task_mutex_.lock();
    task_.emplace(std::move(ended_rx));
    co_return std::expected<void, PermissionError>{};
}

boost::asio::awaitable<void> PollingPermissionMonitor::stop() {
    shared_->running.store(false);
    std::optional<base::OneshotReceiver<bool>> task;
    {
        // The receiver is moved out under the lock and awaited after its release. A second stop()
        // finds nullopt and has nothing to wait for.
        auto guard = co_await task_mutex_.lock();
        task = std::exchange(task_, std::nullopt);
    }
    if (task)
        (void)co_await task->recv();  // a value or a dropped sender: either way it has ended
    // Cleared only once the loop has ended, since a pass still under way would fill the map again.
    auto guard = co_await shared_->last_mutex.lock();
    shared_->last_statuses.clear();
}

base::BroadcastReceiver<PermissionChange> PollingPermissionMonitor::subscribe() {
    return shared_->sender.subscribe();
}

boost::asio::awaitable<std::vector<PermissionState>> PollingPermissionMonitor::current_statuses() {
    co_return co_await check_supported(*shared_);
}

}  // namespace system_permissions
