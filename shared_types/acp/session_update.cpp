/*
 * Turns session updates and their parts into JSON and maps the wire enumerations to and from their
 * names. The to_json overloads build each record without the `sessionUpdate` tag; body_json
 * selects the right one for a variant, and to_protocol_json adds the tag to the result.
 * notify_payload reuses the same bodies in a second, untagged layout. The name tables are indexed
 * by enumerator or alternative, so their order is part of the contract.
 */
#include "shared_types/acp/session_update.hpp"

#include <algorithm>
#include <array>

#include "shared_types/acp/json_util.hpp"

namespace shared_types::acp {
namespace {

// Indexed by SessionUpdate's alternatives; UnknownUpdate takes its kind from the record.
constexpr std::array<std::string_view, 8> kUpdateKinds = {
    "user_message_chunk",        "agent_message_chunk",
    "agent_thought_chunk",       "tool_call",
    "tool_call_update",          "plan",
    "available_commands_update", "current_mode_update"};

}  // namespace

// The enumerator's value is the index, without a range check. The table must list the names in
// declaration order, and `k` must be a declared enumerator.
std::string_view to_string(ToolKind k) {
    return kToolKindNames[static_cast<std::size_t>(k)];
}
std::string_view to_string(ToolCallStatus s) {
    return kToolCallStatusNames[static_cast<std::size_t>(s)];
}
std::string_view to_string(PlanEntryPriority p) {
    return kPlanEntryPriorityNames[static_cast<std::size_t>(p)];
}
std::string_view to_string(PlanEntryStatus s) {
    return kPlanEntryStatusNames[static_cast<std::size_t>(s)];
}
// The inverse of to_string over the same table; the empty optional is what read_wire_enum turns
// into its unknown-variant error.
std::optional<ToolKind> tool_kind_from(std::string_view s) {
    return lookup_name<ToolKind>(kToolKindNames, s);
}
std::optional<ToolCallStatus> tool_call_status_from(std::string_view s) {
    return lookup_name<ToolCallStatus>(kToolCallStatusNames, s);
}
std::optional<PlanEntryPriority> plan_entry_priority_from(std::string_view s) {
    return lookup_name<PlanEntryPriority>(kPlanEntryPriorityNames, s);
}
std::optional<PlanEntryStatus> plan_entry_status_from(std::string_view s) {
    return lookup_name<PlanEntryStatus>(kPlanEntryStatusNames, s);
}

void to_json(nlohmann::json& j, const ToolCallContent& c) {
    j = nlohmann::json::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Each branch writes the tag that json_read(ToolCallContent) compares against. The
            // last one takes whatever is left, so a fourth alternative would need its own branch
            // above it.
            if constexpr (std::is_same_v<T, ToolCallContentBlock>) {
                j["type"] = "content";
                j["content"] = v.content;
            } else if constexpr (std::is_same_v<T, Diff>) {
                j["type"] = "diff";
                j["path"] = v.path;
                put_opt(j, "oldText", v.old_text);
                j["newText"] = v.new_text;
            } else {
                j["type"] = "terminal";
                j["terminalId"] = v.terminal_id;
            }
            put_meta(j, v.meta);
        },
        c);
}

void to_json(nlohmann::json& j, const ToolCallLocation& l) {
    j = nlohmann::json::object();
    j["path"] = l.path;
    put_opt(j, "line", l.line);
    put_meta(j, l.meta);
}

void to_json(nlohmann::json& j, const ToolCall& t) {
    j = nlohmann::json::object();
    j["toolCallId"] = t.tool_call_id;
    j["title"] = t.title;
    // Values equal to the protocol defaults are dropped; the schema marks these same four keys as
    // defaulted so that the reader accepts their absence.
    if (t.kind != ToolKind::Other)
        j["kind"] = to_string(t.kind);
    if (t.status != ToolCallStatus::Pending)
        j["status"] = to_string(t.status);
    if (!t.content.empty())
        j["content"] = t.content;
    if (!t.locations.empty())
        j["locations"] = t.locations;
    put_opt(j, "rawInput", t.raw_input);
    put_opt(j, "rawOutput", t.raw_output);
    put_meta(j, t.meta);
}

void to_json(nlohmann::json& j, const ToolCallUpdate& t) {
    j = nlohmann::json::object();
    j["toolCallId"] = t.tool_call_id;
    // Tested for presence, not against a default: an update that sets the status to Pending still
    // writes it, because it may be a real change.
    if (t.kind)
        j["kind"] = to_string(*t.kind);
    if (t.status)
        j["status"] = to_string(*t.status);
    put_opt(j, "title", t.title);
    put_opt(j, "content", t.content);
    put_opt(j, "locations", t.locations);
    put_opt(j, "rawInput", t.raw_input);
    put_opt(j, "rawOutput", t.raw_output);
    put_meta(j, t.meta);
}

void to_json(nlohmann::json& j, const PlanEntry& e) {
    j = nlohmann::json::object();
    j["content"] = e.content;
    j["priority"] = to_string(e.priority);
    j["status"] = to_string(e.status);
    put_meta(j, e.meta);
}

void to_json(nlohmann::json& j, const Plan& p) {
    j = nlohmann::json::object();
    j["entries"] = p.entries;
    put_meta(j, p.meta);
}

void to_json(nlohmann::json& j, const AvailableCommand& c) {
    j = nlohmann::json::object();
    j["name"] = c.name;
    j["description"] = c.description;
    if (c.input) {
        nlohmann::json in = {{"hint", c.input->hint}};
        put_meta(in, c.input->meta);
        j["input"] = std::move(in);
    } else {
        // The key stays in the object as an explicit null.
        j["input"] = nullptr;
    }
    put_meta(j, c.meta);
}

void to_json(nlohmann::json& j, const AvailableCommandsUpdate& u) {
    j = nlohmann::json::object();
    j["availableCommands"] = u.available_commands;
    put_meta(j, u.meta);
}

void to_json(nlohmann::json& j, const CurrentModeUpdate& u) {
    j = nlohmann::json::object();
    j["currentModeId"] = u.current_mode_id;
    put_meta(j, u.meta);
}

void to_json(nlohmann::json& j, const ContentChunk& c) {
    j = nlohmann::json::object();
    j["content"] = c.content;
    put_meta(j, c.meta);
}

// For an UnknownUpdate the view points into `update` and must not outlive it; otherwise it refers
// to a constant.
std::string_view session_update_kind(const SessionUpdate& update) {
    if (const auto* u = std::get_if<UnknownUpdate>(&update))
        return u->kind;
    // Holds only while the eight modelled alternatives come first in the variant, in table order:
    // index 3 gives `tool_call`.
    return kUpdateKinds[update.index()];
}

// Wider than the set of modelled kinds. The last three names are recognised here, yet the reader
// still delivers them as UnknownUpdate.
bool is_protocol_update_kind(std::string_view kind) {
    return std::find(kUpdateKinds.begin(), kUpdateKinds.end(), kind) != kUpdateKinds.end() ||
           kind == "config_option_update" || kind == "session_info_update" ||
           kind == "usage_update";
}

namespace {

// The record's own JSON object, without the tag.
nlohmann::json body_json(const SessionUpdate& update) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            // The chunk types derive from ContentChunk, and the cast sends all of them through its
            // to_json.
            if constexpr (std::is_base_of_v<ContentChunk, T>) {
                return static_cast<const ContentChunk&>(v);
            } else if constexpr (std::is_same_v<T, UnknownUpdate>) {
                return v.raw;
            } else {
                return v;
            }
        },
        update);
}

}  // namespace

nlohmann::json to_protocol_json(const SessionUpdate& update) {
    nlohmann::json j = body_json(update);
    // Assigning a string key to a JSON value that is neither object nor null throws, and an
    // UnknownUpdate's `raw` may hold anything.
    if (!j.is_object())
        j = nlohmann::json::object();
    // Set last, so it replaces a `sessionUpdate` key that came along in a raw object.
    j["sessionUpdate"] = session_update_kind(update);
    return j;
}

// The payload has no tag, so the kind has to be taken from session_update_kind. Unknown updates
// give an empty object, leaving out their raw content. A mode change gives `{"current_mode_id":
// {"currentModeId": "x"}}`; the remaining kinds are passed unwrapped.
nlohmann::json notify_payload(const SessionUpdate& update) {
    if (std::holds_alternative<UnknownUpdate>(update))
        return nlohmann::json::object();
    if (std::holds_alternative<AvailableCommandsUpdate>(update)) {
        return {{"available_commands", body_json(update)}};
    }
    if (std::holds_alternative<CurrentModeUpdate>(update)) {
        return {{"current_mode_id", body_json(update)}};
    }
    return body_json(update);
}

void to_json(nlohmann::json& j, const SessionNotification& n) {
    j = nlohmann::json::object();
    j["sessionId"] = n.session_id;
    // Goes through to_protocol_json because the body alone lacks the tag that the reader requires.
    j["update"] = to_protocol_json(n.update);
    put_meta(j, n.meta);
}

}  // namespace shared_types::acp
