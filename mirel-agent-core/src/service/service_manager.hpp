#pragma once
// The one owner of the four services: the file server, LAN proxy and MCP proxy children and the
// in-process agent runner. Built once at start-up and kept in ServiceManagerState.
//
// Locking: every call is made while holding ServiceManagerState.manager; inside, each operation
// takes at most one slot at a time. A slot is its own reference-counted object with its own
// async mutex, so holding one slot never blocks another.
//
//   auto guard = co_await state.manager.lock();
//   co_await guard->stop_all();
//   auto list = co_await guard->status_all();
//
// Putting a new child into a slot drops (and so kills, with its whole group) the one it held.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/locked.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/leftover_processes.hpp"
#include "mirel-agent-core/src/service/node_executable.hpp"
#include "mirel-agent-core/src/service/output_forwarding.hpp"
#include "mirel-agent-core/src/service/sidecar_child.hpp"
#include "mirel-agent-core/src/service/service_config.hpp"
#include "mirel-agent-core/src/service/service_types.hpp"

namespace mirel_agent_core {

// Log target of the manager's "[Services]", "[Drovik]", "[FileServer]", "[Lanproxy]" and
// "[McpProxy]" lines.
inline constexpr std::string_view kServicesLog = "mirel_agent_core::service::manager";

using ChildSlot = std::shared_ptr<base::AsyncLocked<std::optional<SidecarChild>>>;
using RunnerSlot = std::shared_ptr<base::AsyncLocked<std::shared_ptr<DrovikAgentRunner>>>;

// Waits and pauses of the stops.
struct StopTimings {
    std::chrono::milliseconds file_server_wait{2000};
    std::chrono::milliseconds pid_file_pause{1000};
    std::chrono::milliseconds pid_file_recheck{500};
    std::chrono::milliseconds child_wait{5000};
    std::chrono::milliseconds chrome_pause{500};
};

// Waits of the starts.
struct StartTimings {
    std::chrono::milliseconds file_server_ready{10000};
    std::chrono::milliseconds mcp_proxy_ready{15000};
    std::chrono::milliseconds early_exit_check{500};
};

class ServiceManager {
  public:
    // Creates the four slots empty and keeps the configurations (an absent LAN-proxy one is
    // LanproxyConfig::defaults()). Starts nothing. `rt` and `runner_context` build runners
    // (restart_agent_runner).
    ServiceManager(base::Runtime& rt, std::shared_ptr<agent_runner::RunnerContext> runner_context,
                   FileServerConfig file_server_config,
                   std::optional<LanproxyConfig> lanproxy_config, McpProxyConfig mcp_proxy_config);

    base::Runtime& runtime() const noexcept { return *rt_; }
    const std::shared_ptr<agent_runner::RunnerContext>& runner_context() const noexcept {
        return runner_context_;
    }

    // The slots, in the order file server, LAN proxy, agent runner, MCP proxy.
    const ChildSlot& file_server_process() const noexcept { return file_server_process_; }
    const ChildSlot& lanproxy_process() const noexcept { return lanproxy_process_; }
    const RunnerSlot& drovik_runner() const noexcept { return drovik_runner_; }
    const ChildSlot& mcp_proxy_process() const noexcept { return mcp_proxy_process_; }

    // The configurations the manager was built with; never changed.
    const FileServerConfig& file_server_config() const noexcept { return *file_server_config_; }
    const LanproxyConfig& lanproxy_config() const noexcept { return *lanproxy_config_; }
    const McpProxyConfig& mcp_proxy_config() const noexcept { return *mcp_proxy_config_; }

    // Four entries: MirelFileServer, MirelLanproxy, Drovik, McpProxy. A child counts as running
    // while its slot holds it and it has not exited (checked without reaping); the file server
    // also while its slot holds its start process and the PID file names a live file server. The
    // file server never reports a pid. The runner is running while its slot holds a runner that is
    // serving (started and not stopped). Debug lines "[Services] …" for each.
    boost::asio::awaitable<std::vector<ServiceInfo>> status_all();

    // The four logged stop steps in order agent runner, file server, LAN proxy, MCP proxy; a
    // failed step is logged at warn and the next one runs. Always succeeds.
    boost::asio::awaitable<base::Result<>> stop_all();
    boost::asio::awaitable<base::Result<>> stop_agent_runner();
    // Fails only with "Failed to stop mirel-file-server daemon".
    boost::asio::awaitable<base::Result<>> stop_file_server();
    boost::asio::awaitable<base::Result<>> stop_lanproxy();
    boost::asio::awaitable<base::Result<>> stop_mcp_proxy();

    // Starts (their own source files; see the sidecar starts).
    boost::asio::awaitable<base::Result<>> start_agent_runner(
        std::shared_ptr<DrovikAgentRunner> runner, std::uint16_t port);
    boost::asio::awaitable<base::Result<>> restart_agent_runner(DrovikAgentRunnerConfig config);
    boost::asio::awaitable<base::Result<>> start_file_server(FileServerConfig config);
    boost::asio::awaitable<base::Result<>> start_file_server_with_own_config();
    boost::asio::awaitable<base::Result<>> start_lanproxy(LanproxyConfig config);
    boost::asio::awaitable<base::Result<>> start_mcp_proxy(McpProxyConfig config);

    StopTimings& timings() noexcept { return timings_; }
    StartTimings& start_timings() noexcept { return start_timings_; }

  private:
    base::Runtime* rt_;
    std::shared_ptr<agent_runner::RunnerContext> runner_context_;
    ChildSlot file_server_process_;
    std::shared_ptr<const FileServerConfig> file_server_config_;
    ChildSlot lanproxy_process_;
    std::shared_ptr<const LanproxyConfig> lanproxy_config_;
    RunnerSlot drovik_runner_;
    ChildSlot mcp_proxy_process_;
    std::shared_ptr<const McpProxyConfig> mcp_proxy_config_;
    StopTimings timings_;
    StartTimings start_timings_;
};

// Kills the Chrome processes the DevTools MCP server leaves behind: processes of our effective
// uid (not this one) with an argument naming the profile directory
// "chrome-devtools-mcp/chrome-profile". Warn "[McpProxy] 检测到 {} 个残留的 Chrome DevTools
// 进程，正在终止", info "[McpProxy] 终止残留 Chrome 进程 PID: {}" per process, then a 500 ms pause
// when any was found. pgrep and each kill are bounded (5 s).
boost::asio::awaitable<void> kill_leftover_chrome_processes(
    std::chrono::milliseconds pause = std::chrono::milliseconds(500));

}  // namespace mirel_agent_core
