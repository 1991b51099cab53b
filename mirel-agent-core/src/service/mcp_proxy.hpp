#pragma once
// The MCP proxy: a child serving the configured MCP servers to the agents. It carries its mark
// (sidecar_mark.hpp), and so does every server it starts by a command (through the
// configuration's `env`) and what those start: a DevTools MCP server, its watchdog, its Chrome
// browser. This user's own DevTools server (installed globally, run for another client) and its
// browser use the same name and the same default profile, so neither a name nor a profile makes a
// process ours: only our mark, our installation's files (for a process with no mark at all) or a
// process of ours above it. The server renames itself (process.title), so its command line alone
// no longer shows which files it runs; Chromium's zygote, GPU, utility and renderer processes
// write their title over their environment too, so they are known by the browser above them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "mirel-agent-core/src/service/sidecar_service.hpp"

namespace mirel_agent_core {

struct McpProxyConfig {
    std::string bin_path;  // a path, or a bare name looked up on the child's PATH
    std::uint16_t port = 0;
    std::string host;
    std::string config_json;  // the MCP servers, passed whole as one argument
    std::optional<std::string> node_bin_path;  // goes first on the child's PATH
    std::optional<std::string> log_dir;
    // The application's data directory, holding its private npm packages (node_modules):
    // DevTools MCP servers that run from there are leftovers of ours, and the sidecars' marks
    // name it (the manager's start-up configuration names the installation it serves).
    std::optional<std::string> packages_dir;

    // "mcp-proxy" on 127.0.0.1:18099 with no servers.
    static McpProxyConfig startup_default();
};

// Used when neither the caller nor the settings store gives an MCP servers configuration.
inline constexpr std::string_view kDefaultMcpServersConfig =
    R"({"mcpServers":{"chrome-devtools":{"command":"npx","args":["-y","chrome-devtools-mcp@latest"]}}})";

// The MCP servers configuration for logs: the values of every server's `env` and `headers`
// replaced by "****" (they carry tokens), other secret-looking members by "***" and URLs' user
// information by "****". Text that is not JSON is logged escaped, its URLs masked.
std::string redact_mcp_config(std::string_view config_json);

// The folder of the DevTools MCP server package in `packages_dir` (where its .bin entry leads);
// none without a directory or an installed package, and under a test sandbox none outside it.
std::optional<std::filesystem::path> devtools_installation(
    const std::optional<std::string>& packages_dir, const base::EnvTable& env = base::process_env());

// The configuration as the proxy gets it: every server started by a command gets `mark`
// ("NAME=value") first in its `env`, because a proxy may give its servers nothing of its own
// environment but a few defaults and the configured variables. Text that is not such a
// configuration, or one without a command server, is handed back as it came.
std::string mark_mcp_servers(const std::string& config_json, std::string_view mark);

// The MCP proxy's leftovers as their ends are announced, each held from the moment it was found:
// the DevTools browsers (an argument --user-data-dir naming the profile
// "chrome-devtools-mcp/chrome-profile", which Chromium's helper processes keep in their titles),
// the DevTools MCP servers (what else names chrome-devtools-mcp: the server, its watchdog), and
// the rest (proxies, other servers, what those started).
struct McpLeftovers {
    std::vector<base::HeldProcess> browsers;
    std::vector<base::HeldProcess> servers;
    std::vector<base::HeldProcess> others;

    bool empty() const { return browsers.empty() && servers.empty() && others.empty(); }
};

// The processes `query` finds (find_leftovers), sorted as above.
boost::asio::awaitable<McpLeftovers> find_mcp_leftovers(base::Runtime& rt,
                                                        base::OwnProcessQuery query);
// Ends them in the order browsers (warn "[McpProxy] 检测到 {} 个残留的 Chrome DevTools 进程，正在
// 终止", info "[McpProxy] 终止残留 Chrome 进程 PID: {}" each, then `stops.chrome_pause`), servers
// ("… 个残留的 chrome-devtools-mcp 进程 …"), the rest ("[McpProxy] 检测到残留 mcp-proxy 进程，正在
// 终止", "[McpProxy] 终止残留进程 PID: {}"), each kind only when there is one.
boost::asio::awaitable<void> end_mcp_leftovers(base::Runtime& rt, const McpLeftovers& found,
                                               const StopTimings& stops);

class McpProxyService final : public SidecarService {
  public:
    // Its mark names the installation of `config.packages_dir`, as the manager's do.
    McpProxyService(base::Runtime& rt, const StopTimings& stops, const StartTimings& starts,
                    McpProxyConfig config);

    // The configuration the manager was built with; never changed.
    const McpProxyConfig& config() const noexcept { return *config_; }

    // Running, with its pid, while the slot holds a child that has not exited.
    boost::asio::awaitable<ServiceInfo> status() override;
    // Takes what runs below its child, kills the child's group and waits at most 5 s, then,
    // running or not, ends what was below it and what carries its mark (of the manager's or a
    // start's installation) or runs as a DevTools MCP server from those installations' npm
    // packages without any mark: an earlier application's proxies, servers and browsers. All
    // under the slot's lock. Succeeds.
    boost::asio::awaitable<base::Result<>> stop() override;
    StopStepTexts stop_step() const noexcept override {
        return {"停止 MCP Proxy 服务...", "MCP Proxy 已停止", "MCP Proxy 停止失败: {}"};
    }

    // Cleans up its leftovers (as the stop, and unmarked runs of `bin_path`), then starts it
    // with its mark in its environment and in each command server's `env`; ready once it is
    // alive after the early-exit check and its port accepts. The configuration is logged with
    // its secrets redacted.
    boost::asio::awaitable<base::Result<>> start(McpProxyConfig config);

  private:
    // The package directories of the manager's configuration and of every start: a stop knows
    // the installations whose leftovers are ours without a running proxy.
    std::vector<std::string> installations(const std::optional<std::string>& started = std::nullopt);
    // What its clean-ups look for: the mark of each of `installations` (also as the versions
    // that marked only the MCP proxy wrote it: the directory alone), the DevTools MCP servers
    // installed there, what runs below `roots`, and with `program` unmarked runs of it.
    static base::OwnProcessQuery leftovers_query(const std::vector<std::string>& installations,
                                                 std::vector<pid_t> roots,
                                                 const std::optional<std::string>& program);

    std::shared_ptr<const McpProxyConfig> config_;
    std::mutex installations_mu_;
    std::vector<std::string> installations_;
};

}  // namespace mirel_agent_core
