#pragma once
// The status and stop-all commands of the services and the event that reports the states.
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mirel-agent-core/src/service/service_types.hpp"
#include "zudad-ozizu-zavavu/platform/app_context.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

inline constexpr std::string_view kServiceStatusChangeEvent = "service_status_change";

// The list as the JSON array the web UI receives, in the list's order.
nlohmann::ordered_json service_info_list_json(const std::vector<mirel_agent_core::ServiceInfo>& list);

// Sends `service_status_change` with the list; callers ignore a failure.
base::Result<> emit_service_status_change(const AppContext& ctx,
                                          const std::vector<mirel_agent_core::ServiceInfo>& list);

// IPC `services_status_all`: the four ServiceInfoDto under the manager lock. Never fails.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> services_status_all(
    ServiceManagerState& state);

// IPC `services_stop_all`: stops the runner of `state.runner` (taken alone) and every agent it
// started, then stop_all under the manager lock, then emits `service_status_change` with the
// states. Answers true.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> services_stop_all(const AppContext& ctx,
                                                                       ServiceManagerState& state);

}  // namespace zudad
