#pragma once
// The permission commands of the page and the `permission_change` event: one shared manager,
// created on first use, and one polling monitor whose changes a forwarder task emits.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/async/mutex.hpp"
#include "base/result.hpp"
#include "system-permissions/manager.hpp"
#include "system-permissions/monitor.hpp"

namespace zudad {

using PermissionManagerFactory =
    std::function<std::shared_ptr<system_permissions::PermissionManager>()>;
// Sends an event to every listener of the application.
using EventEmitter =
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The application's states build their managers with `system_permissions::new_permission_manager`
// over its runtime (Application); tests give their own factory.
struct PermissionsState {
    PermissionManagerFactory factory;
    base::AsyncMutex mutex;
    std::shared_ptr<system_permissions::PermissionManager> manager;  // set once, on first use
};

struct MonitorState {
    PermissionManagerFactory factory;
    std::chrono::milliseconds interval{2000};
    base::AsyncMutex monitor_mutex;
    std::shared_ptr<system_permissions::PermissionMonitor> monitor;  // kept once created
    base::AsyncMutex forwarder_mutex;
    std::optional<base::CancellationToken> forwarder;  // cancelling it aborts the forwarder
};

// The shared manager, created on first use (concurrent first calls create one).
boost::asio::awaitable<std::shared_ptr<system_permissions::PermissionManager>> permission_manager(
    PermissionsState& state);

boost::asio::awaitable<base::Result<nlohmann::ordered_json>> permission_check(PermissionsState& state,
                                                                     std::string permission);
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> permission_request(PermissionsState& state,
                                                                       std::string permission,
                                                                       bool interactive);
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> permission_open_settings(
    PermissionsState& state, std::string permission);
boost::asio::awaitable<nlohmann::ordered_json> permission_list(PermissionsState& state);
boost::asio::awaitable<nlohmann::ordered_json> permission_requirements(PermissionsState& state);

// Starts the monitor (creating it with a manager of its own) and a new forwarder on `ex`,
// aborting an earlier forwarder.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> permission_monitor_start(
    MonitorState& state, boost::asio::any_io_executor ex, EventEmitter emit);
boost::asio::awaitable<void> permission_monitor_stop(MonitorState& state);

// {permission, status, can_request, granted_at (RFC 3339 "+00:00" or null)}.
nlohmann::ordered_json permission_state_dto(std::string permission,
                                    const system_permissions::PermissionState& state);

}  // namespace zudad
