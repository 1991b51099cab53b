/*
 * Describes how the agent configuration types map to JSON and reads a document into them. Each
 * json_schema overload ties keys to members, and the schemas nest until EmbeddedConfig covers the
 * whole document. Parsing returns an error as text, while loading goes through the shared
 * configuration, whose first use calls back into the parser here and aborts on failure. Adding a
 * configuration member therefore means extending its schema as well.
 */
#include "agent_config/config/servers_config.hpp"

#include "agent_config/config/default_agent_config.hpp"
#include "shared_types/json/strict_reader.hpp"

namespace agent_config {

namespace json = shared_types::json;
using json::Presence;

namespace {

// Wraps the payload of the "custom" form: {"custom": "brew"} becomes a PackageManager holding
// Custom with the name "brew".
PackageManager custom_manager(std::string&& name) {
    return PackageManager{PackageManager::Custom{std::move(name)}};
}

}  // namespace

// The overloads are found by argument-dependent lookup through the type inside the tag, so they
// must stay in this type's namespace. Their return types are deduced, so a schema has to be
// defined before code that uses it; that is why the nested types come first.
constexpr auto json_schema(json::tag<PackageManager>) {
    return json::external_enum<PackageManager>(
        "PackageManager", json::unit("npm", PackageManager{PackageManager::Npm{}}),
        json::unit("local", PackageManager{PackageManager::Local{}}),
        json::newtype<std::string>("custom", &custom_manager));
}

constexpr auto json_schema(json::tag<SystemPromptSource>) {
    return json::external_enum<SystemPromptSource>(
        "SystemPromptSource", json::unit("embedded", SystemPromptSource::Embedded),
        json::unit("custom", SystemPromptSource::Custom));
}

constexpr auto json_schema(json::tag<InstallationConfig>) {
    using C = InstallationConfig;
    // Keys marked defaulted may be left out of the document. Here that is auto_update, whose
    // member initializer is false.
    return json::record<C>("InstallationConfig",
                           json::field("package_manager", &C::package_manager),
                           json::field("package_name", &C::package_name),
                           json::field("version", &C::version), json::field("source", &C::source),
                           json::field("validate_command", &C::validate_command),
                           json::field("auto_update", &C::auto_update, Presence::defaulted))
        .object_only("struct InstallationConfig");
}

constexpr auto json_schema(json::tag<SystemPromptConfig>) {
    using C = SystemPromptConfig;
    // The JSON key is "template", a reserved word in C++, hence the different member name.
    return json::record<C>("SystemPromptConfig",
                           json::field("source", &C::source, Presence::defaulted),
                           json::field("template", &C::template_text, Presence::defaulted),
                           json::field("enabled", &C::enabled, Presence::defaulted))
        .object_only("struct SystemPromptConfig");
}

constexpr auto json_schema(json::tag<UserPromptConfig>) {
    using C = UserPromptConfig;
    // Unlike in the system prompt schema, the template is not marked defaulted here.
    return json::record<C>("UserPromptConfig", json::field("template", &C::template_text),
                           json::field("enabled", &C::enabled, Presence::defaulted))
        .object_only("struct UserPromptConfig");
}

constexpr auto json_schema(json::tag<AgentConfig>) {
    using C = AgentConfig;
    // Key names are part of the document format; renaming a member is harmless, but changing a
    // string here breaks existing documents.
    return json::record<C>("AgentConfig", json::field("agent_id", &C::agent_id),
                           json::field("command", &C::command),
                           json::field("args", &C::args, Presence::defaulted),
                           json::field("env", &C::env, Presence::defaulted),
                           json::field("installation", &C::installation),
                           json::field("system_prompt", &C::system_prompt),
                           json::field("user_prompt", &C::user_prompt),
                           json::field("model_provider", &C::model_provider),
                           json::field("enabled", &C::enabled, Presence::defaulted),
                           json::field("metadata", &C::metadata, Presence::defaulted))
        .object_only("struct AgentConfig");
}

constexpr auto json_schema(json::tag<ContextServerConfig>) {
    using C = ContextServerConfig;
    // The enabled key is not marked defaulted, unlike in AgentConfig, so a server definition has
    // to state it.
    return json::record<C>("ContextServerConfig", json::field("source", &C::source),
                           json::field("enabled", &C::enabled), json::field("command", &C::command),
                           json::field("args", &C::args), json::field("env", &C::env))
        .object_only("struct ContextServerConfig");
}

constexpr auto json_schema(json::tag<EmbeddedConfig>) {
    using C = EmbeddedConfig;
    // Agent servers are a required part of the document, while the context servers may be missing.
    return json::record<C>("EmbeddedConfig", json::field("agent_servers", &C::agent_servers),
                           json::field("context_servers", &C::context_servers, Presence::defaulted))
        .object_only("struct EmbeddedConfig");
}

// Returns null for an unknown id. The pointer refers into this object's map, so it must not be
// used once the configuration or that entry is gone.
const AgentConfig* EmbeddedConfig::find_agent(std::string_view agent_id) const {
    auto it = agent_servers.find(std::string(agent_id));
    return it == agent_servers.end() ? nullptr : &it->second;
}

base::Result<EmbeddedConfig> parse_embedded_config(std::string_view json_text) {
    auto read = json::read<EmbeddedConfig>(json_text);
    // The reader's structured error is reduced to its display text, which parse_embedded_or_die
    // puts into its message.
    if (!read)
        return base::fail(read.error().display());
    return std::move(read).value();
}

EmbeddedConfig load_embedded_config(bool use_computer_config) {
    // Returning by value copies the shared read-only configuration, so a caller may change or move
    // from its result without affecting others.
    return embedded_default_config(use_computer_config);
}

}  // namespace agent_config
