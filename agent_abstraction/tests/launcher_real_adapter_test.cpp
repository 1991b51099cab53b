// The launch against the REAL ACP adapter (tests/peers/bin/claude-code-acp-ts), offline against
// the fake model server: prompt turns, cancel, a permitted Bash tool, group cleanup. Each test
// starts one adapter (~3-4 s, ~300 MB) and is bounded to 60 s.
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_abstraction/launcher/claude_code_sacp.hpp"
#include "agent_abstraction/tests/acp_test_support.hpp"
#include "agent_abstraction/tests/launcher_test_support.hpp"
#include "base/tests/test_support.hpp"

namespace agent_abstraction::launcher {
namespace {

using namespace launcher_test;
namespace fs = std::filesystem;
namespace acp = shared_types::acp;
using acp_test::RecordingNotifier;
using Kind = RecordingNotifier::Kind;

// Launches the real adapter as a child process and talks to it over the launcher's channels, while
// a local fake model answers in place of the network service. SetUp cleans the environment and
// starts the model, launch() points the agent at the model's port, send_prompt() queues a turn,
// and a recording notifier collects what comes back. Turns run in the background, so tests poll
// the notifier before they read events. A test with a started agent ends with stop_and_check(),
// which relies on the group id that a successful launch() stored.
const fs::path kPeers = fs::path(MIREL_SOURCE_DIR) / "tests/peers";

// One fresh fixture per test: its own directories, model process and notifier, so event counts
// start at zero.
class RealAdapterTest : public LauncherTest {
  protected:
    // The base set-up goes first, as the directory and runtime it provides are used below. A skip
    // here leaves out the test body, but TearDown still runs, with no model started.
    void SetUp() override {
        LauncherTest::SetUp();
        if (!fs::exists(kPeers / "node_modules/@zed-industries/claude-code-acp")) {
            GTEST_SKIP() << "tests/peers not installed (scripts/setup.sh)";
        }
        // The adapter refuses session/new as root under IS_SANDBOX; nothing of the machine's own
        // agent setup may leak in.
        for (const auto& [name, value] : base::process_env().snapshot()) {
            if (name == "IS_SANDBOX" || name.starts_with("ANTHROPIC_") ||
                name.starts_with("CLAUDE") || name.starts_with("OPENAI_")) {
                env.unset(name);
            }
        }
        env.unset("MIREL_APP_RUNTIME_PATH");
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "config");
        fs::create_directories(work());
        env.set("HOME", (dir.path() / "home").string());
        env.set("CLAUDE_CONFIG_DIR", (dir.path() / "config").string());
        env.set("CLAUDE_CODE_MAX_RETRIES", "0");
        env.set("CLAUDE_CODE_ACP_PATH", (kPeers / "bin/claude-code-acp-ts").string());
        start_fake_model();
    }

    // The model is stopped before the base class tears down, because the stop runs on the base's
    // runtime. The optional is reset afterwards, since a moved-from child would still count as
    // present.
    void TearDown() override {
        if (model_) {
            (void)run(stop_model(std::move(*model_)));
            model_.reset();
        }
        LauncherTest::TearDown();
    }

    // Takes the child by value, so it lives in the coroutine's frame for as long as the stop is
    // suspended. The result says whether an exit status was obtained.
    static boost::asio::awaitable<bool> stop_model(base::Child child) {
        auto report = co_await base::stop_group_gracefully(child, std::chrono::seconds(2));
        co_return report.status.has_value();
    }

    // The arguments after the script become $0 and $1, so paths with spaces need no quoting of
    // their own, and exec makes node the spawned process itself. With port 0 the system picks a
    // free port, which the model prints.
    void start_fake_model() {
        base::ProcessSpec process_spec;
        process_spec.program = "sh";
        process_spec.args = {"-c", "exec node \"$0\" --port 0 > \"$1\"",
                             (kPeers / "fake-model.mjs").string(),
                             (dir.path() / "model.out").string()};
        process_spec.env = base::process_env().snapshot();
        auto child = base::spawn(rt.executor(), process_spec);
        ASSERT_TRUE(child.has_value()) << child.error().display();
        model_.emplace(std::move(*child));
        // Waiting for the newline keeps a half-written port number from being parsed.
        ASSERT_TRUE(eventually([&] { return file_has(dir.path() / "model.out", "\n"); }, 15s));
        auto out = proc_test::read_file(dir.path() / "model.out");
        ASSERT_TRUE(out.starts_with("LISTENING ")) << out;
        // "LISTENING " is 10 characters long, so "LISTENING 43210" followed by a newline gives
        // 43210.
        model_port_ = std::stoi(out.substr(10));
    }

    // The space and the dot in the name are deliberate test input: a launch that splits or
    // rewrites the path would miss this directory.
    fs::path work() const { return dir.path() / "work dir.1"; }

    // The caller's settings, such as a session to resume, are kept; the agent choice and the
    // provider are filled in here.
    base::Result<StartedAgent, LaunchError> launch(agent_config::AgentStartConfig cfg = {}) {
        cfg.use_computer_config = true;  // the fallback agent: CLAUDE_CODE_ACP_PATH, no install
        shared_types::ModelProviderConfig provider;
        provider.name = "anthropic";
        provider.api_key = "test";
        provider.base_url = fmt::format("http://127.0.0.1:{}", model_port_);
        auto result = run(start_claude_code_agent(rt.executor(), std::move(cfg), "proj-real",
                                                  work(), provider, std::nullopt, notifier),
                          60s);
        // A failed launch has no lifecycle guard to ask, so pgid_ stays 0 then.
        if (result) {
            pgid_ = result->lifecycle->pgid();
        }
        return result;
    }

    // Needs a successful launch, as the session id is dereferenced. The request id is derived from
    // the text: "hello adapter" is sent as "req-hello adapter" and comes back in the end event.
    void send_prompt(const StartedAgent& agent, const std::string& text) {
        acp::PromptRequest prompt;
        prompt.session_id = *agent.session_id;
        prompt.prompt.push_back(acp::TextContent{text, std::nullopt, std::nullopt});
        prompt.meta = nlohmann::json{{"request_id", "req-" + text}};
        ASSERT_TRUE(agent.prompt_tx.try_send(std::move(prompt)).has_value());
    }

    // Errors count as ended turns too, so a failed turn shows up at the test's next check and not
    // as a 40-second wait.
    bool turn_ended(std::size_t turns = 1) const {
        return eventually(
            [&] {
                return notifier->count(Kind::PromptEnd) + notifier->count(Kind::PromptError) >=
                       turns;
            },
            40s);
    }

    // Joins the pieces in order, because the text may be split at any point while it streams.
    std::string chunks() const {
        std::string text;
        for (const auto& e : notifier->events_of(Kind::Update)) {
            text += e.chunk_text();
        }
        return text;
    }

    // Stopping the guard leaves no process of the agent's group (adapter, CLI, tools).
    void stop_and_check(StartedAgent& agent) {
        run(agent.lifecycle->stop());
        EXPECT_TRUE(agent.lifecycle->is_stopped());
        EXPECT_TRUE(group_gone(pgid_)) << "processes of the agent's group are left";
    }

    base::test::ScopedEnv env;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::optional<base::Child> model_;
    int model_port_ = 0;
    pid_t pgid_ = 0;
};

TEST_F(RealAdapterTest, PromptTurnStreamsChunksAndEndsTurn) {
    auto agent = launch();
    ASSERT_TRUE(agent.has_value()) << agent.error().display();
    // A UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(agent->session_id->size(), 36u);

    send_prompt(*agent, "hello adapter");
    ASSERT_TRUE(turn_ended());
    auto ends = notifier->events_of(Kind::PromptEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].stop_reason, acp::StopReason::EndTurn);
    EXPECT_EQ(ends[0].session_id, *agent->session_id);
    EXPECT_EQ(ends[0].request_id, "req-hello adapter");
    EXPECT_EQ(chunks(), "You said: hello adapter");
    EXPECT_EQ(notifier->count(Kind::PromptStart), 1u);

    stop_and_check(*agent);
}

// A cancelled turn still ends with a normal end event, whose reason is Cancelled, and the
// canceller gets its own answer over a one-shot channel.
TEST_F(RealAdapterTest, CancelMidStreamEndsTheTurnCancelled) {
    auto agent = launch();
    ASSERT_TRUE(agent.has_value()) << agent.error().display();

    send_prompt(*agent, "slow");
    // The first streamed text proves that the turn is running, so the cancel hits it midway and
    // not before its start.
    ASSERT_TRUE(eventually([&] { return chunks().find("part") != std::string::npos; }, 40s));
    auto [reply_tx, reply_rx] = base::oneshot<session::CancelResult>();
    ASSERT_TRUE(
        agent->cancel_tx
            .try_send(session::SessionCancelRequest{
                acp::CancelNotification{*agent->session_id, std::nullopt}, std::move(reply_tx)})
            .has_value());
    ASSERT_TRUE(turn_ended());
    auto ends = notifier->events_of(Kind::PromptEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].stop_reason, acp::StopReason::Cancelled);
    // Blocks the test thread, which is why the end of the turn is awaited first.
    auto reply = reply_rx.blocking_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(session::to_string(*reply), "Success");

    stop_and_check(*agent);
}

// The file name is relative, so finding it under work() shows both that the tool was allowed to
// run and that it ran in the agent's directory.
TEST_F(RealAdapterTest, BashToolIsAllowedAndRunsInTheWorkingDirectory) {
    auto agent = launch();
    ASSERT_TRUE(agent.has_value()) << agent.error().display();

    send_prompt(*agent, "bash:touch made-by-tool");
    ASSERT_TRUE(turn_ended());
    auto ends = notifier->events_of(Kind::PromptEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].stop_reason, acp::StopReason::EndTurn);
    EXPECT_TRUE(fs::exists(work() / "made-by-tool"));
    EXPECT_NE(chunks().find("Command finished"), std::string::npos) << chunks();

    stop_and_check(*agent);
}

// session/new answered with an error (resume of an unknown session): the launch fails with the
// start-up text and the adapter with its CLI child is gone.
TEST_F(RealAdapterTest, FailedSessionLeavesNoProcess) {
    agent_config::AgentStartConfig cfg;
    // Well formed, but unknown to the new, empty config directory, so the session request itself
    // is what fails.
    cfg.resume_session_id = "5a0c1b8e-0000-4000-8000-000000000000";
    auto agent = launch(std::move(cfg));
    ASSERT_FALSE(agent.has_value());
    EXPECT_EQ(agent.error().display(), kStartupFailedText);

    // There is no started agent to ask for its group, so the pid comes from the launch's own
    // traces. A zero must stop the test, or the checks below would look at no real process.
    const pid_t pid = launched_pid();
    ASSERT_NE(pid, 0);
    EXPECT_FALSE(proc_info(pid).has_value());
    EXPECT_TRUE(group_gone(pid));
}

}  // namespace
}  // namespace agent_abstraction::launcher
