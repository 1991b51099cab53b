#pragma once
// Launch of one agent child for one project: resolve what to run, spawn it as leader of its own
// process group, open the ACP connection on its stdio and return once the agent has a session.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/session_notifier.hpp"
#include "agent_config/config/agent_start_config.hpp"
#include "base/async/channel.hpp"
#include "base/result.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_abstraction::launcher {

inline constexpr std::string_view kSpawnFailedText = "[SACP] 无法启动 claude-code-acp-ts 子进程";
// How long a launch whose connection ended waits to learn whether the agent exited.
inline constexpr std::chrono::seconds kExitAtStartWait{2};
inline constexpr std::string_view kStartupFailedText =
    "智能体初始化超时，请重试（过多的MCP可能导致超时）。如果持续失败请重启智能体电脑（点击PC端右上"
    "图标展开后，在[...]里点击重启智能体电脑）";

struct LaunchError {
    enum class Kind { Spawn, MissingPipe, Startup, InvalidPid };
    Kind kind;
    std::string message;  // the text the caller shows
    std::string cause;    // the system's error, when there is one

    const std::string& display() const noexcept { return message; }
};

struct StartedAgent {
    std::shared_ptr<const std::string> session_id;
    base::Sender<shared_types::acp::PromptRequest> prompt_tx;
    base::Sender<session::SessionCancelRequest> cancel_tx;
    // Releasing the last reference kills the agent's group unless it was stopped.
    std::shared_ptr<AgentLifecycleGuard> lifecycle;
};

// Tasks (connection, stderr reader, reaper) run on new strands of `ex`. Whatever fails after the
// spawn stops the child's whole group (token, SIGTERM, 500 ms, SIGKILL, reap) before the error is
// returned; an abandoned launch does the same in the background.
boost::asio::awaitable<base::Result<StartedAgent, LaunchError>> start_claude_code_agent(
    boost::asio::any_io_executor ex, agent_config::AgentStartConfig config, std::string project_id,
    std::filesystem::path working_dir,
    std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::string> service_uuid, std::shared_ptr<session::SessionNotifier> notifier,
    session::AcpTimings timings = {});

}  // namespace agent_abstraction::launcher
