#pragma once
// The one owner of the four services: the file server, LAN proxy and MCP proxy children and the
// in-process agent runner, each a module of its own (file_server, lanproxy, mcp_proxy,
// agent_runner_service). Built once at start-up and kept in ServiceManagerState.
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
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "mirel-agent-core/src/service/agent_runner_service.hpp"
#include "mirel-agent-core/src/service/file_server.hpp"
#include "mirel-agent-core/src/service/lanproxy.hpp"
#include "mirel-agent-core/src/service/mcp_proxy.hpp"
#include "mirel-agent-core/src/service/service.hpp"
#include "mirel-agent-core/src/service/service_types.hpp"

namespace mirel_agent_core {

class ServiceManager {
  public:
    // Creates the four slots empty and keeps the configurations (an absent LAN-proxy one is
    // LanproxyConfig::defaults()). Starts nothing. `rt` and `runner_context` build runners
    // (restart_agent_runner). The installation it serves, which every sidecar's mark names, is
    // the data directory of `mcp_proxy_config` (packages_dir).
    ServiceManager(base::Runtime& rt, std::shared_ptr<agent_runner::RunnerContext> runner_context,
                   FileServerConfig file_server_config,
                   std::optional<LanproxyConfig> lanproxy_config, McpProxyConfig mcp_proxy_config);
    // The services keep references to the timings below.
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    base::Runtime& runtime() const noexcept { return *rt_; }
    const std::shared_ptr<agent_runner::RunnerContext>& runner_context() const noexcept {
        return runner_.runner_context();
    }

    FileServerService& file_server() noexcept { return file_server_; }
    LanproxyService& lanproxy() noexcept { return lanproxy_; }
    AgentRunnerService& agent_runner() noexcept { return runner_; }
    McpProxyService& mcp_proxy() noexcept { return mcp_proxy_; }

    // The slots, in the order file server, LAN proxy, agent runner, MCP proxy.
    const ChildSlot& file_server_process() const noexcept { return file_server_.slot(); }
    const ChildSlot& lanproxy_process() const noexcept { return lanproxy_.slot(); }
    const RunnerSlot& drovik_runner() const noexcept { return runner_.slot(); }
    const ChildSlot& mcp_proxy_process() const noexcept { return mcp_proxy_.slot(); }

    // The configurations the manager was built with; never changed.
    const FileServerConfig& file_server_config() const noexcept { return file_server_.config(); }
    const LanproxyConfig& lanproxy_config() const noexcept { return lanproxy_.config(); }
    const McpProxyConfig& mcp_proxy_config() const noexcept { return mcp_proxy_.config(); }

    // Four entries: MirelFileServer, MirelLanproxy, Drovik, McpProxy, each service's slot taken
    // in turn. Debug lines "[Services] …" for each.
    boost::asio::awaitable<std::vector<ServiceInfo>> status_all();

    // The four logged stop steps in order agent runner, file server, LAN proxy, MCP proxy; a
    // failed step is logged at warn and the next one runs. Always succeeds.
    boost::asio::awaitable<base::Result<>> stop_all();

    // The single services (their own modules say what each does).
    boost::asio::awaitable<base::Result<>> stop_agent_runner() { return runner_.stop(); }
    boost::asio::awaitable<base::Result<>> stop_file_server() { return file_server_.stop(); }
    boost::asio::awaitable<base::Result<>> stop_lanproxy() { return lanproxy_.stop(); }
    boost::asio::awaitable<base::Result<>> stop_mcp_proxy() { return mcp_proxy_.stop(); }
    boost::asio::awaitable<base::Result<>> start_agent_runner(
        std::shared_ptr<DrovikAgentRunner> runner, std::uint16_t port) {
        return runner_.start(std::move(runner), port);
    }
    boost::asio::awaitable<base::Result<>> restart_agent_runner(DrovikAgentRunnerConfig config) {
        return runner_.restart(std::move(config));
    }
    boost::asio::awaitable<base::Result<>> start_file_server(FileServerConfig config) {
        return file_server_.start(std::move(config));
    }
    boost::asio::awaitable<base::Result<>> start_file_server_with_own_config() {
        return file_server_.start_with_own_config();
    }
    boost::asio::awaitable<base::Result<>> start_lanproxy(LanproxyConfig config) {
        return lanproxy_.start(std::move(config));
    }
    boost::asio::awaitable<base::Result<>> start_mcp_proxy(McpProxyConfig config) {
        return mcp_proxy_.start(std::move(config));
    }

    StopTimings& timings() noexcept { return timings_; }
    StartTimings& start_timings() noexcept { return start_timings_; }

  private:
    base::Runtime* rt_;
    StopTimings timings_;
    StartTimings start_timings_;
    FileServerService file_server_;
    LanproxyService lanproxy_;
    AgentRunnerService runner_;
    McpProxyService mcp_proxy_;
    // The table of four, in the order status_all reports them and in the order stop_all stops
    // them.
    std::array<Service*, 4> status_order_;
    std::array<Service*, 4> stop_order_;
};

}  // namespace mirel_agent_core
