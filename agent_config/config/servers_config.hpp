#pragma once
// The agent configuration: agent definitions by id and MCP server definitions by name. Records
// are plain values, read from JSON once and copied whole by their consumers.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent_config/config/context_server.hpp"
#include "agent_config/config/installation_config.hpp"
#include "base/result.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_config {

enum class SystemPromptSource { Embedded, Custom };

struct SystemPromptConfig {
    SystemPromptSource source = SystemPromptSource::Embedded;
    std::string template_text;  // JSON key "template"
    bool enabled = true;
    friend bool operator==(const SystemPromptConfig&, const SystemPromptConfig&) = default;
};

struct UserPromptConfig {
    std::string template_text;  // JSON key "template"; every "{user_prompt}" is the user's text
    bool enabled = true;
    friend bool operator==(const UserPromptConfig&, const UserPromptConfig&) = default;
};

struct AgentConfig {
    std::string agent_id;
    std::string command;
    std::vector<std::string> args;
    StringMap env;  // values may hold "{MODEL_PROVIDER_...}" placeholders filled at launch
    InstallationConfig installation;
    std::optional<SystemPromptConfig> system_prompt;
    std::optional<UserPromptConfig> user_prompt;
    std::optional<shared_types::ModelProviderConfig> model_provider;
    bool enabled = true;
    StringMap metadata;
    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

struct EmbeddedConfig {
    std::unordered_map<std::string, AgentConfig> agent_servers;
    ContextServers context_servers;

    // Exact, case-sensitive lookup by agent id.
    const AgentConfig* find_agent(std::string_view agent_id) const;
    friend bool operator==(const EmbeddedConfig&, const EmbeddedConfig&) = default;
};

// Reads one whole JSON document; any deviation from the record rules refuses the document with
// the reader's error text (naming the key or value, line and column).
base::Result<EmbeddedConfig> parse_embedded_config(std::string_view json_text);

// An owned copy of the embedded configuration: computer_agent_default.json when
// `use_computer_config`, else default_agents.json.
EmbeddedConfig load_embedded_config(bool use_computer_config);

}  // namespace agent_config
