#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

std::shared_ptr<ServiceManagerState> ServiceManagerState::with_startup_defaults(
    base::Runtime& rt, std::shared_ptr<agent_runner::RunnerContext> runner_context) {
    return std::make_shared<ServiceManagerState>(
        rt, std::move(runner_context), mirel_agent_core::FileServerConfig::startup_default(),
        mirel_agent_core::LanproxyConfig::defaults(),
        mirel_agent_core::McpProxyConfig::startup_default());
}

}  // namespace zudad
