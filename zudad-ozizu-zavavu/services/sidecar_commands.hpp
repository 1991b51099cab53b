/*
 * Each of these coroutines takes the manager lock of ServiceManagerState itself, so callers do not
 * lock it first. They run only once awaited and hold the context and state by reference, so both
 * must outlive the awaitable. Failures come back in the Result.
 */
#pragma once
// Single-service commands of the file server, the LAN proxy and the MCP proxy, and their starts
// from the settings store.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

boost::asio::awaitable<base::Result<>> file_server_start(AppContext& ctx, ServiceManagerState& state);
boost::asio::awaitable<base::Result<>> file_server_stop(ServiceManagerState& state);
boost::asio::awaitable<base::Result<>> file_server_restart(ServiceManagerState& state);

boost::asio::awaitable<base::Result<>> start_lanproxy_from_store(AppContext& ctx,
                                                                 ServiceManagerState& state);
boost::asio::awaitable<base::Result<>> lanproxy_stop(ServiceManagerState& state);
boost::asio::awaitable<base::Result<>> lanproxy_restart(AppContext& ctx, ServiceManagerState& state);

// An empty `config_json` or `port` means the stored value, or the default when there is none. The
// restart below treats them alike and starts nothing if its stop fails.
boost::asio::awaitable<base::Result<>> start_mcp_proxy_from_store(
    ServiceManagerState& state, AppContext& ctx, std::optional<std::string> config_json,
    std::optional<std::uint16_t> port);
boost::asio::awaitable<base::Result<>> mcp_proxy_stop(ServiceManagerState& state);
boost::asio::awaitable<base::Result<>> mcp_proxy_restart(ServiceManagerState& state, AppContext& ctx,
                                                         std::optional<std::string> config_json,
                                                         std::optional<std::uint16_t> port);
// Has no failure result: an unlisted proxy is reported as "Unknown".
boost::asio::awaitable<nlohmann::ordered_json> mcp_proxy_status(const AppContext& ctx,
                                                                ServiceManagerState& state);

}  // namespace zudad
