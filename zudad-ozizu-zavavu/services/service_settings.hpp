#pragma once
// What each service reads from the settings store: one reader per service, used by its single
// commands and by the restart of all services. A reader logs under the caller's `tag`; the texts
// in which the two callers differ are its parameters. Nothing else in services/ reads the store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mirel-agent-core/src/service/file_server.hpp"
#include "mirel-agent-core/src/service/lanproxy.hpp"
#include "mirel-agent-core/src/service/mcp_proxy.hpp"
#include "mirel-agent-core/src/service/service_types.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"

namespace zudad {

// The path as UTF-8 text (invalid bytes replaced).
std::string lossy_path(const std::filesystem::path& p);

// Logs "{tag}{text}" at error and hands the text back as the failure.
std::unexpected<base::Error> logged_failure(std::string_view tag, std::string text);

// The application data directory; "获取应用数据目录失败: {}" when it cannot be had.
base::Result<std::filesystem::path> service_data_dir(const AppContext& ctx);

// The stored port of a service (the LAN proxy has none: absent). Logs only the store's lines.
base::Result<std::optional<std::uint16_t>> read_service_port(const AppContext& ctx,
                                                             mirel_agent_core::ServiceType type);

// setup.workspace_dir, else <data>/workspace, logged as found, defaulted or unreadable.
base::Result<std::filesystem::path> read_workspace_dir(const AppContext& ctx, std::string_view tag);

// ---- agent runner ----

struct RunnerSettings {
    std::uint16_t port = 0;
    std::filesystem::path workspace;
};

// The agent port (required), then the workspace. `restart`: an unreadable or absent port is
// logged at error and an unreadable one says which key; else the failure is the bare reason.
base::Result<RunnerSettings> read_runner_settings(const AppContext& ctx, std::string_view tag,
                                                  bool restart);

// ---- file server ----

// The port (default 60000), the workspace (its computer-project-workspace created), the data
// directory's log folders and setup.file_server_capture_output (default true), logged in that
// order, as the configuration of `bin_path`.
base::Result<mirel_agent_core::FileServerConfig> read_file_server_settings(const AppContext& ctx,
                                                                           std::string_view tag,
                                                                           std::string bin_path);

// ---- LAN proxy ----

// The host, port, key and executable, in that order; `found_prefix` goes before the found keys'
// names and `key_missing` is the text of an absent key.
base::Result<mirel_agent_core::LanproxyConfig> read_lanproxy_settings(
    const AppContext& ctx, std::string_view tag, std::string_view found_prefix,
    std::string_view key_missing);

// ---- MCP proxy ----

// The log texts (after the tag) of where the MCP servers configuration came from.
struct McpConfigTexts {
    std::string_view given;        // passed by the caller; empty: not logged
    const char* read_failed;       // one {}: the store's error; the default is used
    std::string_view absent;       // the default is used
    std::string_view found;
};

struct McpProxySettings {
    std::uint16_t port = 0;
    std::string config_json;  // as given or stored, not yet normalised
};

// `port`, else setup.mcp_proxy_port (default 18099); `config_json`, else
// setup.mcp_proxy_config, else kDefaultMcpServersConfig.
McpProxySettings read_mcp_proxy_settings(const AppContext& ctx, std::string_view tag,
                                         std::optional<std::uint16_t> port,
                                         std::optional<std::string> config_json,
                                         const McpConfigTexts& texts);

// The stored port of the MCP proxy, or 18099; nothing logged but the store's lines.
std::uint16_t mcp_proxy_port_or_default(const AppContext& ctx);

// The data directory, which holds the private npm packages, as the MCP proxy's configurations
// name it (`packages_dir`: the installation whose DevTools MCP servers its clean-ups may end);
// none when it cannot be resolved.
std::optional<std::string> mcp_packages_dir(const AppContext& ctx);

// The MCP proxy of `bin_path` on 127.0.0.1:`port`, with the bundled node first on its PATH, its
// logs in the application's log directory and the private npm packages of the data directory.
mirel_agent_core::McpProxyConfig make_mcp_proxy_config(const AppContext& ctx, std::string bin_path,
                                                       std::uint16_t port, std::string config_json);

}  // namespace zudad
