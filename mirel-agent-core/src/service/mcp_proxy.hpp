#pragma once
// The MCP proxy: a child serving the configured MCP servers to the agents. Its leftovers are
// its own earlier runs, the DevTools MCP servers it started or the application installed, and
// their Chrome browsers. This user's own DevTools server (installed globally, run for another
// client) and its browser use the same name and the same default profile, so neither a name nor
// a profile makes a process ours: only our mark in its environment (sidecar_mark), our
// installation's files or a process of ours above it. The server renames itself
// (process.title), so its command line alone no longer shows which files it runs.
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
    // The application's private npm packages (holding node_modules): DevTools MCP servers that
    // run from there are leftovers of ours, and the installation's mark is made from it.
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
// ("NAME=value", see sidecar_mark) in its `env`, because a proxy may give its servers nothing of
// its own environment but a few defaults and the configured variables. Text that is not such a
// configuration, or one without a command server, is handed back as it came.
std::string mark_mcp_servers(const std::string& config_json, std::string_view mark);

// Kills the Chrome processes our DevTools MCP servers leave behind: processes of our effective
// uid (not this one) that belong to `family` (whose parents we started; see ProcessFamily) or
// carry one of `marks` in their environment, and whose --user-data-dir names the profile
// directory "chrome-devtools-mcp/chrome-profile" (inside the test sandbox, when there is one).
// Warn "[McpProxy] 检测到 {} 个残留的 Chrome DevTools 进程，正在终止", info "[McpProxy] 终止残留
// Chrome 进程 PID: {}" per process, then a 500 ms pause when any was found. pgrep is bounded
// (5 s); /proc is read on `rt`'s blocking pool.
boost::asio::awaitable<void> kill_leftover_chrome_processes(
    base::Runtime& rt, const ProcessFamily& family, std::vector<std::string> marks = {},
    std::chrono::milliseconds pause = std::chrono::milliseconds(500));
// Its first half: those browsers, each held from the moment it matched (see end_leftovers).
boost::asio::awaitable<std::vector<base::HeldProcess>> find_leftover_chrome_processes(
    base::Runtime& rt, const ProcessFamily& family, const std::vector<std::string>& marks);

class McpProxyService final : public SidecarService {
  public:
    McpProxyService(base::Runtime& rt, const StopTimings& stops, const StartTimings& starts,
                    McpProxyConfig config);

    // The configuration the manager was built with; never changed.
    const McpProxyConfig& config() const noexcept { return *config_; }

    // Running, with its pid, while the slot holds a child that has not exited.
    boost::asio::awaitable<ServiceInfo> status() override;
    // Kills its group and waits at most 5 s, then, running or not, ends the DevTools MCP
    // servers of ours that are left (marked, of our installation, or below a proxy of ours) and
    // their browsers (below a proxy or those servers, taken before the kills orphan them, or
    // marked), then the marked proxies that an earlier application left, all under the slot's
    // lock. Succeeds.
    boost::asio::awaitable<base::Result<>> stop() override;
    StopStepTexts stop_step() const noexcept override {
        return {"停止 MCP Proxy 服务...", "MCP Proxy 已停止", "MCP Proxy 停止失败: {}"};
    }

    // Cleans up its leftovers (earlier runs of `bin_path` or marked ones, the DevTools MCP
    // servers marked, of `packages_dir` or below a proxy of ours, their browsers), then starts
    // it with the installation's mark in its environment and in each command server's `env`;
    // ready once it is alive after the early-exit check and its port accepts. The configuration
    // is logged with its secrets redacted.
    boost::asio::awaitable<base::Result<>> start(McpProxyConfig config);

  private:
    // The package directories of the manager's configuration and of every start: a stop knows
    // the installations whose leftovers are ours without a running proxy.
    std::vector<std::string> installations(const std::optional<std::string>& started = std::nullopt);
    // The DevTools MCP servers of `installations` (`family`: below a proxy of ours) and their
    // browsers, browsers first (the servers' kill would orphan them).
    boost::asio::awaitable<void> end_devtools_leftovers(const std::vector<std::string>& installations,
                                                        ProcessFamily family);
    boost::asio::awaitable<void> clean_leftovers(const McpProxyConfig& config);

    std::shared_ptr<const McpProxyConfig> config_;
    std::mutex installations_mu_;
    std::vector<std::string> installations_;
};

}  // namespace mirel_agent_core
