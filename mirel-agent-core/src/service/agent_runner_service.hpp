#pragma once
// The agent runner as a service: the defaults of its configuration and the record's log form.
// The manager's runner operations (start_agent_runner, restart_agent_runner) are members of
// ServiceManager.
#include <string>

#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"

namespace mirel_agent_core {

// projects "./projects", base URL of the public model API, "claude-sonnet-4-20250514", proxy
// 60002, backend 60001, MCP server 60004; nothing optional set.
DrovikAgentRunnerConfig default_agent_runner_config();

// "DrovikAgentRunnerConfig { projects_dir: \"./projects\", app_data_dir: None, api_key: None, …}"
// with every field in declaration order; a present api_key shows as "****".
std::string runner_config_debug(const DrovikAgentRunnerConfig& config);

}  // namespace mirel_agent_core
