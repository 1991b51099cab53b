#include "shared_types/model/http_result.hpp"

#include <gtest/gtest.h>

using namespace shared_types;
using namespace std::chrono;

TEST(HttpResult, SuccessWithoutDataWritesAllFiveKeysInOrder) {
    auto r = HttpResult<std::string>{"0000", "成功", std::nullopt, std::nullopt};
    EXPECT_EQ(r.to_json_text(),
              R"({"code":"0000","message":"成功","data":null,"tid":null,"success":true})");
}

TEST(HttpResult, SuccessIsExactComparisonWithZeroCode) {
    for (const char* code : {"VALIDATION_ERROR", "9010", "0000 ", " 0000", "000", ""}) {
        auto r = HttpResult<std::string>::error(code, "m");
        EXPECT_FALSE(r.is_success()) << code;
        EXPECT_NE(r.to_json_text().find(R"("success":false)"), std::string::npos) << code;
    }
}

TEST(HttpResult, FailureAnswerCarriesStatusAndContentType) {
    const auto resp = http_result_json_response(
        404, HttpResult<std::string>::error("SESSION_NOT_FOUND", "Session s1 not found"));
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.content_type, "application/json");
    EXPECT_EQ(resp.body,
              R"({"code":"SESSION_NOT_FOUND","message":"Session s1 not found","data":null,)"
              R"("tid":null,"success":false})");
}

TEST(HttpResult, ChatResponseOmitsAbsentOptionalsButAlwaysWritesError) {
    const auto resp = chat_result_json_response(
        HttpResult<ChatResponse>::success(ChatResponse{"p1", "s1", {}, {}, {}, {}}));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body,
              R"({"code":"0000","message":"成功","data":{"project_id":"p1","session_id":"s1",)"
              R"("error":null},"tid":null,"success":true})");

    const auto full = HttpResult<ChatResponse>::success(
        ChatResponse{"p1", "s1", "boom", "req-1", true, "session_not_found"});
    EXPECT_EQ(full.to_json_text(),
              R"({"code":"0000","message":"成功","data":{"project_id":"p1","session_id":"s1",)"
              R"("error":"boom","request_id":"req-1","need_fallback":true,)"
              R"("fallback_reason":"session_not_found"},"tid":null,"success":true})");
}

TEST(HttpResult, StatusResponseWithAndWithoutAgent) {
    ComputerAgentStatusResponse none{"u1", "p1", false, {}, {}, {}, {}};
    EXPECT_EQ(json_response(200, HttpResult<ComputerAgentStatusResponse>::success(none)).body,
              R"({"code":"0000","message":"成功","data":{"user_id":"u1","project_id":"p1",)"
              R"("is_alive":false},"tid":null,"success":true})");

    const UtcTime t = sys_days{2024y / 1 / 15} + 10h + 30min + 123ms;
    ComputerAgentStatusResponse alive{
        "u1", "p1", true, "s1", "Active", t, sys_days{2024y / 1 / 15}};
    nlohmann::ordered_json j = alive;
    EXPECT_EQ(j.dump(), R"({"user_id":"u1","project_id":"p1","is_alive":true,"session_id":"s1",)"
                        R"("status":"Active","last_activity":"2024-01-15T10:30:00.123Z",)"
                        R"("created_at":"2024-01-15T00:00:00Z"})");
}

TEST(HttpResult, StopAndCancelRecordsKeepTheirKeyOrder) {
    nlohmann::ordered_json stop =
        ComputerAgentStopResponse{true, "Agent stopped successfully", "u1", "p1"};
    EXPECT_EQ(stop.dump(),
              R"({"success":true,"message":"Agent stopped successfully","user_id":"u1",)"
              R"("project_id":"p1"})");
    nlohmann::ordered_json cancel = ComputerAgentCancelResponse{true, "s1"};
    EXPECT_EQ(cancel.dump(), R"({"success":true,"session_id":"s1"})");
}

TEST(HttpResult, InvalidUtf8InTextsDoesNotBreakTheEnvelope) {
    auto r = HttpResult<std::string>::error("INTERNAL_ERROR", std::string("bad \xff byte"));
    const auto body = r.to_json_text();
    EXPECT_TRUE(nlohmann::json::accept(body));
}

TEST(HttpResult, NoTraceContextMeansNoTraceId) {
    EXPECT_FALSE(current_trace_id().has_value());
}
