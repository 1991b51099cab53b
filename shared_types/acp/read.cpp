/*
 * Decodes the protocol's tagged unions and string enumerations from a sj::Source. The union
 * readers load the whole value as a JSON object first, since the tag may come after other keys,
 * then choose the alternative, usually by handing that same object to the schema-driven reader of
 * one record. Failures travel back as a sj::Status, and an output is assigned only once its value
 * has been read in full. An unrecognised tag is refused, except for session updates, which keep
 * the raw object under UnknownUpdate.
 */
#include "shared_types/acp/read.hpp"

#include <array>

namespace shared_types::acp {
namespace {

// A wire enumeration given as a string; anything else, or an unknown name, refuses.
template <class E, class From, std::size_t N>
sj::Status read_wire_enum(sj::Source& src, E& out, std::string_view what, From from,
                          const std::array<std::string_view, N>& names) {
    // Conversion, error and assignment all happen inside the callback, which receives the string.
    // `names` serves the error message only, so it has to be the table that `from` searches, or
    // the message would offer names that are not accepted.
    return src.read_str(what, [&](std::string&& v) -> sj::Status {
        const auto value = from(v);
        if (!value) {
            return src.data_error(sj::errors::unknown_variant(
                v, std::vector<std::string_view>(names.begin(), names.end())));
        }
        out = *value;
        return {};
    });
}

// Reads the rest of an internally tagged object as the record A and stores it in `out`.
template <class A, class U>
sj::Status read_as(sj::Source& src, const nlohmann::json& object, U& out) {
    // The tag key is still present in `object`. The record schemas do not list it and unknown keys
    // are skipped, so it need not be removed first.
    auto r = sj::read_from_json<A>(object);
    if (!r) {
        // The nested read reports a path of its own, relative to this object. It is folded into
        // the text because data_error takes a single message: path `uri` with message `bad`
        // becomes `uri: bad`, and an empty path leaves just `bad`.
        const auto& e = r.error();
        return src.data_error(e.path.empty() ? e.message : e.path + ": " + e.message);
    }
    // The type A selects the alternative when U is a variant. When U is A itself, as with
    // ContentChunk below, this simply moves the record.
    out = U{std::move(r).value()};
    return {};
}

// Reads an object and its string tag; `tag` stays empty when the key is absent.
sj::Status read_tagged(sj::Source& src, std::string_view what, const char* tag_key,
                       nlohmann::json& object, std::optional<std::string>& tag) {
    if (sj::Status st = src.read_json(object); !st)
        return st;
    // Without this check an array or a number would look like an object lacking its tag, because
    // find() on a non-object gives end().
    if (!object.is_object()) {
        return src.data_error(std::string("invalid type: expected ") + std::string(what));
    }
    const auto it = object.find(tag_key);
    if (it == object.end())
        return {};
    // A tag that is present but null or numeric is an error, not an absent tag, so `"type": null`
    // does not get the stdio default of McpServer.
    if (!it->is_string()) {
        return src.data_error(std::string("invalid type: `") + tag_key + "` must be a string");
    }
    tag = it->get<std::string>();
    return {};
}

// Left to the callers that insist on a tag. read_tagged cannot raise this itself, because
// McpServer and the resource contents accept an object without one.
sj::Status missing_tag(sj::Source& src, const char* tag_key) {
    return src.data_error(sj::errors::missing_field(tag_key));
}

template <std::size_t N>
sj::Status unknown_tag(sj::Source& src, const std::string& tag,
                       const std::array<std::string_view, N>& names) {
    return src.data_error(sj::errors::unknown_variant(
        tag, std::vector<std::string_view>(names.begin(), names.end())));
}

}  // namespace

// The comparisons decide what is accepted, while kContentBlockTypes feeds the error text. A new
// block type has to be added to both.
sj::Status json_read(sj::tag<ContentBlock>, sj::Source& src, ContentBlock& out) {
    nlohmann::json obj;
    std::optional<std::string> tag;
    if (auto st = read_tagged(src, "content block", "type", obj, tag); !st)
        return st;
    if (!tag)
        return missing_tag(src, "type");
    if (*tag == "text")
        return read_as<TextContent>(src, obj, out);
    if (*tag == "image")
        return read_as<ImageContent>(src, obj, out);
    if (*tag == "audio")
        return read_as<AudioContent>(src, obj, out);
    if (*tag == "resource_link")
        return read_as<ResourceLink>(src, obj, out);
    if (*tag == "resource")
        return read_as<EmbeddedResource>(src, obj, out);
    return unknown_tag(src, *tag, kContentBlockTypes);
}

sj::Status json_read(sj::tag<std::variant<TextResourceContents, BlobResourceContents>>,
                     sj::Source& src,
                     std::variant<TextResourceContents, BlobResourceContents>& out) {
    nlohmann::json obj;
    std::optional<std::string> unused;
    // Called for the object check; this union has no tag, so `unused` is not consulted.
    if (auto st = read_tagged(src, "resource contents", "", obj, unused); !st)
        return st;
    // The presence of a key decides, not its value. An object with both keys is read as text, and
    // one with `"text": null` goes to the text record and is not retried as a blob.
    if (obj.contains("text"))
        return read_as<TextResourceContents>(src, obj, out);
    if (obj.contains("blob"))
        return read_as<BlobResourceContents>(src, obj, out);
    return src.data_error(
        "data did not match any variant of untagged enum EmbeddedResourceResource");
}

sj::Status json_read(sj::tag<ToolCallContent>, sj::Source& src, ToolCallContent& out) {
    static constexpr std::array<std::string_view, 3> kNames = {"content", "diff", "terminal"};
    nlohmann::json obj;
    std::optional<std::string> tag;
    if (auto st = read_tagged(src, "tool call content", "type", obj, tag); !st)
        return st;
    if (!tag)
        return missing_tag(src, "type");
    if (*tag == "content")
        return read_as<ToolCallContentBlock>(src, obj, out);
    if (*tag == "diff")
        return read_as<Diff>(src, obj, out);
    if (*tag == "terminal")
        return read_as<TerminalContent>(src, obj, out);
    return unknown_tag(src, *tag, kNames);
}

sj::Status json_read(sj::tag<SessionUpdate>, sj::Source& src, SessionUpdate& out) {
    nlohmann::json obj;
    std::optional<std::string> tag;
    if (auto st = read_tagged(src, "session update", "sessionUpdate", obj, tag); !st)
        return st;
    if (!tag)
        return missing_tag(src, "sessionUpdate");
    const std::string& k = *tag;
    // The three chunk kinds share one JSON shape and differ only in C++ type. The shared record is
    // read first, then its two members are moved into the wrapper, so a member added to
    // ContentChunk needs a line here too.
    const auto chunk = [&]<class C>(C&& wrap) -> sj::Status {
        ContentChunk c;
        if (auto st = read_as<ContentChunk>(src, obj, c); !st)
            return st;
        wrap.content = std::move(c.content);
        wrap.meta = std::move(c.meta);
        out = std::move(wrap);
        return {};
    };
    if (k == "user_message_chunk")
        return chunk(UserMessageChunk{});
    if (k == "agent_message_chunk")
        return chunk(AgentMessageChunk{});
    if (k == "agent_thought_chunk")
        return chunk(AgentThoughtChunk{});
    if (k == "tool_call")
        return read_as<ToolCall>(src, obj, out);
    if (k == "tool_call_update")
        return read_as<ToolCallUpdate>(src, obj, out);
    if (k == "plan")
        return read_as<Plan>(src, obj, out);
    if (k == "available_commands_update")
        return read_as<AvailableCommandsUpdate>(src, obj, out);
    if (k == "current_mode_update")
        return read_as<CurrentModeUpdate>(src, obj, out);
    // `k` refers to the separate tag string, so moving `obj` does not disturb it. The raw object
    // keeps its `sessionUpdate` key: a `usage_update` ends up here with all its keys intact.
    out = UnknownUpdate{k, std::move(obj)};
    return {};
}

sj::Status json_read(sj::tag<McpServer>, sj::Source& src, McpServer& out) {
    static constexpr std::array<std::string_view, 3> kNames = {"stdio", "http", "sse"};
    nlohmann::json obj;
    std::optional<std::string> tag;
    if (auto st = read_tagged(src, "MCP server", "type", obj, tag); !st)
        return st;
    // Stdio is the default transport, so an untagged object such as `{"name": "x", "command":
    // "y"}` is read like one with `"type": "stdio"`.
    if (!tag || *tag == "stdio")
        return read_as<McpServerStdio>(src, obj, out);
    if (*tag == "http")
        return read_as<McpServerHttp>(src, obj, out);
    if (*tag == "sse")
        return read_as<McpServerSse>(src, obj, out);
    return unknown_tag(src, *tag, kNames);
}

sj::Status json_read(sj::tag<RequestPermissionOutcome>, sj::Source& src,
                     RequestPermissionOutcome& out) {
    static constexpr std::array<std::string_view, 2> kNames = {"cancelled", "selected"};
    nlohmann::json obj;
    std::optional<std::string> tag;
    if (auto st = read_tagged(src, "permission outcome", "outcome", obj, tag); !st)
        return st;
    if (!tag)
        return missing_tag(src, "outcome");
    if (*tag == "cancelled") {
        out = PermissionCancelled{};
        return {};
    }
    if (*tag == "selected") {
        // contains() comes first because operator[] on a non-const object would insert a null for
        // a missing key.
        if (!obj.contains("optionId") || !obj["optionId"].is_string()) {
            return src.data_error(sj::errors::missing_field("optionId"));
        }
        PermissionSelected sel{obj["optionId"].get<std::string>(), std::nullopt};
        // A null `_meta` counts as absent and leaves `meta` empty.
        if (auto m = obj.find("_meta"); m != obj.end() && !m->is_null())
            sel.meta = *m;
        out = std::move(sel);
        return {};
    }
    return unknown_tag(src, *tag, kNames);
}

// The table passed here is the one tool_kind_from searches, which keeps the error's list equal to
// the accepted names.
sj::Status json_read(sj::tag<ToolKind>, sj::Source& src, ToolKind& out) {
    return read_wire_enum(src, out, "tool kind", tool_kind_from, kToolKindNames);
}
sj::Status json_read(sj::tag<ToolCallStatus>, sj::Source& src, ToolCallStatus& out) {
    return read_wire_enum(src, out, "tool call status", tool_call_status_from,
                          kToolCallStatusNames);
}
sj::Status json_read(sj::tag<PlanEntryPriority>, sj::Source& src, PlanEntryPriority& out) {
    return read_wire_enum(src, out, "plan entry priority", plan_entry_priority_from,
                          kPlanEntryPriorityNames);
}
sj::Status json_read(sj::tag<PlanEntryStatus>, sj::Source& src, PlanEntryStatus& out) {
    return read_wire_enum(src, out, "plan entry status", plan_entry_status_from,
                          kPlanEntryStatusNames);
}
sj::Status json_read(sj::tag<StopReason>, sj::Source& src, StopReason& out) {
    return read_wire_enum(src, out, "stop reason", stop_reason_from, kStopReasonNames);
}
sj::Status json_read(sj::tag<PermissionOptionKind>, sj::Source& src, PermissionOptionKind& out) {
    return read_wire_enum(src, out, "permission option kind", permission_option_kind_from,
                          kPermissionOptionKindNames);
}

}  // namespace shared_types::acp
