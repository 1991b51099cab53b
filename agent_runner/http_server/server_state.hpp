#pragma once
// What the runner's HTTP server is started with, and the state every route handler receives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_runner/agent_runtime/agent_runtime.hpp"
#include "agent_runner/service/cleanup_task.hpp"
#include "agent_runner/service/runner_context.hpp"

namespace agent_runner::http_server {

// A progress stream's keep-alive period.
inline constexpr std::chrono::milliseconds kProgressHeartbeat{15'000};

struct RunnerServerConfig {
    std::optional<CleanupConfig> cleanup;
    std::filesystem::path workspace_root = "./project_workspace";
    std::optional<std::string> mcp_proxy_log_dir;
    std::uint16_t port = 0;
    // Not part of the adapter's configuration: tests shorten it.
    std::chrono::milliseconds progress_heartbeat = kProgressHeartbeat;
};

struct RunnerServerState {
    RunnerServerConfig config;
    // The tables the handlers work on: the same context the runtime was created with.
    std::shared_ptr<RunnerContext> context;
    std::shared_ptr<AgentRuntime> runtime;
};

}  // namespace agent_runner::http_server
