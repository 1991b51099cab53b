#pragma once
// The status and stop-all commands of the services, the one stop of every service that all its
// entry points use, and the event that reports the states.
#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/src/service/service_types.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

inline constexpr std::string_view kServiceStatusChangeEvent = "service_status_change";

// The longest wait of a stop for the manager lock (a restart step in progress holds it).
inline constexpr std::chrono::milliseconds kStopLockLimit{20'000};

// The list as the JSON array the web UI receives, in the list's order.
nlohmann::ordered_json service_info_list_json(const std::vector<mirel_agent_core::ServiceInfo>& list);

// Sends `service_status_change` with the list; callers ignore a failure.
base::Result<> emit_service_status_change(const AppContext& ctx,
                                          const std::vector<mirel_agent_core::ServiceInfo>& list);

// The one place the states are reported from: status_all of the held manager, then the event.
boost::asio::awaitable<void> report_service_states(const AppContext& ctx,
                                                   mirel_agent_core::ServiceManager& manager);

// IPC `services_status_all`: the four ServiceInfoDto under the manager lock. Never fails.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> services_status_all(
    ServiceManagerState& state);

// Takes the runner of `state.runner` out (taken alone) and stops it.
boost::asio::awaitable<void> stop_held_runner(ServiceManagerState& state, bool log);

// Every stop of every service: the page's services_stop_all (sign-out, "停止全部"), the window
// close, the tray's stop and quit, SIGINT/SIGTERM and the exit. In order: the stop generation
// advances (a restart under way starts nothing more and stops what it started at its next step),
// the held runner stops, every agent stops (they run in their own groups and would outlive the
// runner), then stop_all under the manager lock, waited for at most `lock_limit`, and one
// `service_status_change`. False (and a warning) when the lock did not come in time.
boost::asio::awaitable<bool> stop_all_services(
    const AppContext& ctx, ServiceManagerState& state,
    std::chrono::milliseconds lock_limit = kStopLockLimit);

// IPC `services_stop_all`: stop_all_services; answers true, or fails when the lock did not come.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> services_stop_all(
    const AppContext& ctx, ServiceManagerState& state);

}  // namespace zudad
