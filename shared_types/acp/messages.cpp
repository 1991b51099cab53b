/*
 * Writes the protocol's messages as JSON and maps its enums to and from their wire names. Each
 * to_json starts by replacing the target with an empty object, so nothing from an earlier use
 * survives, and nested values are converted by the overloads for their own types. Enum names come
 * from the index-matched tables in the header, read by position in one direction and searched in
 * the other. Absent optional values are left out, except an Implementation's title.
 */
#include "shared_types/acp/messages.hpp"

#include <algorithm>
#include <array>

#include "shared_types/acp/json_util.hpp"

namespace shared_types::acp {
namespace {}  // namespace

std::string_view to_string(StopReason r) {
    // Indexes the table by the enumerator's value, so r must be a declared enumerator: MaxTokens
    // is 1 and gives "max_tokens".
    return kStopReasonNames[static_cast<std::size_t>(r)];
}
std::optional<StopReason> stop_reason_from(std::string_view s) {
    // An exact, case-sensitive search; a name that is not in the table gives nullopt, not a
    // default reason.
    return lookup_name<StopReason>(kStopReasonNames, s);
}
std::string_view to_string(PermissionOptionKind k) {
    return kPermissionOptionKindNames[static_cast<std::size_t>(k)];
}
std::optional<PermissionOptionKind> permission_option_kind_from(std::string_view s) {
    return lookup_name<PermissionOptionKind>(kPermissionOptionKindNames, s);
}

std::optional<std::string> request_id_from_meta(const Meta& meta) {
    if (!meta || !meta->is_object())
        return std::nullopt;
    const auto it = meta->find("request_id");
    // The type check must come before get<std::string>(), which throws on a number or any other
    // non-string value.
    if (it == meta->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

void to_json(nlohmann::json& j, const ProtocolError& e) {
    j = nlohmann::json::object();
    j["code"] = e.code;
    j["message"] = e.message;
    put_opt(j, "data", e.data);
}

void to_json(nlohmann::json& j, const Implementation& i) {
    j = nlohmann::json::object();
    j["name"] = i.name;
    // The key is written even without a title, as null, so put_opt does not fit here. Both
    // branches are wrapped in json to give the conditional one common type.
    j["title"] = i.title ? nlohmann::json(*i.title) : nlohmann::json(nullptr);
    j["version"] = i.version;
    put_meta(j, i.meta);
}

void to_json(nlohmann::json& j, const InitializeRequest& r) {
    // Built from the inside out: fs gets its `_meta` before it is moved into caps, and caps before
    // it is moved into j. The capability flags are written even when false.
    nlohmann::json fs = {{"readTextFile", r.client_capabilities.fs.read_text_file},
                         {"writeTextFile", r.client_capabilities.fs.write_text_file}};
    put_meta(fs, r.client_capabilities.fs.meta);
    nlohmann::json caps = {{"fs", std::move(fs)}, {"terminal", r.client_capabilities.terminal}};
    put_meta(caps, r.client_capabilities.meta);
    j = nlohmann::json::object();
    j["protocolVersion"] = r.protocol_version;
    j["clientCapabilities"] = std::move(caps);
    put_opt(j, "clientInfo", r.client_info);
    put_meta(j, r.meta);
}

void to_json(nlohmann::json& j, const InitializeResponse& r) {
    j = nlohmann::json::object();
    j["protocolVersion"] = r.protocol_version;
    j["agentCapabilities"] = r.agent_capabilities;
    j["authMethods"] = r.auth_methods;
    put_opt(j, "agentInfo", r.agent_info);
    put_meta(j, r.meta);
}

namespace {

// Turns environment variables or headers into [{"name":"A","value":"1"}], not into an object keyed
// by name, so order and repeated names survive. Starting from an explicit array makes an empty
// list [] instead of null.
template <class T>
nlohmann::json name_values(const std::vector<T>& items) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items) {
        nlohmann::json e = {{"name", item.name}, {"value", item.value}};
        put_meta(e, item.meta);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

void to_json(nlohmann::json& j, const McpServer& s) {
    j = nlohmann::json::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, McpServerStdio>) {
                j["name"] = v.name;
                j["command"] = v.command;
                j["args"] = v.args;
                j["env"] = name_values(v.env);
            } else {
                // This branch takes every alternative other than stdio, so a further transport
                // with the same fields would be tagged "sse" unless it gets a case of its own.
                j["type"] = std::is_same_v<T, McpServerHttp> ? "http" : "sse";
                j["name"] = v.name;
                j["url"] = v.url;
                j["headers"] = name_values(v.headers);
            }
            put_meta(j, v.meta);
        },
        s);
}

void to_json(nlohmann::json& j, const NewSessionRequest& r) {
    j = nlohmann::json::object();
    j["cwd"] = r.cwd;
    // Set before the loop so that an empty list is still written as []; without it the key would
    // be missing.
    j["mcpServers"] = nlohmann::json::array();
    // The element is converted by the McpServer overload above, found by argument-dependent lookup
    // through the variant's alternatives.
    for (const auto& s : r.mcp_servers)
        j["mcpServers"].push_back(s);
    put_meta(j, r.meta);
}

void to_json(nlohmann::json& j, const NewSessionResponse& r) {
    j = nlohmann::json::object();
    j["sessionId"] = r.session_id;
    put_opt(j, "modes", r.modes);
    put_opt(j, "models", r.models);
    put_meta(j, r.meta);
}

void to_json(nlohmann::json& j, const PromptRequest& r) {
    j = nlohmann::json::object();
    j["sessionId"] = r.session_id;
    // As with mcpServers, an empty prompt is written as [] and the blocks keep their order.
    j["prompt"] = nlohmann::json::array();
    for (const auto& b : r.prompt)
        j["prompt"].push_back(b);
    put_meta(j, r.meta);
}

void to_json(nlohmann::json& j, const PromptResponse& r) {
    j = nlohmann::json::object();
    j["stopReason"] = to_string(r.stop_reason);
    put_meta(j, r.meta);
}

void to_json(nlohmann::json& j, const CancelNotification& n) {
    j = nlohmann::json::object();
    j["sessionId"] = n.session_id;
    put_meta(j, n.meta);
}

void to_json(nlohmann::json& j, const PermissionOption& o) {
    j = nlohmann::json::object();
    j["optionId"] = o.option_id;
    j["name"] = o.name;
    j["kind"] = to_string(o.kind);
    put_meta(j, o.meta);
}

void to_json(nlohmann::json& j, const RequestPermissionRequest& r) {
    j = nlohmann::json::object();
    j["sessionId"] = r.session_id;
    j["toolCall"] = r.tool_call;
    j["options"] = r.options;
    put_meta(j, r.meta);
}

void to_json(nlohmann::json& j, const RequestPermissionResponse& r) {
    j = nlohmann::json::object();
    // The key "outcome" appears twice, one inside the other: choosing option "a" gives
    // {"outcome":{"outcome":"selected","optionId":"a"}}.
    if (const auto* sel = std::get_if<PermissionSelected>(&r.outcome)) {
        j["outcome"] = {{"outcome", "selected"}, {"optionId", sel->option_id}};
        // The selection's `_meta` goes into the inner object; the response's own is added to the
        // outer one below.
        put_meta(j["outcome"], sel->meta);
    } else {
        // A cancelled outcome carries neither an option nor a `_meta`, so the inner object has
        // this one key.
        j["outcome"] = {{"outcome", "cancelled"}};
    }
    put_meta(j, r.meta);
}

}  // namespace shared_types::acp
