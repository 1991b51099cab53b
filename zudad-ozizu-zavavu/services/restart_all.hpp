#pragma once
// The restart of every service (the page's "restart all"): five phases, each under the manager
// lock, reading each service's settings through its reader (service_settings.hpp).
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

// Stops everything, then starts the runner, the file server, the LAN proxy and the MCP proxy from
// the store, and emits service_status_change; the first failure ends it. A stop of every service
// that comes in between (window close, quit) ends it too, leaving everything stopped.
boost::asio::awaitable<base::Result<>> restart_all_services(
    AppContext& ctx, ServiceManagerState& state, std::optional<std::string> mcp_proxy_config);

}  // namespace zudad
