/*
 * Fills in start-up parameters for the file server and MCP proxy from fixed values; only the file
 * server's directories depend on the environment.
 */
#include "mirel-agent-core/src/service/service_config.hpp"

#include <filesystem>

#include "base/util/utf8.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

FileServerConfig FileServerConfig::startup_default(const base::EnvTable& env) {
    fs::path tmp = "/tmp";
    // An empty TMPDIR counts as unset; otherwise root would become a relative path.
    // TMPDIR=/var/tmp gives /var/tmp/mirel-file-server-default/init for init_project_dir.
    if (auto value = env.get("TMPDIR"); value && !value->empty())
        tmp = *value;
    const fs::path root = tmp / "mirel-file-server-default";
    auto text = [](const fs::path& p) { return base::to_valid_utf8(p.string()); };
    FileServerConfig c;
    c.bin_path = "mirel-file-server";
    c.port = 60000;
    c.env = "production";
    c.init_project_name = "mirel-template";
    c.init_project_dir = text(root / "init");
    c.upload_project_dir = text(root / "zips");
    c.project_source_dir = text(root / "workspace");
    c.dist_target_dir = text(root / "nginx");
    c.log_base_dir = text(root / "logs" / "project_logs");
    c.computer_workspace_dir = text(root / "computer");
    c.computer_log_dir = text(root / "logs" / "computer");
    c.capture_output_to_log = true;
    return c;
}

McpProxyConfig McpProxyConfig::startup_default() {
    McpProxyConfig c;
    c.bin_path = "mcp-proxy";
    c.port = 18099;
    c.host = "127.0.0.1";
    // An empty server map is still a complete JSON object, unlike an empty string.
    c.config_json = R"({"mcpServers":{}})";
    return c;
}

}  // namespace mirel_agent_core
