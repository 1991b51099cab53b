#pragma once
// The settings the backend reads from the store, and the local ports it falls back to when the
// page has stored none. The page keeps the same names and values in ui/src/lib/storeKeys.ts.
#include <cstdint>
#include <string_view>

namespace zudad::settings {

inline constexpr std::string_view kAgentPort = "setup.agent_port";
inline constexpr std::string_view kFileServerPort = "setup.file_server_port";
inline constexpr std::string_view kMcpProxyPort = "setup.mcp_proxy_port";
inline constexpr std::string_view kMcpProxyConfig = "setup.mcp_proxy_config";
inline constexpr std::string_view kWorkspaceDir = "setup.workspace_dir";
inline constexpr std::string_view kFileServerCaptureOutput = "setup.file_server_capture_output";
inline constexpr std::string_view kSetupNpmRegistry = "setup.npm_registry";
inline constexpr std::string_view kDependencyNpmRegistry = "dependency.npm_registry";
inline constexpr std::string_view kLanproxyServerHost = "lanproxy.server_host";
inline constexpr std::string_view kLanproxyServerPort = "lanproxy.server_port";
inline constexpr std::string_view kSavedKey = "auth.saved_key";

inline constexpr std::uint16_t kDefaultAgentPort = 60001;
inline constexpr std::uint16_t kDefaultFileServerPort = 60000;
inline constexpr std::uint16_t kDefaultProxyPort = 60002;
inline constexpr std::uint16_t kDefaultMcpProxyPort = 18099;

}  // namespace zudad::settings
