#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

std::shared_ptr<ServiceManagerState> ServiceManagerState::with_startup_defaults(base::Runtime& rt) {
    return std::make_shared<ServiceManagerState>(
        rt, mirel_agent_core::FileServerConfig::startup_default(),
        mirel_agent_core::LanproxyConfig::defaults(),
        mirel_agent_core::McpProxyConfig::startup_default());
}

}  // namespace zudad
