#pragma once
// One of the manager's four services (file server, LAN proxy, agent runner, MCP proxy): what the
// manager's loops need of each. Every service owns one slot, an async mutex of its own; the
// caller holds ServiceManagerState.manager, and a service takes only its own slot.
//
// A module per service holds the rest: its configuration, its start (typed by that
// configuration), and its leftover clean-up.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/locked.hpp"
#include "base/result.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"
#include "mirel-agent-core/src/service/service_types.hpp"
#include "mirel-agent-core/src/service/sidecar_child.hpp"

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
    // After the kills of a clean-up of leftovers, at a stop or a start.
    std::chrono::milliseconds leftover_pause{500};
};

// Waits of the starts.
struct StartTimings {
    std::chrono::milliseconds file_server_ready{10000};
    std::chrono::milliseconds mcp_proxy_ready{15000};
    std::chrono::milliseconds early_exit_check{500};
};

// A service's step of stop_all: "[Services] {n}/4 {header}", then "[Services]   - {stopped}",
// or at warn "[Services]   - {failed}" with the stop's error.
struct StopStepTexts {
    std::string_view header;
    std::string_view stopped;
    const char* failed;  // a format with one {}
};

class Service {
  public:
    virtual ~Service() = default;

    // Its entry of status_all, with its debug line "[Services] …"; the slot is taken only for
    // the moment of reading it.
    virtual boost::asio::awaitable<ServiceInfo> status() = 0;
    // Stops it and leaves its slot empty, whatever happened to the process.
    virtual boost::asio::awaitable<base::Result<>> stop() = 0;
    virtual StopStepTexts stop_step() const noexcept = 0;
};

}  // namespace mirel_agent_core
