#pragma once
// Launch parameters of one new agent session: prepared by the agent worker, read by the launch
// (agent_server, mcp_servers, use_computer_config) and by the connection task (the rest).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_types/acp/messages.hpp"
#include "shared_types/computer_agent_types.hpp"

namespace agent_config {

inline constexpr std::uint64_t kDefaultNewSessionTimeoutSecs = 100;

struct AgentStartConfig {
    // Replaces or extends the configured agent's command, arguments and environment.
    std::optional<shared_types::ChatAgentServerConfig> agent_server;
    // Used unchanged when not empty; otherwise the launch builds them from the configuration.
    std::vector<shared_types::acp::McpServer> mcp_servers;
    // true: computer_agent_default.json, false: default_agents.json.
    bool use_computer_config = false;
    std::optional<std::string> system_prompt_append;
    std::optional<std::string> resume_session_id;
    // Further `_meta` entries of `session/new` (a JSON object).
    std::optional<nlohmann::json> extra_meta;
    // Time limit of `session/new` in seconds; kDefaultNewSessionTimeoutSecs when absent.
    std::optional<std::uint64_t> new_session_timeout_secs;

    std::uint64_t new_session_timeout() const {
        return new_session_timeout_secs.value_or(kDefaultNewSessionTimeoutSecs);
    }
};

}  // namespace agent_config
