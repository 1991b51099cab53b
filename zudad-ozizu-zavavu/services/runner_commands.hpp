#pragma once
// The agent runner's service commands and its configuration built from the settings store, and
// the health report of every service.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

// setup.agent_port (required) and setup.workspace_dir (default <data>/workspace); creates
// <workspace>/computer-project-workspace.
base::Result<mirel_agent_core::DrovikAgentRunnerConfig> build_agent_runner_config(
    const AppContext& ctx);

boost::asio::awaitable<base::Result<>> drovik_start(AppContext& ctx, ServiceManagerState& state);
boost::asio::awaitable<base::Result<>> drovik_stop(ServiceManagerState& state);
boost::asio::awaitable<base::Result<>> drovik_restart(AppContext& ctx, ServiceManagerState& state);

// One {service_type, state, pid, port, port_reachable} per service, in the status order.
boost::asio::awaitable<nlohmann::ordered_json> service_health(const AppContext& ctx,
                                                              ServiceManagerState& state);

}  // namespace zudad
