// The ACP connection against a peer played by the test over raw pipes, for what the scripted agent
// cannot do: requests the client does not serve, malformed and huge lines, unreadable params,
// an output that ends mid-turn, and messages that cannot be encoded.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/acp_handlers.hpp"
#include "agent_abstraction/session/acp_session.hpp"
#include "agent_abstraction/tests/acp_test_support.hpp"
#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/secret_cuts.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_abstraction::session;
namespace acp = shared_types::acp;
namespace asio = boost::asio;
using acp_test::RecordedEvent;
using Kind = RecordedEvent::Kind;
using nlohmann::json;
using proc_test::eventually;

// The agent's side of the two pipes, driven with blocking calls and time limits.
class RawPeer {
  public:
    RawPeer(int read_fd, int write_fd) : in_(read_fd), out_(write_fd) {}
    ~RawPeer() {
        close_output();
        if (in_ >= 0)
            ::close(in_);
    }

    void write_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(out_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << "peer write failed";
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const json& message) { write_raw(message.dump() + "\n"); }
    void close_output() {
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }

    // Next line from the connection, parsed; nullopt after `limit`.
    std::optional<json> next(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto pos = buf_.find('\n'); pos != std::string::npos) {
                auto line = buf_.substr(0, pos);
                buf_.erase(0, pos + 1);
                return json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int in_;
    int out_;
    std::string buf_;
};

class AcpRawPeerTest : public ::testing::Test, protected acp_test::ConnectionHarness {
  protected:
    void SetUp() override {
        int to_agent[2];
        int from_agent[2];
        ASSERT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(from_agent, O_CLOEXEC), 0);
        peer = std::make_unique<RawPeer>(to_agent[0], from_agent[1]);

        auto params = make_params("raw-proj");
        params.cwd = "/tmp";
        params.timings.exit_report_grace = 5s;
        params.timings.cancel_wait = cancel_wait;
        params.end_agent = [ended = agent_ended] { ended->store(true); };
        // As the session manager sets it: lines of a megabyte or more are parsed on the pool.
        params.timings.parse_pool = rt.blocking_executor();
        spawn(rt, asio::posix::stream_descriptor(rt.executor(), to_agent[1]),
              asio::posix::stream_descriptor(rt.executor(), from_agent[0]), std::move(params));

        // Start-up, answered by hand.
        auto init = peer->next();
        ASSERT_TRUE(init);
        ASSERT_EQ((*init)["method"], "initialize");
        peer->send(
            {{"jsonrpc", "2.0"}, {"id", (*init)["id"]}, {"result", {{"protocolVersion", 1}}}});
        auto created = peer->next();
        ASSERT_TRUE(created);
        ASSERT_EQ((*created)["method"], "session/new");
        peer->send(
            {{"jsonrpc", "2.0"}, {"id", (*created)["id"]}, {"result", {{"sessionId", "raw-1"}}}});
        ASSERT_TRUE(acp_test::recv_within(sid_rx, 10s));
    }

    void TearDown() override {
        token.cancel();
        EXPECT_TRUE(connection_ended());
        peer.reset();
    }

    base::log::ScopedCapture capture;
    base::Runtime rt{2};
    std::unique_ptr<RawPeer> peer;
    // Sends a prompt (request id "big"), answers it with a line over the limit and reads the
    // cancel that follows; the prompt as the peer got it, and the cancel.
    std::pair<json, json> overflow_turn() {
        prompt_tx.try_send(acp::PromptRequest{"raw-1",
                                              {acp::TextContent{"hi", std::nullopt, std::nullopt}},
                                              json{{"request_id", "big"}}});
        auto sent = peer->next();
        EXPECT_TRUE(sent && (*sent)["method"] == "session/prompt");
        peer->write_raw(json{{"jsonrpc", "2.0"},
                             {"method", "session/update"},
                             {"params", {{"sessionId", "raw-1"},
                                         {"text", std::string(std::size_t{33} << 20, 'z')}}}}
                            .dump() +
                        "\n");
        auto cancel = peer->next(30s);
        EXPECT_TRUE(cancel);
        return {sent.value_or(json()), cancel.value_or(json())};
    }

    std::chrono::milliseconds cancel_wait = 30s;
    std::shared_ptr<std::atomic<bool>> agent_ended = std::make_shared<std::atomic<bool>>(false);
};

// An agent that does not answer a cancel is not waited for long.
class AcpRawPeerShortCancelTest : public AcpRawPeerTest {
  protected:
    AcpRawPeerShortCancelTest() { cancel_wait = 300ms; }
};

json update(const std::string& text) {
    return {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params",
             {{"sessionId", "raw-1"},
              {"update",
               {{"sessionUpdate", "agent_message_chunk"},
                {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

TEST_F(AcpRawPeerTest, JunkAndHugeLinesAreSkippedAndUnservedRequestsAnswered) {
    peer->write_raw("this is not json\n");
    peer->write_raw("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":\"" +
                    std::string(4 << 20, 'x') + "\n");  // 4 MB, cut off
    peer->send(update(std::string(2 << 20, 'y')));      // 2 MB, fine (the text-chunk reader's)
    peer->send({{"jsonrpc", "2.0"},                      // 2 MB, fine (parsed on the pool)
                {"method", "session/update"},
                {"params",
                 {{"sessionId", "raw-1"},
                  {"update",
                   {{"sessionUpdate", "tool_call_update"},
                    {"toolCallId", "t1"},
                    {"rawOutput", std::string(2 << 20, 'z')}}}}}});
    peer->send({{"jsonrpc", "2.0"},
                {"id", "q-1"},
                {"method", "fs/read_text_file"},
                {"params", {{"sessionId", "raw-1"}, {"path", "/etc/passwd"}}}});
    auto answer = peer->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], "q-1");
    EXPECT_EQ((*answer)["error"]["code"], -32601);

    // Unreadable permission params: refused; readable ones: answered in the nested form.
    peer->send({{"jsonrpc", "2.0"},
                {"id", 9},
                {"method", "session/request_permission"},
                {"params", {{"sessionId", 1}}}});
    answer = peer->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 9);
    EXPECT_EQ((*answer)["error"]["code"], -32602);
    peer->send(json::parse(R"({"jsonrpc":"2.0","id":10,"method":"session/request_permission",
        "params":{"sessionId":"raw-1","toolCall":{"toolCallId":"t1"},
        "options":[{"optionId":"no \"way\"","name":"No","kind":"reject_once"},
                   {"optionId":"ok-once ✓","name":"Yes","kind":"allow_once"}]}})"));
    answer = peer->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::parse(R"({"jsonrpc":"2.0","id":10,
        "result":{"outcome":{"outcome":"selected","optionId":"ok-once ✓"}}})"));

    ASSERT_TRUE(eventually([&] { return notifier->count(Kind::Update) == 2; }));
    const auto updates = notifier->events_of(Kind::Update);
    EXPECT_EQ(updates[0].chunk_text().size(), std::size_t{2} << 20);
    const auto* tool = std::get_if<acp::ToolCallUpdate>(&*updates[1].update);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->raw_output, json(std::string(2 << 20, 'z')));
}

// A line that is not JSON is logged as a short excerpt, masked before it is cut: a password
// across the cut would otherwise show without its '@' or its name.
TEST_F(AcpRawPeerTest, ExcerptsOfJunkLinesAreMaskedBeforeTheyAreCut) {
    const auto cases = base::test::credentials_across(200);
    for (const auto& c : cases)
        peer->write_raw(c.text + "\n");
    const auto skipped = [&] {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) {
            if (r.message.find("skipping a line that is not a JSON-RPC message") !=
                std::string::npos)
                out.push_back(r.message);
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return skipped().size() >= cases.size(); }));
    const auto lines = skipped();
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(base::test::shows_part_of(lines[i], base::test::kCutPassword))
            << cases[i].label << ": " << lines[i];
    }
}

TEST_F(AcpRawPeerTest, OutputEndingMidTurnWaitsForTheExitReport) {
    prompt_tx.try_send(acp::PromptRequest{
        "raw-1", {acp::TextContent{"hi", std::nullopt, std::nullopt}}, json{{"request_id", "e1"}}});
    auto sent = peer->next();
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["method"], "session/prompt");
    peer->send(update("partial"));
    peer->close_output();
    // The broken stream alone reports nothing...
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(notifier->count(Kind::PromptError), 0u);
    EXPECT_EQ(notifier->count(Kind::PromptEnd), 0u);
    // ...the reaper's verdict does.
    abnormal->store(true);
    token.cancel();
    ASSERT_TRUE(connection_ended());
    auto errors = notifier->events_of(Kind::PromptError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error,
              (acp::ProtocolError{-32001, "Agent 进程异常退出，请重试", std::nullopt}));
    EXPECT_EQ(errors[0].request_id, "e1");
    EXPECT_EQ(notifier->events().size(), 3u);  // start, update, error
}

TEST_F(AcpRawPeerTest, PromptThatCannotBeEncodedFailsWithInternalError) {
    prompt_tx.try_send(acp::PromptRequest{
        "raw-1", {acp::TextContent{"bad \xff utf-8", std::nullopt, std::nullopt}}, std::nullopt});
    ASSERT_TRUE(eventually([&] { return notifier->count(Kind::PromptError) == 1; }));
    EXPECT_EQ(notifier->events_of(Kind::PromptError)[0].error.code, -32603);
    // Nothing half-written reached the peer; the connection still serves.
    prompt_tx.try_send(acp::PromptRequest{
        "raw-1", {acp::TextContent{"fine", std::nullopt, std::nullopt}}, std::nullopt});
    auto sent = peer->next();
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["params"]["prompt"][0]["text"], "fine");
    peer->send(
        {{"jsonrpc", "2.0"}, {"id", (*sent)["id"]}, {"result", {{"stopReason", "refusal"}}}});
    ASSERT_TRUE(eventually([&] { return notifier->count(Kind::PromptEnd) == 1; }));
    EXPECT_EQ(notifier->events_of(Kind::PromptEnd)[0].stop_reason, acp::StopReason::Refusal);
}

json answer(const json& request, const char* stop_reason) {
    return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"stopReason", stop_reason}}}};
}

// An agent line far past any real message is not cut or skipped in silence: the turn it belongs
// to fails with the reason. The agent is told to cancel that turn and what it still sends for it
// is dropped until it answers, so none of it reaches the next turn, which is served as usual.
TEST_F(AcpRawPeerTest, ALineOverTheLimitFailsAndCancelsTheTurn) {
    auto [sent, cancel] = overflow_turn();
    EXPECT_EQ(cancel, json::parse(R"({"jsonrpc":"2.0","method":"session/cancel",
        "params":{"sessionId":"raw-1"}})"));
    peer->send(update("late output of the abandoned turn"));
    peer->send(answer(sent, "cancelled"));
    ASSERT_TRUE(eventually([&] { return notifier->count(Kind::PromptError) == 1; }, 30s));
    const auto error = notifier->events_of(Kind::PromptError)[0];
    EXPECT_EQ(error.request_id, "big");
    EXPECT_EQ(error.error.code, -32603);
    EXPECT_NE(error.error.data.value_or(json()).dump().find("33554432"), std::string::npos)
        << error.error.data.value_or(json()).dump();
    EXPECT_EQ(notifier->count(Kind::PromptEnd), 0u);
    EXPECT_EQ(notifier->count(Kind::Update), 0u);
    EXPECT_FALSE(agent_ended->load());

    prompt_tx.try_send(acp::PromptRequest{
        "raw-1", {acp::TextContent{"again", std::nullopt, std::nullopt}}, std::nullopt});
    auto again = peer->next();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["method"], "session/prompt");
    peer->send(update("fresh"));
    peer->send(answer(*again, "end_turn"));
    ASSERT_TRUE(eventually([&] { return notifier->count(Kind::PromptEnd) == 1; }));
    ASSERT_EQ(notifier->count(Kind::Update), 1u);
    EXPECT_EQ(notifier->events_of(Kind::Update)[0].chunk_text(), "fresh");
}

// An agent that goes on with the turn after the cancel is ended once the cancel wait is over; the
// turn fails all the same and no further prompt is taken (the next chat starts a new agent).
TEST_F(AcpRawPeerShortCancelTest, AnAgentThatGoesOnAfterAnOverLongLineIsEnded) {
    auto [sent, cancel] = overflow_turn();
    EXPECT_EQ(cancel["method"], "session/cancel");
    peer->send(update("late output of the abandoned turn"));
    ASSERT_TRUE(connection_ended(30s));
    EXPECT_TRUE(agent_ended->load());
    ASSERT_EQ(notifier->count(Kind::PromptError), 1u);
    EXPECT_EQ(notifier->events_of(Kind::PromptError)[0].request_id, "big");
    EXPECT_EQ(notifier->count(Kind::Update), 0u);
    EXPECT_TRUE(prompt_tx.is_closed());
}

TEST(AcpPermissionChoice, MostPermissiveOptionWins) {
    using K = acp::PermissionOptionKind;
    auto opts = [](std::vector<K> kinds) {
        std::vector<acp::PermissionOption> out;
        for (std::size_t i = 0; i < kinds.size(); ++i)
            out.push_back({"id" + std::to_string(i), "n", kinds[i], std::nullopt});
        return out;
    };
    auto chosen = [](const acp::RequestPermissionOutcome& o) -> std::string {
        auto* s = std::get_if<acp::PermissionSelected>(&o);
        return s ? s->option_id : "cancelled";
    };
    EXPECT_EQ(
        chosen(choose_permission_outcome(opts({K::RejectOnce, K::AllowOnce, K::AllowAlways}))),
        "id2");
    EXPECT_EQ(chosen(choose_permission_outcome(opts({K::AllowOnce, K::AllowOnce}))), "id0");
    EXPECT_EQ(chosen(choose_permission_outcome(opts({K::RejectAlways, K::RejectOnce}))), "id0");
    EXPECT_EQ(chosen(choose_permission_outcome(opts({}))), "cancelled");
}

TEST(AcpNewSessionMeta, ExtraEntriesNeverReplaceOwnKeys) {
    agent_config::AgentStartConfig config;
    EXPECT_EQ(build_new_session_meta(config),
              json::parse(R"({"claudeCode":{"options":{"settingSources":["project"]}}})"));
    config.system_prompt_append = "S";
    config.extra_meta = json{{"claudeCode", 1}, {"systemPrompt", 2}, {"third", 3}};
    EXPECT_EQ(build_new_session_meta(config), json::parse(R"({"systemPrompt":{"append":"S"},
        "claudeCode":{"options":{"settingSources":["project"]}},"third":3})"));
}

TEST(AcpCancelResult, WrittenForms) {
    EXPECT_EQ(to_string(CancelResult{CancelSuccess{}}), "Success");
    EXPECT_EQ(to_string(CancelResult{CancelTimeout{}}), "Timeout");
    EXPECT_EQ(to_string(CancelResult{CancelFailed{"a \"b\" \\ \n"}}), R"(Failed("a \"b\" \\ \n"))");
}

}  // namespace
