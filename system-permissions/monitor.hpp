#pragma once
// Watches permissions by polling, since the system announces no changes: every interval all
// supported kinds are checked and each kind whose status differs from the last one seen is
// broadcast once (kind, new state). Only the status is compared.
#include <atomic>
#include <expected>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "system-permissions/manager.hpp"

namespace system_permissions {

using PermissionChange = std::pair<PermissionKind, PermissionState>;

class PermissionMonitor {
  public:
    virtual ~PermissionMonitor() = default;
    // Starts polling; a running monitor stays as it is. Never fails here, but the interface
    // admits a PermissionError.
    virtual boost::asio::awaitable<std::expected<void, PermissionError>> start() = 0;
    // Ends polling, waits for the polling task to end (at most about one interval plus one
    // pass), then forgets the last statuses. Callers serialise start and stop.
    virtual boost::asio::awaitable<void> stop() = 0;
    // A receiver of changes sent from now on (bounded: 64 behind loses the oldest).
    virtual base::BroadcastReceiver<PermissionChange> subscribe() = 0;
    // A fresh check of every supported kind.
    virtual boost::asio::awaitable<std::vector<PermissionState>> current_statuses() = 0;
};

class PollingPermissionMonitor final : public PermissionMonitor {
  public:
    static constexpr std::size_t kChannelCapacity = 64;

    // `interval` must be positive; the polling task runs on `ex`.
    PollingPermissionMonitor(boost::asio::any_io_executor ex,
                             std::shared_ptr<PermissionManager> manager,
                             std::chrono::milliseconds interval);

    boost::asio::awaitable<std::expected<void, PermissionError>> start() override;
    boost::asio::awaitable<void> stop() override;
    base::BroadcastReceiver<PermissionChange> subscribe() override;
    boost::asio::awaitable<std::vector<PermissionState>> current_statuses() override;

    bool running() const noexcept { return shared_->running.load(); }

    // Shared with the polling task while it runs.
    struct Shared {
        std::shared_ptr<PermissionManager> manager;
        base::BroadcastSender<PermissionChange> sender;
        std::atomic<bool> running{false};
        base::AsyncMutex last_mutex;
        std::map<PermissionKind, PermissionStatus> last_statuses;
    };

  private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds interval_;
    base::AsyncMutex task_mutex_;
    std::optional<base::OneshotReceiver<bool>> task_;  // completes when the polling task ends
};

}  // namespace system_permissions
