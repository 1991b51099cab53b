/*
 * Builds the shared service manager state from the default configurations of its services.
 */
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

std::shared_ptr<ServiceManagerState> ServiceManagerState::with_startup_defaults(
    base::Runtime& rt, std::shared_ptr<agent_runner::RunnerContext> runner_context,
    std::optional<std::string> packages_dir) {
    auto mcp_proxy = mirel_agent_core::McpProxyConfig::startup_default();
    // Replaces whatever the default held, also when the argument is nullopt.
    mcp_proxy.packages_dir = std::move(packages_dir);
    return std::make_shared<ServiceManagerState>(
        rt, std::move(runner_context), mirel_agent_core::FileServerConfig::startup_default(),
        mirel_agent_core::LanproxyConfig::defaults(), std::move(mcp_proxy));
}

}  // namespace zudad
