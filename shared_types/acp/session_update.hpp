#pragma once
// Agent Client Protocol session updates (the `update` of a `session/update` notification).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_types/acp/content.hpp"

namespace shared_types::acp {

enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
enum class PlanEntryPriority { High, Medium, Low };
enum class PlanEntryStatus { Pending, InProgress, Completed };

// Wire names, indexed by the enumeration value.
inline constexpr std::array<std::string_view, 10> kToolKindNames = {
    "read",    "edit",  "delete", "move",        "search",
    "execute", "think", "fetch",  "switch_mode", "other"};
inline constexpr std::array<std::string_view, 4> kToolCallStatusNames = {"pending", "in_progress",
                                                                         "completed", "failed"};
inline constexpr std::array<std::string_view, 3> kPlanEntryPriorityNames = {"high", "medium",
                                                                            "low"};
inline constexpr std::array<std::string_view, 3> kPlanEntryStatusNames = {"pending", "in_progress",
                                                                          "completed"};

std::string_view to_string(ToolKind k);
std::string_view to_string(ToolCallStatus s);
std::string_view to_string(PlanEntryPriority p);
std::string_view to_string(PlanEntryStatus s);
std::optional<ToolKind> tool_kind_from(std::string_view s);
std::optional<ToolCallStatus> tool_call_status_from(std::string_view s);
std::optional<PlanEntryPriority> plan_entry_priority_from(std::string_view s);
std::optional<PlanEntryStatus> plan_entry_status_from(std::string_view s);

// Tool call content, tagged "type": "content", "diff", "terminal".
struct ToolCallContentBlock {
    ContentBlock content;
    Meta meta;
    friend bool operator==(const ToolCallContentBlock&, const ToolCallContentBlock&) = default;
};
struct Diff {
    std::string path;
    std::optional<std::string> old_text;
    std::string new_text;
    Meta meta;
    friend bool operator==(const Diff&, const Diff&) = default;
};
struct TerminalContent {
    std::string terminal_id;
    Meta meta;
    friend bool operator==(const TerminalContent&, const TerminalContent&) = default;
};
using ToolCallContent = std::variant<ToolCallContentBlock, Diff, TerminalContent>;

struct ToolCallLocation {
    std::string path;
    std::optional<std::uint32_t> line;
    Meta meta;
    friend bool operator==(const ToolCallLocation&, const ToolCallLocation&) = default;
};

struct ToolCall {
    std::string tool_call_id;
    std::string title;
    ToolKind kind = ToolKind::Other;                  // omitted from JSON when Other
    ToolCallStatus status = ToolCallStatus::Pending;  // omitted from JSON when Pending
    std::vector<ToolCallContent> content;             // omitted when empty
    std::vector<ToolCallLocation> locations;          // omitted when empty
    std::optional<nlohmann::json> raw_input;
    std::optional<nlohmann::json> raw_output;
    Meta meta;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Only the fields that the update sets are present.
struct ToolCallUpdate {
    std::string tool_call_id;
    std::optional<ToolKind> kind;
    std::optional<ToolCallStatus> status;
    std::optional<std::string> title;
    std::optional<std::vector<ToolCallContent>> content;
    std::optional<std::vector<ToolCallLocation>> locations;
    std::optional<nlohmann::json> raw_input;
    std::optional<nlohmann::json> raw_output;
    Meta meta;
    friend bool operator==(const ToolCallUpdate&, const ToolCallUpdate&) = default;
};

struct PlanEntry {
    std::string content;
    PlanEntryPriority priority = PlanEntryPriority::Medium;
    PlanEntryStatus status = PlanEntryStatus::Pending;
    Meta meta;
    friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};
struct Plan {
    std::vector<PlanEntry> entries;
    Meta meta;
    friend bool operator==(const Plan&, const Plan&) = default;
};

struct AvailableCommandInput {
    std::string hint;
    Meta meta;
    friend bool operator==(const AvailableCommandInput&, const AvailableCommandInput&) = default;
};
struct AvailableCommand {
    std::string name;
    std::string description;
    std::optional<AvailableCommandInput> input;  // written as null when absent
    Meta meta;
    friend bool operator==(const AvailableCommand&, const AvailableCommand&) = default;
};
struct AvailableCommandsUpdate {
    std::vector<AvailableCommand> available_commands;
    Meta meta;
    friend bool operator==(const AvailableCommandsUpdate&,
                           const AvailableCommandsUpdate&) = default;
};

struct CurrentModeUpdate {
    std::string current_mode_id;
    Meta meta;
    friend bool operator==(const CurrentModeUpdate&, const CurrentModeUpdate&) = default;
};

struct ContentChunk {
    ContentBlock content;
    Meta meta;
    friend bool operator==(const ContentChunk&, const ContentChunk&) = default;
};
struct UserMessageChunk : ContentChunk {};
struct AgentMessageChunk : ContentChunk {};
struct AgentThoughtChunk : ContentChunk {};

// A kind this client does not model (for example "config_option_update"): the kind and the
// update as received, so the notification still reads.
struct UnknownUpdate {
    std::string kind;
    nlohmann::json raw;
    friend bool operator==(const UnknownUpdate&, const UnknownUpdate&) = default;
};

using SessionUpdate =
    std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate,
                 Plan, AvailableCommandsUpdate, CurrentModeUpdate, UnknownUpdate>;

// The "sessionUpdate" tag; for UnknownUpdate the kind as received.
std::string_view session_update_kind(const SessionUpdate& update);

// Whether the protocol version in use defines this update kind (the modelled kinds plus
// "config_option_update", "session_info_update" and "usage_update").
bool is_protocol_update_kind(std::string_view kind);

// Protocol form, "sessionUpdate" tag included.
nlohmann::json to_protocol_json(const SessionUpdate& update);

// The payload of a progress message: the protocol form without the tag, except that command and
// mode updates are wrapped under "available_commands" / "current_mode_id", and unknown kinds
// give {}.
nlohmann::json notify_payload(const SessionUpdate& update);

struct SessionNotification {
    std::string session_id;
    SessionUpdate update;
    Meta meta;
    friend bool operator==(const SessionNotification&, const SessionNotification&) = default;
};

void to_json(nlohmann::json& j, const ToolCallContent& c);
void to_json(nlohmann::json& j, const ToolCallLocation& l);
void to_json(nlohmann::json& j, const ToolCall& t);
void to_json(nlohmann::json& j, const ToolCallUpdate& t);
void to_json(nlohmann::json& j, const PlanEntry& e);
void to_json(nlohmann::json& j, const Plan& p);
void to_json(nlohmann::json& j, const AvailableCommand& c);
void to_json(nlohmann::json& j, const AvailableCommandsUpdate& u);
void to_json(nlohmann::json& j, const CurrentModeUpdate& u);
void to_json(nlohmann::json& j, const ContentChunk& c);
void to_json(nlohmann::json& j, const SessionNotification& n);

}  // namespace shared_types::acp
