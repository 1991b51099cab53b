#pragma once
// What the agent launch starts: the configured default agent (installed on demand) or, when the
// configuration has none, a fallback built from the model provider.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_config/config/servers_config.hpp"

namespace agent_config {

inline constexpr std::string_view kDefaultAgentId = "claude-code-acp-ts";

struct ResolvedAgent {
    std::string command;
    std::vector<std::string> args;
    StringMap env;
    ContextServers context_servers;
};

// Never fails: a failed installation check is logged and the configured command is used anyway.
boost::asio::awaitable<ResolvedAgent> resolve_default_agent(
    bool use_computer_config, std::optional<shared_types::ModelProviderConfig> model_provider);

// The placeholders "{MODEL_PROVIDER_API_KEY}", "{MODEL_PROVIDER_BASE_URL}",
// "{MODEL_PROVIDER_DEFAULT_MODEL}" and "{MODEL_PROVIDER_NAME}" replaced, in that order.
std::string fill_model_provider_placeholders(std::string value,
                                             const shared_types::ModelProviderConfig& provider);

}  // namespace agent_config
