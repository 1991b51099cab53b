#pragma once
// One MCP server definition of the agent configuration, keyed by server name.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace agent_config {

using StringMap = std::unordered_map<std::string, std::string>;

struct ContextServerConfig {
    std::string source;
    bool enabled = false;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<StringMap> env;
    friend bool operator==(const ContextServerConfig&, const ContextServerConfig&) = default;
};

using ContextServers = std::unordered_map<std::string, ContextServerConfig>;

}  // namespace agent_config
