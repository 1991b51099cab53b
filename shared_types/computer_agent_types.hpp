#pragma once
// The chat request of POST /computer/chat and its agent runtime overrides. Read from the request
// body only (never written as JSON); logged through their masked debug forms.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_types/json/strict_reader.hpp"
#include "shared_types/model/attachment.hpp"
#include "shared_types/model/model_provider.hpp"

namespace shared_types {

using StringMap = std::unordered_map<std::string, std::string>;

// Container resource limits; floating point so that fractional input is accepted.
struct ServiceResourceLimits {
    std::optional<double> memory_limit;  // bytes
    std::optional<double> cpu_limit;     // cores
    std::optional<double> swap_limit;    // bytes
    friend bool operator==(const ServiceResourceLimits&, const ServiceResourceLimits&) = default;
};

// One MCP server of an override.
struct ChatContextServerConfig {
    std::string source = "custom";  // "custom" or "local", not checked
    bool enabled = true;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<StringMap> env;
    friend bool operator==(const ChatContextServerConfig&,
                           const ChatContextServerConfig&) = default;
};

inline constexpr std::string_view kDefaultAgentId = "claude-code-acp-ts";

// The agent program override.
struct ChatAgentServerConfig {
    std::optional<std::string> agent_id;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<StringMap> env;
    std::optional<StringMap> metadata;

    // The agent id, or "claude-code-acp-ts" when none is given.
    std::string_view agent_id_or_default() const;
    friend bool operator==(const ChatAgentServerConfig&, const ChatAgentServerConfig&) = default;
};

// The agent runtime override of one request.
struct ChatAgentConfig {
    std::optional<ChatAgentServerConfig> agent_server;
    std::unordered_map<std::string, ChatContextServerConfig> context_servers;
    std::optional<ServiceResourceLimits> resource_limits;
    friend bool operator==(const ChatAgentConfig&, const ChatAgentConfig&) = default;
};

struct ComputerChatRequest {
    std::string user_id;  // one user is one container
    std::optional<std::string> project_id;
    std::string prompt;
    std::optional<std::string> session_id;
    std::vector<Attachment> attachments;
    std::vector<std::string> data_source_attachments;  // JSON texts or plain texts
    std::optional<ModelProviderConfig> model_provider;
    std::optional<std::string> request_id;
    std::optional<std::string> system_prompt;
    std::optional<std::string> user_prompt;
    std::optional<ChatAgentConfig> agent_config;
    friend bool operator==(const ComputerChatRequest&, const ComputerChatRequest&) = default;
};

// Debug forms, one line or multi-line (each field, element and entry on its own line). Values of
// `env` maps are masked like API keys; `metadata` values under secret-looking keys and secret
// arguments print as "***".
std::string debug_form(const ChatAgentConfig& config, bool multi_line);
std::string debug_form(const ChatAgentServerConfig& config, bool multi_line);
std::string debug_form(const ChatContextServerConfig& config, bool multi_line);
std::string debug_form(const ServiceResourceLimits& limits, bool multi_line);
// Data source entries as a list of texts with the values of secret-looking keys masked.
std::string debug_data_sources(const std::vector<std::string>& entries);

// What a chat request gives that must never reach a log or an answer, for a base::SecretHold
// taken as soon as the request is read (its own records come before any agent starts): the
// model provider's key and what its address carries, the agent program's and each context
// server's command, arguments and environment as values a user gave
// (shared_types::given_arg_secrets, base::named_value_secrets), the agent's metadata values of
// secret names, what attachment addresses carry, and the secret values of data sources.
std::vector<std::string> request_secrets(const ComputerChatRequest& request);

// JSON forms.
inline auto json_schema(json::tag<ServiceResourceLimits>) {
    using T = ServiceResourceLimits;
    return json::record<T>("ServiceResourceLimits", json::field("memory_limit", &T::memory_limit),
                           json::field("cpu_limit", &T::cpu_limit),
                           json::field("swap_limit", &T::swap_limit));
}
inline auto json_schema(json::tag<ChatContextServerConfig>) {
    using T = ChatContextServerConfig;
    constexpr auto d = json::Presence::defaulted;
    return json::record<T>("ChatContextServerConfig", json::field("source", &T::source, d),
                           json::field("enabled", &T::enabled, d),
                           json::field("command", &T::command, d), json::field("args", &T::args, d),
                           json::field("env", &T::env, d));
}
inline auto json_schema(json::tag<ChatAgentServerConfig>) {
    using T = ChatAgentServerConfig;
    constexpr auto d = json::Presence::defaulted;
    return json::record<T>("ChatAgentServerConfig", json::field("agent_id", &T::agent_id, d),
                           json::field("command", &T::command, d), json::field("args", &T::args, d),
                           json::field("env", &T::env, d),
                           json::field("metadata", &T::metadata, d));
}
inline auto json_schema(json::tag<ChatAgentConfig>) {
    using T = ChatAgentConfig;
    constexpr auto d = json::Presence::defaulted;
    return json::record<T>("ChatAgentConfig", json::field("agent_server", &T::agent_server, d),
                           json::field("context_servers", &T::context_servers, d),
                           json::field("resource_limits", &T::resource_limits, d));
}
inline auto json_schema(json::tag<ComputerChatRequest>) {
    using T = ComputerChatRequest;
    constexpr auto d = json::Presence::defaulted;
    return json::record<T>(
        "ComputerChatRequest", json::field("user_id", &T::user_id),
        json::field("project_id", &T::project_id), json::field("prompt", &T::prompt),
        json::field("session_id", &T::session_id), json::field("attachments", &T::attachments, d),
        json::field("data_source_attachments", &T::data_source_attachments, d),
        json::field("model_provider", &T::model_provider),
        json::field("request_id", &T::request_id, d),
        json::field("system_prompt", &T::system_prompt, d),
        json::field("user_prompt", &T::user_prompt, d),
        json::field("agent_config", &T::agent_config, d));
}

}  // namespace shared_types
