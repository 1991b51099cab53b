#pragma once
// Log targets of this library's modules.
#include <string_view>

namespace agent_config {

inline constexpr std::string_view kDefaultAgentLog = "agent_config::config::default_agent";
inline constexpr std::string_view kMcpServersLog = "agent_config::config::mcp_servers";
inline constexpr std::string_view kNpmInstallerLog = "agent_config::installer::npm";
inline constexpr std::string_view kInstallManagerLog = "agent_config::installer::manager";
// The agent launch component, whose debug setting decides the mcp-proxy diagnostics.
inline constexpr std::string_view kAgentLaunchLog = "agent_abstraction::launcher::claude_code_sacp";

}  // namespace agent_config
