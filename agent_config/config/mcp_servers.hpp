#pragma once
// Turns MCP server definitions into the stdio entries of `session/new`, completing each child's
// environment from the process environment without overriding what the definition sets.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/config/context_server.hpp"
#include "shared_types/acp/messages.hpp"

namespace agent_config {

// Where a session bus address is published when the variable itself is not set.
inline constexpr std::string_view kDbusSessionEnvFile = "/tmp/dbus-session-env";

std::vector<shared_types::acp::McpServer> build_mcp_servers(const ContextServers& servers);

// No entry for a disabled server or one without a command.
std::optional<shared_types::acp::McpServer> build_mcp_server_entry(
    const std::string& name, const ContextServerConfig& config,
    const std::optional<std::string>& dbus_address);

// DBUS_SESSION_BUS_ADDRESS, else the key line of the address file. The file is trusted only when
// it is a regular file owned by this user and not writable by group or others.
std::optional<std::string> read_dbus_session_address();
std::optional<std::string> read_dbus_session_address_from(const std::filesystem::path& file);

// Appends "--diagnostic" (and "--log-dir <MCP_PROXY_LOG_DIR>") to `mcp-proxy convert` when debug
// logging is wanted.
std::vector<std::string> add_mcp_proxy_diagnostics(std::string_view command,
                                                   std::vector<std::string> args);

}  // namespace agent_config
