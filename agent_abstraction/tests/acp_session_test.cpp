// The ACP connection against the scripted agent (tests/peers/scripted-agent.mjs), a real node
// child speaking the protocol through the npm SDK.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/acp_session.hpp"
#include "agent_abstraction/tests/acp_test_support.hpp"
#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/process/child.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_abstraction::session;
namespace acp = shared_types::acp;
namespace asio = boost::asio;
using acp_test::RecordedEvent;
using acp_test::recv_within;
using Kind = RecordedEvent::Kind;
using nlohmann::json;
using proc_test::eventually;

const std::filesystem::path kPeers = std::filesystem::path(MIREL_SOURCE_DIR) / "tests/peers";
constexpr const char* kTarget = "agent_abstraction::launcher::claude_code_sacp";

struct AgentOptions {
    base::EnvMap env;
    agent_config::AgentStartConfig config;
    std::vector<acp::McpServer> mcp_servers;
    AcpTimings timings;
};

acp::PromptRequest make_prompt(const std::string& session_id, const std::string& text,
                               std::optional<json> meta = std::nullopt) {
    acp::PromptRequest p;
    p.session_id = session_id;
    p.prompt.push_back(acp::TextContent{text, std::nullopt, std::nullopt});
    p.meta = std::move(meta);
    return p;
}

json rid(std::string id) {
    return json{{"request_id", std::move(id)}};
}

// Stands in for the process reaper: flag an abnormal exit, then fire the token.
asio::awaitable<void> reaper_task(base::Child* child, base::CancellationToken token,
                                  std::shared_ptr<std::atomic<bool>> abnormal,
                                  base::OneshotSender<bool> done) {
    auto status = co_await child->wait();
    if (!token.is_cancelled()) {
        if (!status || !status->success())
            abnormal->store(true);
        token.cancel();
    }
    done.send(true);
}

class AcpSessionTest : public ::testing::Test, protected acp_test::ConnectionHarness {
  protected:
    void start(AgentOptions opts = {}) {
        base::ProcessSpec process_spec;
        process_spec.program = "node";
        process_spec.args = {(kPeers / "scripted-agent.mjs").string()};
        opts.env["SCRIPTED_AGENT_LOG"] = log_path().string();
        process_spec.env = base::process_env().merged_with(opts.env);
        process_spec.cwd = dir.path();
        process_spec.stdin_mode = base::Stdio::Pipe;
        process_spec.stdout_mode = base::Stdio::Pipe;
        process_spec.stderr_mode = base::Stdio::Null;
        auto child = base::spawn(rt.executor(), process_spec);
        ASSERT_TRUE(child) << child.error().display();
        child_ = std::make_unique<base::Child>(std::move(*child));

        auto params = make_params("proj-1");
        params.config = std::move(opts.config);
        params.cwd = dir.path();
        params.mcp_servers = std::move(opts.mcp_servers);
        params.timings = opts.timings;

        auto [reaped_tx, reaped_rx] = base::oneshot<bool>();
        reaper_done_ = std::move(reaped_rx);
        spawn(rt, std::move(*child_->take_stdin()), std::move(*child_->take_stdout()),
              std::move(params));
        base::spawn(rt.executor(),
                    reaper_task(child_.get(), token, abnormal, std::move(reaped_tx)));
    }

    void TearDown() override {
        if (!child_)
            return;
        token.cancel();
        EXPECT_TRUE(connection_ended(15s));
        child_->group().signal(SIGKILL);
        ASSERT_TRUE(recv_within(reaper_done_, 15s)) << "agent not reaped";
    }

    std::filesystem::path log_path() const { return dir.path() / "agent-log.jsonl"; }

    // Empty when start-up failed.
    std::string session_id(bool expect_one = true) {
        auto sid = recv_within(sid_rx, 30s);
        EXPECT_EQ(sid.has_value(), expect_one);
        return sid.value_or("");
    }

    base::OneshotReceiver<CancelResult> send_cancel(const std::string& sid) {
        auto [reply_tx, reply_rx] = base::oneshot<CancelResult>();
        EXPECT_TRUE(cancel_tx.try_send(
            SessionCancelRequest{acp::CancelNotification{sid, std::nullopt}, std::move(reply_tx)}));
        return std::move(reply_rx);
    }
    CancelResult cancel(const std::string& sid) {
        auto reply_rx = send_cancel(sid);
        return wait_reply(reply_rx);
    }
    CancelResult wait_reply(base::OneshotReceiver<CancelResult>& reply_rx) {
        auto r = recv_within(reply_rx, 10s);
        EXPECT_TRUE(r) << "no cancel reply";
        return r.value_or(CancelTimeout{});
    }

    void prompt(const std::string& sid, const std::string& text,
                std::optional<json> meta = std::nullopt) {
        ASSERT_TRUE(prompt_tx.try_send(make_prompt(sid, text, std::move(meta))));
    }

    // Messages the agent received, in order.
    std::vector<json> agent_log(const std::string& method = {}) const {
        std::vector<json> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_discarded())
                continue;
            if (method.empty() || j.value("method", "") == method)
                out.push_back(std::move(j));
        }
        return out;
    }

    // Prompt ends plus prompt errors.
    std::size_t reports() const {
        return notifier->count(Kind::PromptEnd) + notifier->count(Kind::PromptError);
    }
    bool wait_reports(std::size_t n, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return reports() >= n; }, limit);
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.target == kTarget)
                out.push_back(r.message);
        return out;
    }
    bool logged_containing(std::string_view part) const {
        for (const auto& m : messages())
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }

    base::log::ScopedCapture capture;
    proc_test::TempDir dir;
    base::Runtime rt{2};

  private:
    std::unique_ptr<base::Child> child_;
    base::OneshotReceiver<bool> reaper_done_;
};

TEST(AcpSessionLog, NewSessionParamsShowNoServerCredentials) {
    const json params = json::parse(R"({"cwd":"/w","mcpServers":[
        {"name":"npm","command":"npx","args":["-y","--registry=https://bob:pa,ss'w0rd@r.test/",
         "--token","t0k","pkg@1"],"env":[{"name":"A","value":"v"}]},
        {"type":"sse","name":"web","url":"https://bob:q(1)x;y@mcp.test/sse","headers":[]}]})");
    const json expected = json::parse(R"({"cwd":"/w","mcpServers":[
        {"name":"npm","command":"npx","args":["-y","--registry=https://****@r.test/",
         "--token","***","pkg@1"],"env":[{"name":"A","value":"****"}]},
        {"type":"sse","name":"web","url":"https://****@mcp.test/sse","headers":[]}]})");
    EXPECT_EQ(mask_new_session_params(params), expected);
}

TEST_F(AcpSessionTest, StartUpSendsExactParamsResumesAndMasksSecretsInTheLog) {
    AgentOptions opts;
    opts.config.system_prompt_append = "Be brief.";
    opts.config.resume_session_id = "resume-123";
    opts.config.extra_meta =
        json{{"claudeCode", {{"x", 1}}}, {"systemPrompt", "ignored"}, {"traceId", "t-1"}};
    opts.mcp_servers.push_back(
        acp::McpServerStdio{"files",
                            "node",
                            {"srv.js"},
                            {{"API_TOKEN", "s3cret-env-value", std::nullopt}},
                            std::nullopt});
    opts.mcp_servers.push_back(
        acp::McpServerHttp{"web",
                           "http://127.0.0.1:9/mcp",
                           {{"Authorization", "Bearer hdr-secret", std::nullopt}},
                           std::nullopt});
    start(std::move(opts));
    EXPECT_EQ(session_id(), "resume-123");

    auto log = agent_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "initialize");
    EXPECT_EQ(log[0]["params"], json::parse(R"({"protocolVersion":1,
        "clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},
        "clientInfo":{"name":"drovik-agent-runner","title":null,"version":"0.1.0"}})"));
    EXPECT_EQ(log[1]["method"], "session/new");
    json expected_new = json::parse(R"({
        "mcpServers":[
          {"name":"files","command":"node","args":["srv.js"],
           "env":[{"name":"API_TOKEN","value":"s3cret-env-value"}]},
          {"type":"http","name":"web","url":"http://127.0.0.1:9/mcp",
           "headers":[{"name":"Authorization","value":"Bearer hdr-secret"}]}],
        "_meta":{"systemPrompt":{"append":"Be brief."},
                 "claudeCode":{"options":{"settingSources":["project"],"resume":"resume-123"}},
                 "traceId":"t-1"}})");
    expected_new["cwd"] = dir.path().string();
    EXPECT_EQ(log[1]["params"], expected_new);

    bool dumped = false;
    for (const auto& m : messages()) {
        if (m.starts_with("new_session_request: ")) {
            dumped = true;
            EXPECT_NE(m.find("****"), std::string::npos) << m;
            EXPECT_EQ(m.find("s3cret-env-value"), std::string::npos) << m;
            EXPECT_EQ(m.find("hdr-secret"), std::string::npos) << m;
        }
    }
    EXPECT_TRUE(dumped);
    EXPECT_TRUE(logged_containing("[SACP] ACP 会话创建成功, session_id=resume-123"));
}

TEST_F(AcpSessionTest, MinimalSessionNewAndEarlyPromptWaitsForTheSession) {
    AgentOptions opts;
    opts.env["SCRIPTED_AGENT_NEW_SESSION_DELAY_MS"] = "400";
    opts.env["SCRIPTED_AGENT_SESSION_ID"] = "fixed-sid";
    start(std::move(opts));
    // Queued before session/new is answered: it must reach the agent only afterwards.
    prompt("fixed-sid", "echo:early", rid("r-early"));
    EXPECT_EQ(session_id(), "fixed-sid");
    ASSERT_TRUE(wait_reports(1));

    auto log = agent_log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1]["method"], "session/new");
    EXPECT_EQ(log[1]["params"]["mcpServers"], json::array());
    EXPECT_EQ(log[1]["params"]["_meta"],
              json::parse(R"({"claudeCode":{"options":{"settingSources":["project"]}}})"));
    EXPECT_EQ(log[2]["method"], "session/prompt");
    EXPECT_EQ(log[2]["params"]["_meta"], rid("r-early"));
}

TEST_F(AcpSessionTest, TurnsRunOneAtATimeInOrderWithTheirRequestIds) {
    AgentOptions opts;
    opts.env["SCRIPTED_AGENT_ECHO_META"] = "1";
    start(std::move(opts));
    const auto sid = session_id();
    prompt(sid, "echo:one two", rid("r1"));
    prompt(sid, "chunks:3", rid("r2"));
    prompt(sid, "stop:max_tokens", json{{"request_id", 42}});
    prompt(sid, "tool");
    ASSERT_TRUE(wait_reports(4));

    struct Turn {
        std::optional<std::string> request_id;
        acp::StopReason stop;
        std::vector<std::string> chunks;
    };
    const std::vector<Turn> want = {
        {"r1", acp::StopReason::EndTurn, {"one ", "two"}},
        {"r2", acp::StopReason::EndTurn, {"chunk 1\n", "chunk 2\n", "chunk 3\n"}},
        {std::nullopt, acp::StopReason::MaxTokens, {"stopping\n"}},
        {std::nullopt, acp::StopReason::EndTurn, {"tool done\n"}},
    };
    const auto events = notifier->events();
    std::size_t i = 0;
    for (const auto& turn : want) {
        ASSERT_LT(i, events.size());
        EXPECT_EQ(events[i].kind, Kind::PromptStart);
        EXPECT_EQ(events[i].request_id, turn.request_id);
        std::vector<std::string> chunks;
        std::size_t updates = 0;
        for (++i; i < events.size() && events[i].kind == Kind::Update; ++i) {
            ++updates;
            // Updates echo the prompt's _meta, so a string request_id comes through.
            EXPECT_EQ(events[i].request_id, turn.request_id);
            if (auto text = events[i].chunk_text(); !text.empty())
                chunks.push_back(text);
        }
        EXPECT_EQ(chunks, turn.chunks);
        ASSERT_LT(i, events.size());
        EXPECT_EQ(events[i].kind, Kind::PromptEnd);
        EXPECT_EQ(events[i].stop_reason, turn.stop);
        EXPECT_EQ(events[i].error_message, std::nullopt);
        EXPECT_EQ(events[i].request_id, turn.request_id);
        if (!turn.request_id && turn.stop == acp::StopReason::EndTurn) {
            EXPECT_EQ(updates, 7u)
                << "tool turn: call, 2 call updates, plan, commands, mode, chunk";
        }
        ++i;
    }
    for (const auto& e : events) {
        EXPECT_EQ(e.project_id, "proj-1");
        EXPECT_EQ(e.session_id, sid);
    }
}

TEST_F(AcpSessionTest, AnswerNeverOvertakesTheUpdatesBeforeIt) {
    start();
    const auto sid = session_id();
    prompt(sid, "flood:1000");
    prompt(sid, "flood:3:2000000");  // lines of several MB
    ASSERT_TRUE(wait_reports(2, 120s));
    const auto events = notifier->events();
    std::vector<std::size_t> updates_per_turn;
    std::size_t n = 0;
    for (const auto& e : events) {
        if (e.kind == Kind::Update) {
            ++n;
        } else if (e.kind == Kind::PromptEnd) {
            updates_per_turn.push_back(n);
            n = 0;
        }
    }
    EXPECT_EQ(updates_per_turn, (std::vector<std::size_t>{1000, 3}));
    EXPECT_EQ(n, 0u) << "no update after the last answer";
    EXPECT_EQ(notifier->events_of(Kind::Update).back().chunk_text().size(), 2000000u);
}

TEST_F(AcpSessionTest, CancelDuringTurnSendsOneCancelAndEndsCancelled) {
    start();
    const auto sid = session_id();
    // The agent answers a cancel only after 2 s, so the second request surely comes while the
    // first is in progress.
    prompt(sid, "slow:200:2000", rid("c1"));
    ASSERT_TRUE(eventually([&] { return notifier->count(Kind::Update) >= 1; }, 20s));
    auto first = send_cancel(sid);
    auto second = send_cancel(sid);
    EXPECT_EQ(wait_reply(first), CancelResult{CancelSuccess{}});
    EXPECT_EQ(wait_reply(second), CancelResult{CancelSuccess{}});
    ASSERT_TRUE(wait_reports(1));
    auto end = notifier->events_of(Kind::PromptEnd).at(0);
    EXPECT_EQ(end.stop_reason, acp::StopReason::Cancelled);
    EXPECT_EQ(end.error_message, std::nullopt);
    EXPECT_EQ(end.request_id, "c1");
    auto cancels = agent_log("session/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"], (json{{"sessionId", sid}}));

    // While idle: still passed on, answered, and nothing reported.
    const auto before = notifier->events().size();
    EXPECT_EQ(cancel(sid), CancelResult{CancelSuccess{}});
    EXPECT_TRUE(eventually([&] { return agent_log("session/cancel").size() == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notifier->events().size(), before);

    prompt(sid, "echo:again", rid("c2"));
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(notifier->events_of(Kind::PromptEnd).at(1).stop_reason, acp::StopReason::EndTurn);
}

// The agent writes a line past the limit mid-turn and goes on with the turn: it is told to cancel,
// the turn fails with the reason, and nothing it still sends for that turn comes after the failure
// or into the next turn, which the same agent serves.
TEST_F(AcpSessionTest, ALineOverTheLimitCancelsTheTurnAndDropsItsRest) {
    start();
    const auto sid = session_id();
    prompt(sid, "overlong:34000000", rid("big"));
    ASSERT_TRUE(wait_reports(1, 60s));
    ASSERT_EQ(notifier->count(Kind::PromptError), 1u);
    const auto error = notifier->events_of(Kind::PromptError)[0];
    EXPECT_EQ(error.request_id, "big");
    EXPECT_NE(error.error.data.value_or(json()).dump().find("33554432"), std::string::npos);
    EXPECT_EQ(agent_log("session/cancel").size(), 1u);

    prompt(sid, "echo:next turn", rid("next"));
    ASSERT_TRUE(wait_reports(2));
    ASSERT_EQ(notifier->count(Kind::PromptEnd), 1u);
    EXPECT_EQ(notifier->events_of(Kind::PromptEnd)[0].request_id, "next");
    EXPECT_EQ(notifier->events_of(Kind::PromptEnd)[0].stop_reason, acp::StopReason::EndTurn);
    bool failed = false;
    for (const auto& event : notifier->events()) {
        failed = failed || event.kind == Kind::PromptError;
        if (failed && event.kind == Kind::Update) {
            EXPECT_FALSE(event.chunk_text().starts_with("after")) << event.chunk_text();
        }
    }
}

TEST_F(AcpSessionTest, ErrorOrSilenceAfterCancelEndsTheTurnCancelled) {
    AgentOptions opts;
    opts.timings.cancel_wait = 300ms;
    start(std::move(opts));
    const auto sid = session_id();
    // An error answer to a cancelled prompt, then a prompt the agent never answers.
    for (const std::string command : {"cancel_error:-32603:aborted", "hang"}) {
        SCOPED_TRACE(command);
        const auto done = reports();
        prompt(sid, command, rid(command));
        ASSERT_TRUE(eventually([&] { return notifier->count(Kind::PromptStart) > done; }));
        std::this_thread::sleep_for(100ms);
        const auto cancelled_at = std::chrono::steady_clock::now();
        EXPECT_EQ(cancel(sid), CancelResult{CancelSuccess{}});
        ASSERT_TRUE(wait_reports(done + 1));
        const auto waited = std::chrono::steady_clock::now() - cancelled_at;
        auto end = notifier->events().back();
        EXPECT_EQ(end.kind, Kind::PromptEnd);
        EXPECT_EQ(end.stop_reason, acp::StopReason::Cancelled);
        EXPECT_EQ(end.error_message, "用户取消任务（Agent 响应超时）");
        EXPECT_EQ(end.request_id, command);
        if (command == "hang") {
            EXPECT_GE(waited, 290ms);
        }
    }
    EXPECT_TRUE(logged_containing("[SACP] 取消后等待 Prompt 响应超时 (0.3s)，强制返回"));
    // The loop is idle again and serves the next prompt.
    prompt(sid, "echo:next");
    ASSERT_TRUE(wait_reports(3));
    EXPECT_EQ(notifier->events().back().stop_reason, acp::StopReason::EndTurn);
}

struct DeathCase {
    const char* command;
    std::int32_t code;
    const char* message;
};

class AcpAgentDeathTest : public AcpSessionTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(AcpAgentDeathTest, AgentExitMidTurnIsReportedOnceFromTheExitReport) {
    AgentOptions opts;
    opts.timings.exit_report_grace = 10s;  // the reaper, not the broken pipe, decides
    start(std::move(opts));
    const auto sid = session_id();
    prompt(sid, GetParam().command, rid("d1"));
    ASSERT_TRUE(connection_ended(20s));
    const auto events = notifier->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::PromptStart);
    EXPECT_EQ(events[1].chunk_text(), "about to crash\n");
    EXPECT_EQ(events[2].kind, Kind::PromptError);
    EXPECT_EQ(events[2].error,
              (acp::ProtocolError{GetParam().code, GetParam().message, std::nullopt}));
    EXPECT_EQ(events[2].request_id, "d1");
}

INSTANTIATE_TEST_SUITE_P(Exits, AcpAgentDeathTest,
                         ::testing::Values(DeathCase{"crash:3", -32001,
                                                     "Agent 进程异常退出，请重试"},
                                           DeathCase{"crash:0", -32002, "会话已取消"}));

TEST_F(AcpSessionTest, TokenWhileIdleEndsTheSessionWithOneReport) {
    start();
    const auto sid = session_id();
    prompt(sid, "echo:hi", rid("i1"));
    ASSERT_TRUE(wait_reports(1));
    // A token that fires while the turn is still finishing ends the task with no further report;
    // give the loop time to come back to idle so this test sees the idle path.
    ASSERT_TRUE(eventually([&] { return logged_containing("PromptEnd 通知已发送"); }, 20s));
    std::this_thread::sleep_for(300ms);
    token.cancel();
    ASSERT_TRUE(connection_ended());
    auto events = notifier->events();
    auto last = events.back();
    EXPECT_EQ(last.kind, Kind::PromptEnd);
    EXPECT_EQ(last.stop_reason, acp::StopReason::Cancelled);
    EXPECT_EQ(last.error_message, "用户取消任务");
    EXPECT_EQ(last.request_id, std::nullopt);
    EXPECT_EQ(reports(), 2u);
}

TEST_F(AcpSessionTest, AbnormalExitWhileIdleIsReportedAsError) {
    start();
    const auto sid = session_id();
    abnormal->store(true);
    token.cancel();
    ASSERT_TRUE(connection_ended());
    auto events = notifier->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::PromptError);
    EXPECT_EQ(events[0].error,
              (acp::ProtocolError{-32001, "Agent 进程异常退出，请重试", std::nullopt}));
    EXPECT_EQ(events[0].request_id, std::nullopt);
    EXPECT_EQ(events[0].session_id, sid);
}

struct QueuedCase {
    bool abnormal;
    std::int32_t code;
    const char* message;
};

class AcpQueuedPromptTest : public AcpSessionTest,
                            public ::testing::WithParamInterface<QueuedCase> {};

// A prompt still queued when the agent's token fires (the session's loop held until then) gets
// no turn: it ends with the error its turn would have ended with, for its own request, and the
// session reports nothing else; a prompt handed over after that is refused, not lost.
TEST_P(AcpQueuedPromptTest, PromptQueuedWhenTheAgentEndsFailsForItsOwnRequest) {
    start();
    const auto sid = session_id();
    {
        base::test::LoopHold loop(rt.executor());
        prompt(sid, "echo:never run", rid("q1"));
        abnormal->store(GetParam().abnormal);
        token.cancel();
    }
    ASSERT_TRUE(connection_ended());
    const auto events = notifier->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::PromptError);
    EXPECT_EQ(events[0].error,
              (acp::ProtocolError{GetParam().code, GetParam().message, std::nullopt}));
    EXPECT_EQ(events[0].request_id, "q1");
    EXPECT_TRUE(agent_log("session/prompt").empty());
    EXPECT_TRUE(prompt_tx.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Ends, AcpQueuedPromptTest,
                         ::testing::Values(QueuedCase{true, -32001, "Agent 进程异常退出，请重试"},
                                           QueuedCase{false, -32002, "会话已取消"}),
                         [](const auto& info) { return info.param.abnormal ? "Died" : "Stopped"; });

TEST_F(AcpSessionTest, PermissionRequestsTakeTheMostPermissiveOption) {
    start();
    const auto sid = session_id();
    const std::vector<std::pair<std::string, std::string>> table = {
        {"reject_once,allow_once,allow_always", "selected opt-2-allow_always"},
        {"allow_once,allow_once", "selected opt-0-allow_once"},
        {"reject_always,reject_once", "selected opt-0-reject_always"},
        {"", "cancelled"},
    };
    for (const auto& [kinds, _] : table)
        prompt(sid, "permission:" + kinds);
    ASSERT_TRUE(wait_reports(table.size()));
    std::vector<std::string> outcomes;
    for (const auto& e : notifier->events_of(Kind::Update))
        if (auto t = e.chunk_text(); t.starts_with("permission "))
            outcomes.push_back(t);
    ASSERT_EQ(outcomes.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(outcomes[i], "permission outcome: " + table[i].second) << table[i].first;

    // The answer travels in the nested form, without _meta.
    std::vector<json> answers;
    for (const auto& m : agent_log())
        if (m.contains("result") && !m.contains("method"))
            answers.push_back(m["result"]);
    ASSERT_EQ(answers.size(), table.size());
    EXPECT_EQ(answers[0],
              json::parse(R"({"outcome":{"outcome":"selected","optionId":"opt-2-allow_always"}})"));
    EXPECT_EQ(answers[3], json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
}

TEST_F(AcpSessionTest, UnreadableUpdatesAreSkippedAndOthersPassedOn) {
    start();
    const auto sid = session_id();
    const json notes = json::array({
        {{"method", "session/update"},
         {"params", {{"sessionId", sid}, {"update", {{"sessionUpdate", "bogus_kind"}}}}}},
        {{"method", "session/Update"},
         {"params",
          {{"sessionId", sid},
           {"update",
            {{"sessionUpdate", "agent_message_chunk"},
             {"content", {{"type", "text"}, {"text", "wrong case"}}}}}}}},
        {{"method", "session/update"},
         {"params",
          {{"sessionId", "other-session"},
           {"_meta", {{"request_id", "n-1"}}},
           {"update",
            {{"sessionUpdate", "agent_message_chunk"},
             {"content", {{"type", "text"}, {"text", "valid"}}}}}}}},
    });
    prompt(sid, "notify:" + notes.dump());
    ASSERT_TRUE(wait_reports(1));
    auto updates = notifier->events_of(Kind::Update);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].chunk_text(), "valid");
    EXPECT_EQ(updates[0].session_id, "other-session");
    EXPECT_EQ(updates[0].request_id, "n-1");
    EXPECT_EQ(updates[1].chunk_text(), "notified 3\n");
    EXPECT_TRUE(logged_containing("[SACP] SessionNotification 解析失败，跳过此消息但保持连接"));
    EXPECT_TRUE(logged_containing("[SACP] 跳过非 session/update 通知"));
}

TEST_F(AcpSessionTest, FailingNotifierIsLoggedAndTheTurnStillEndsOnce) {
    start();
    const auto sid = session_id();
    notifier->fail_with("push failed");
    prompt(sid, "echo:x", rid("f1"));
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(notifier->count(Kind::PromptStart), 1u);
    EXPECT_EQ(reports(), 1u);
    EXPECT_TRUE(logged_containing("[SACP] 发送 PromptStart 通知失败: push failed"));
    EXPECT_TRUE(logged_containing("[SACP] 推送会话更新失败: project_id=proj-1"));
    EXPECT_TRUE(eventually(
        [&] { return logged_containing("[SACP] 发送 PromptEnd 通知失败: push failed"); }));
}

TEST_F(AcpSessionTest, MuteInitializeTimesOut) {
    AgentOptions opts;
    opts.env["SCRIPTED_AGENT_MUTE_INITIALIZE"] = "1";
    opts.timings.initialize_timeout = 300ms;
    start(std::move(opts));
    EXPECT_EQ(session_id(false), "");
    ASSERT_TRUE(connection_ended());
    EXPECT_TRUE(logged_containing(
        "[SACP] Claude Code ACP Agent 连接失败: Error { code: -32000, message: \"[SACP] "
        "initialize 超时 (0.3s)\""));
    EXPECT_TRUE(notifier->events().empty());
}

TEST_F(AcpSessionTest, SessionNewPastItsLimitFails) {
    AgentOptions opts;
    // The agent would answer long after the limit, even on a loaded machine.
    opts.env["SCRIPTED_AGENT_NEW_SESSION_DELAY_MS"] = "60000";
    opts.config.new_session_timeout_secs = 1;
    start(std::move(opts));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(session_id(false), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    ASSERT_TRUE(connection_ended());
    EXPECT_TRUE(logged_containing("message: \"[SACP] new_session 超时 (1s)\""));
}

// Losing every prompt sender does not end the session: the agent keeps its input until its
// token fires, and the session then ends with its final report.
TEST_F(AcpSessionTest, ClosedPromptChannelWaitsForTheTokenAndItsFinalReport) {
    start();
    session_id();
    prompt_tx = {};
    ASSERT_TRUE(eventually(
        [&] { return logged_containing("[SACP] Prompt 通道已关闭，等待 Agent 生命周期结束"); },
        10s));
    EXPECT_FALSE(connection_ended(std::chrono::milliseconds(0)));
    EXPECT_TRUE(notifier->events().empty());

    token.cancel();
    ASSERT_TRUE(connection_ended());
    auto events = notifier->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::PromptEnd);
    EXPECT_EQ(events[0].stop_reason, acp::StopReason::Cancelled);
    EXPECT_EQ(events[0].error_message, "用户取消任务");
}

}  // namespace
