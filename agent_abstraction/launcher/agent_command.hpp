#pragma once
// What one agent launch runs: command, arguments and environment, from the default agent, the
// request's override and the model provider, plus the MCP server choice and the launch's log.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/config/default_agent.hpp"
#include "base/process/env.hpp"
#include "base/process/path_list.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/computer_agent_types.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_abstraction::launcher {

struct AgentCommand {
    std::string command;
    std::vector<std::string> args;
    base::EnvMap env;
    // Names whose value came from the request's override: always masked in the log.
    std::set<std::string, std::less<>> override_names;
    // The request named the program (an `agent_server` override): its command and arguments
    // are values a user gave (shared_types::given_arg_secrets).
    bool custom = false;
};

// The default agent, or the override applied on top of it (command and args replace, env entries
// extend or replace); provider placeholders are filled in the override case. Logs the choice.
AgentCommand choose_agent_command(
    const agent_config::ResolvedAgent& resolved,
    const std::optional<shared_types::ChatAgentServerConfig>& agent_server,
    const std::optional<shared_types::ModelProviderConfig>& model_provider);

// The caller's servers when there are any, else the configured ones built into entries.
std::vector<shared_types::acp::McpServer> choose_mcp_servers(
    const std::vector<shared_types::acp::McpServer>& from_start_config,
    const agent_config::ContextServers& configured);

// The directories of the agent's PATH: MIREL_APP_RUNTIME_PATH's pieces (trimmed, deduplicated),
// then those of `system_dirs` that exist. nullopt when none is left.
std::optional<std::string> build_agent_path(
    const std::optional<std::string>& runtime_path,
    const std::vector<std::filesystem::path>& system_dirs = {base::kSystemBinDirs.begin(),
                                                             base::kSystemBinDirs.end()});

// AGENT_WORKING_DIR, AGENT_PROJECT_ID, PATH when the environment has none (from the process
// variable MIREL_APP_RUNTIME_PATH), "{SERVICE_UUID}" filled, and an unusable CLAUDE_CONFIG_DIR
// dropped.
void add_launch_variables(AgentCommand& cmd, const std::filesystem::path& working_dir,
                          const std::string& project_id,
                          const std::optional<std::string>& service_uuid);

// The agent resolves a relative CLAUDE_CONFIG_DIR against its project directory and an empty one
// against nothing useful, while the session-file scanner treats both as unset: so must we.
bool usable_claude_config_dir(std::string_view value);

// The value as the launch log shows it: "*_BASE_URL" through mask_url, secret-looking names and
// override entries as "***" (from 24 bytes their first 4 bytes and "***": mask_secret).
std::string env_value_for_log(std::string_view name, std::string_view value, bool from_override);

// Arguments in list notation, secret values masked: ["a", "--token", "***"]; those a user gave
// (`given`) as shared_types::mask_given_args masks them.
std::string args_for_log(const std::vector<std::string>& args, bool given = false);

// The command, working directory and environment lines of the launch.
void log_launch(const AgentCommand& cmd, const std::filesystem::path& working_dir);

}  // namespace agent_abstraction::launcher
