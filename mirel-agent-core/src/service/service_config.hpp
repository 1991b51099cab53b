#pragma once
// Start parameters of the three sidecars, with the defaults the desktop shell builds the
// service manager with at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/env.hpp"

namespace mirel_agent_core {

struct FileServerConfig {
    std::string bin_path;  // path of mirel-file-server, or a bare program name
    std::uint16_t port = 0;
    std::string env;  // NODE_ENV and --env
    std::string init_project_name;
    std::string init_project_dir;
    std::string upload_project_dir;
    std::string project_source_dir;
    std::string dist_target_dir;
    std::string log_base_dir;
    std::string computer_workspace_dir;
    std::string computer_log_dir;
    bool capture_output_to_log = true;

    // "mirel-file-server" on port 60000, "production", template "mirel-template", every
    // directory under <tmp>/mirel-file-server-default where <tmp> is TMPDIR, else /tmp.
    static FileServerConfig startup_default(const base::EnvTable& env = base::process_env());
};

struct LanproxyConfig {
    std::string bin_path = "mirel-lanproxy";
    std::string server_host = "127.0.0.1";
    std::string client_key = "abc_wxyz";  // a placeholder; a start always brings the real key
    std::uint16_t server_port = 60003;

    static LanproxyConfig defaults() { return {}; }
};

struct McpProxyConfig {
    std::string bin_path;  // a path, or a bare name looked up on the child's PATH
    std::uint16_t port = 0;
    std::string host;
    std::string config_json;  // the MCP servers, passed whole as one argument
    std::optional<std::string> node_bin_path;  // goes first on the child's PATH
    std::optional<std::string> log_dir;

    // "mcp-proxy" on 127.0.0.1:18099 with no servers.
    static McpProxyConfig startup_default();
};

// Used when neither the caller nor the settings store gives an MCP servers configuration.
inline constexpr std::string_view kDefaultMcpServersConfig =
    R"({"mcpServers":{"chrome-devtools":{"command":"npx","args":["-y","chrome-devtools-mcp@latest"]}}})";

}  // namespace mirel_agent_core
