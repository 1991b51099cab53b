/*
 * Pins down the JSON that session events turn into, byte for byte, along with the timestamp text
 * inside it. Events go through SessionNotifyMessage::from_event, and protocol updates are first
 * wrapped by make_session_update_event. The golden helper then replaces the conversion time with a
 * fixed one and serialises the message. Heartbeat and idle messages take their time as an
 * argument, so they are compared without that step. A changed key, key order or omission rule
 * shows up here as a string difference.
 */
#include "shared_types/model/agent_session_notify.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shared_types/model/time_format.hpp"

using namespace shared_types;
using namespace std::chrono;
namespace acp = shared_types::acp;

namespace {

// A whole second, so the goldens carry no fraction and the format test can add exact nanosecond
// amounts to it.
const UtcTime kT0 = sys_days{2024y / 1 / 15} + 10h + 30min;

// The message's JSON with the timestamp fixed, so goldens compare byte for byte.
std::string golden(SessionNotifyMessage m) {
    // m is a by-value copy, so the caller's message keeps its own time. Without this line the text
    // would differ on every run.
    m.timestamp = kT0;
    auto text = m.to_json();
    // A failed write is recorded here and the empty fallback then fails the comparison too,
    // without reading an empty result.
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Wraps an update for session s1. Without rid the data object carries no request_id key, which the
// per-kind goldens rely on.
SessionNotifyMessage update_message(acp::SessionUpdate u,
                                    std::optional<std::string> rid = std::nullopt) {
    return SessionNotifyMessage::from_event(make_session_update_event("s1", std::move(u), rid));
}

}  // namespace

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing. 100ms needs one
// digit but prints .100, and 1,500,000ns is 1.5ms, which does not fit in milliseconds and so
// prints .001500.
TEST(TimeFormat, FractionDigitsFollowTheNanoseconds) {
    struct Case {
        nanoseconds ns;
        const char* text;
    } cases[] = {
        {0ns, "2024-01-15T10:30:00Z"},
        {123ms, "2024-01-15T10:30:00.123Z"},
        {1'500'000ns, "2024-01-15T10:30:00.001500Z"},
        {1ns, "2024-01-15T10:30:00.000000001Z"},
        {999'999'999ns, "2024-01-15T10:30:00.999999999Z"},
        {1us, "2024-01-15T10:30:00.000001Z"},
        {100ms, "2024-01-15T10:30:00.100Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339_utc(kT0 + c.ns), c.text);
    // Same digits as the UTC form, but the zone is written as +00:00 instead of Z.
    EXPECT_EQ(format_rfc3339_offset(kT0 + 123ms), "2024-01-15T10:30:00.123+00:00");
    EXPECT_EQ(format_rfc3339_utc(UtcTime{}), "1970-01-01T00:00:00Z");
    // This instant lies 999ms before the epoch. The seconds must be rounded down to -1, leaving
    // 1ms; rounding toward zero would give second 0 and a negative fraction.
    EXPECT_EQ(format_rfc3339_utc(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 1ms),
              "1969-12-31T23:59:59.001Z");
}

// The outer keys come in a fixed order, from sessionId to timestamp, while the keys inside data
// are sorted by name. Optional fields that are empty leave no key behind, so a start event without
// a request id has an empty data object.
TEST(SessionNotifyMessage, PromptStartAndEndGoldens) {
    EXPECT_EQ(golden(SessionNotifyMessage::from_event(SessionPromptStartEvent{"s1", {}})),
              R"({"sessionId":"s1","messageType":"sessionPromptStart","subType":"prompt_start",)"
              R"("data":{},"timestamp":"2024-01-15T10:30:00Z"})");
    EXPECT_EQ(golden(SessionNotifyMessage::from_event(SessionPromptStartEvent{"s1", "r1"})),
              R"({"sessionId":"s1","messageType":"sessionPromptStart","subType":"prompt_start",)"
              R"("data":{"request_id":"r1"},"timestamp":"2024-01-15T10:30:00Z"})");

    EXPECT_EQ(golden(SessionNotifyMessage::from_event(
                  SessionPromptEndEvent{"s1", StopReason::EndTurn, {}, {}})),
              R"({"sessionId":"s1","messageType":"sessionPromptEnd","subType":"end_turn",)"
              R"("data":{"description":"正常结束","reason":"EndTurn"},)"
              R"("timestamp":"2024-01-15T10:30:00Z"})");
    // The description is fixed by the stop reason, while error_message carries the event's own
    // text, so the two may differ. The same reason appears twice in different spellings: cancelled
    // as subType and Cancelled in data.
    EXPECT_EQ(golden(SessionNotifyMessage::from_event(SessionPromptEndEvent{
                  "s1", StopReason::Cancelled, "用户取消任务", "req_123456789"})),
              R"({"sessionId":"s1","messageType":"sessionPromptEnd","subType":"cancelled",)"
              R"("data":{"description":"用户取消","error_message":"用户取消任务",)"
              R"("reason":"Cancelled","request_id":"req_123456789"},)"
              R"("timestamp":"2024-01-15T10:30:00Z"})");
}

TEST(SessionNotifyMessage, EveryStopReasonHasItsKeyNameAndDescription) {
    struct Case {
        StopReason r;
        const char *key, *name, *desc;
    } cases[] = {
        {StopReason::EndTurn, "end_turn", "EndTurn", "正常结束"},
        {StopReason::MaxTokens, "max_tokens", "MaxTokens", "达到最大令牌数限制"},
        {StopReason::MaxTurnRequests, "max_turn_requests", "MaxTurnRequests", "达到最大请求数限制"},
        {StopReason::Refusal, "refusal", "Refusal", "代理拒绝继续"},
        {StopReason::Cancelled, "cancelled", "Cancelled", "用户取消"}};
    for (const auto& c : cases) {
        auto m = SessionNotifyMessage::from_event(SessionPromptEndEvent{"s", c.r, {}, {}});
        EXPECT_EQ(m.sub_type, c.key);
        // Equality on the whole object also catches an extra key, such as an error_message written
        // although it is empty. The outer parentheses stop the commas within the braces from
        // splitting the macro's arguments.
        EXPECT_EQ(m.data, (nlohmann::json{{"reason", c.name}, {"description", c.desc}}));
    }
}

// Clients see an error as the end of a prompt: the messageType is the one used for a normal end,
// and just the subType says error. The code and message of the protocol error sit directly in
// data.
TEST(SessionNotifyMessage, PromptErrorIsAnEndWithErrorSubtype) {
    EXPECT_EQ(golden(SessionNotifyMessage::from_event(SessionPromptErrorEvent{
                  "s1", acp::ProtocolError{-32001, "Agent 进程异常退出，请重试", {}}, {}})),
              R"({"sessionId":"s1","messageType":"sessionPromptEnd","subType":"error",)"
              R"("data":{"code":-32001,"message":"Agent 进程异常退出，请重试"},)"
              R"("timestamp":"2024-01-15T10:30:00Z"})");
    // The error's own data is nested under a data key, which keeps its fields apart from code,
    // message and request_id. Sorting applies at that level too, so a comes before z.
    auto with_data = SessionNotifyMessage::from_event(SessionPromptErrorEvent{
        "s1", acp::ProtocolError{-32603, "internal", nlohmann::json{{"z", 1}, {"a", {1, 2}}}},
        "r9"});
    EXPECT_EQ(with_data.data.dump(),
              R"({"code":-32603,"data":{"a":[1,2],"z":1},"message":"internal","request_id":"r9"})");
}

TEST(SessionNotifyMessage, UpdateGoldensPerKind) {
    const acp::ContentBlock text = acp::TextContent{"hi", {}, {}};
    struct Case {
        acp::SessionUpdate update;
        const char* sub_type;
        const char* data;
    };
    acp::ToolCall simple_tool_call;
    simple_tool_call.tool_call_id = "t1";
    simple_tool_call.title = "Read file";
    acp::ToolCallUpdate status_update;
    status_update.tool_call_id = "t1";
    status_update.status = acp::ToolCallStatus::Completed;
    acp::ToolCallUpdate kind_title_update;
    kind_title_update.tool_call_id = "t1";
    kind_title_update.kind = acp::ToolKind::Other;
    kind_title_update.title = "T";
    // Sets the optional to an empty list. That must be written as "content":[], because in an
    // update an empty list differs from an absent one, which status_update shows by having no
    // content key.
    kind_title_update.content.emplace();

    std::vector<Case> cases;
    cases.push_back({acp::UserMessageChunk{{text, {}}}, "user_message_chunk",
                     R"({"content":{"text":"hi","type":"text"}})"});
    // The underscore sorts before lowercase letters, so _meta leads the object.
    cases.push_back({acp::AgentMessageChunk{{text, nlohmann::json{{"k", "v"}}}},
                     "agent_message_chunk",
                     R"({"_meta":{"k":"v"},"content":{"text":"hi","type":"text"}})"});
    cases.push_back(
        {acp::AgentThoughtChunk{{acp::ImageContent{"AAA", "image/png", {}, {}, {}}, {}}},
         "agent_thought_chunk",
         R"({"content":{"data":"AAA","mimeType":"image/png","type":"image"}})"});
    // Defaults (kind other, status pending, empty lists) are left out.
    cases.push_back({simple_tool_call, "tool_call", R"({"title":"Read file","toolCallId":"t1"})"});
    // The three content kinds keep their list order. The diff has no old text, and that key is
    // left out rather than written as null.
    cases.push_back(
        {acp::ToolCall{"t2",
                       "Edit",
                       acp::ToolKind::Edit,
                       acp::ToolCallStatus::InProgress,
                       {acp::Diff{"/a.txt", std::nullopt, "new", {}},
                        acp::ToolCallContentBlock{text, {}}, acp::TerminalContent{"term1", {}}},
                       {acp::ToolCallLocation{"/a.txt", 3, {}}},
                       nlohmann::json{{"path", "/a.txt"}},
                       nlohmann::json("ok"),
                       {}},
         "tool_call",
         R"({"content":[{"newText":"new","path":"/a.txt","type":"diff"},)"
         R"({"content":{"text":"hi","type":"text"},"type":"content"},)"
         R"({"terminalId":"term1","type":"terminal"}],"kind":"edit",)"
         R"("locations":[{"line":3,"path":"/a.txt"}],"rawInput":{"path":"/a.txt"},)"
         R"("rawOutput":"ok","status":"in_progress","title":"Edit","toolCallId":"t2"})"});
    cases.push_back(
        {status_update, "tool_call_update", R"({"status":"completed","toolCallId":"t1"})"});
    // Kind other is written here, although a full tool call drops it as the default: in an update,
    // a field that is set is a change to report.
    cases.push_back({kind_title_update, "tool_call_update",
                     R"({"content":[],"kind":"other","title":"T","toolCallId":"t1"})"});
    cases.push_back(
        {acp::Plan{
             {{"step one", acp::PlanEntryPriority::High, acp::PlanEntryStatus::InProgress, {}},
              {"step two", acp::PlanEntryPriority::Low, acp::PlanEntryStatus::Pending, {}}},
             {}},
         "plan",
         R"({"entries":[{"content":"step one","priority":"high","status":"in_progress"},)"
         R"({"content":"step two","priority":"low","status":"pending"}]})"});
    // Unlike the kinds above, the payload sits one level deeper, under a key named after the
    // update. A command without input keeps an explicit null.
    cases.push_back(
        {acp::AvailableCommandsUpdate{
             {{"init", "Set up", std::nullopt, {}},
              {"review", "Review code", acp::AvailableCommandInput{"pr", {}}, {}}},
             {}},
         "available_commands_update",
         R"({"available_commands":{"availableCommands":[{"description":"Set up","input":null,)"
         R"("name":"init"},{"description":"Review code","input":{"hint":"pr"},"name":"review"}]}})"});
    cases.push_back({acp::CurrentModeUpdate{"plan", {}}, "current_mode_update",
                     R"({"current_mode_id":{"currentModeId":"plan"}})"});
    // The raw body of an unrecognised update is dropped, and so is its name: subType is
    // unknown_update and data is empty.
    cases.push_back({acp::UnknownUpdate{"config_option_update",
                                        {{"sessionUpdate", "config_option_update"},
                                         {"configOptions", nlohmann::json::array()}}},
                     "unknown_update", "{}"});

    for (auto& c : cases) {
        // Doubled braces are literal ones for fmt, and the {} after "data" is a placeholder for
        // c.data, not an empty object.
        const std::string expected =
            fmt::format(R"({{"sessionId":"s1","messageType":"agentSessionUpdate","subType":"{}",)"
                        R"("data":{},"timestamp":"2024-01-15T10:30:00Z"}})",
                        c.sub_type, c.data);
        EXPECT_EQ(golden(update_message(std::move(c.update))), expected);
    }
}

// The id is merged into data next to the protocol's own keys. An unknown update, whose data is
// otherwise empty, still carries it.
TEST(SessionNotifyMessage, RequestIdSitsBesideProtocolKeys) {
    const acp::ContentBlock text = acp::TextContent{"hi", {}, {}};
    EXPECT_EQ(update_message(acp::AgentMessageChunk{{text, {}}}, "req_123456789").data.dump(),
              R"({"content":{"text":"hi","type":"text"},"request_id":"req_123456789"})");
    EXPECT_EQ(update_message(acp::UnknownUpdate{"config_option_update", {}}, "r").data.dump(),
              R"({"request_id":"r"})");
}

// A heartbeat holds the same instant twice, with +00:00 inside data and with Z outside. An idle
// end looks like a normal end_turn apart from its description.
TEST(SessionNotifyMessage, StreamBuiltMessages) {
    const auto t = kT0 + 1'500'000ns;
    EXPECT_EQ(SessionNotifyMessage::heartbeat("s1", t).to_json().value(),
              R"({"sessionId":"s1","messageType":"heartbeat","subType":"ping",)"
              R"("data":{"message":"keep-alive","timestamp":"2024-01-15T10:30:00.001500+00:00",)"
              R"("type":"heartbeat"},"timestamp":"2024-01-15T10:30:00.001500Z"})");
    EXPECT_EQ(SessionNotifyMessage::idle_end("s1", kT0 + 123ms).to_json().value(),
              R"({"sessionId":"s1","messageType":"sessionPromptEnd","subType":"end_turn",)"
              R"("data":{"description":"Agent 当前无在执行任务","reason":"EndTurn"},)"
              R"("timestamp":"2024-01-15T10:30:00.123Z"})");
}

// The time can't be predicted, so it is bracketed between two clock readings.
TEST(SessionNotifyMessage, TimestampIsTakenAtConversion) {
    const auto before = utc_now();
    const auto m = SessionNotifyMessage::from_event(SessionPromptStartEvent{"s", {}});
    EXPECT_GE(m.timestamp, before);
    EXPECT_LE(m.timestamp, utc_now());
}

TEST(SessionNotifyMessage, InvalidUtf8IsAWriteErrorNotACrash) {
    // The byte 0xFF can't occur in valid UTF-8, so the session id can't be written as JSON text.
    // The failure must come back as an empty result, not as an exception.
    auto m = SessionNotifyMessage::idle_end(std::string("s\xff"), kT0);
    EXPECT_FALSE(m.to_json().has_value());
}

// JSON uses camelCase names, and fmt output for logs uses the PascalCase enumerator names.
TEST(SessionMessageType, NamesForJsonAndLogs) {
    EXPECT_EQ(json_name(SessionMessageType::AgentSessionUpdate), "agentSessionUpdate");
    EXPECT_EQ(fmt::format("{}", SessionMessageType::SessionPromptEnd), "SessionPromptEnd");
    EXPECT_EQ(fmt::format("{}", SessionMessageType::Heartbeat), "Heartbeat");
}
