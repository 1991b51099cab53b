// The launch against the scripted ACP agent (tests/peers): start-up failures leave no process,
// a successful launch hands over a working session and a guard that owns the whole group.
#include "agent_abstraction/launcher/claude_code_sacp.hpp"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_abstraction/tests/acp_test_support.hpp"
#include "agent_abstraction/tests/launcher_test_support.hpp"
#include "base/async/time.hpp"
#include "base/process/proc.hpp"
#include "base/tests/test_support.hpp"

namespace agent_abstraction::launcher {
namespace {

using namespace launcher_test;
namespace fs = std::filesystem;
namespace acp = shared_types::acp;
using acp_test::RecordingNotifier;

// Anchored at the source directory macro, not the working directory, because the agent is launched
// for the separate work() directory.
const fs::path kScriptedAgent = fs::path(MIREL_SOURCE_DIR) / "tests/peers/scripted-agent.mjs";

// config() writes the agent script and launch() starts it. launched_pid() and grandchild() then
// give the launched process and the background sleep, so a test can check the leader as well as
// the rest of its group.
class LaunchTest : public LauncherTest {
  protected:
    void SetUp() override {
        LauncherTest::SetUp();
        // Values inherited from the shell or container that runs the tests would otherwise
        // influence the launch.
        env.unset("MIREL_APP_RUNTIME_PATH");
        env.unset("IS_SANDBOX");
        // Creates a single level only, so dir must exist by now.
        fs::create_directory(work());
    }

    fs::path work() const { return dir.path() / "work"; }

    // The agent: starts a stand-in for an MCP server in its group, records its environment, then
    // runs the scripted agent (or `tail` instead, e.g. "exit 3").
    agent_config::AgentStartConfig config(shared_types::StringMap agent_env,
                                          const std::string& tail = "") {
        const auto script = dir.path() / "agent.sh";
        // The temporary stream closes at the end of this statement. A script still open for
        // writing can fail to execute on Linux with ETXTBSY. Within the script, $! is the pid of
        // the sleep, and exec lets node take over the shell's pid; as a child of the shell, it
        // would fail the parent check in the successful launch test.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "sleep 1000 &\n"
                              << "echo $! > '" << (dir.path() / "grandchild.pid").string() << "'\n"
                              << "env > '" << (dir.path() / "env.txt").string() << "'\n"
                              << (tail.empty() ? "exec node '" + kScriptedAgent.string() + "'\n"
                                               : tail + "\n");
        // A newly written file has no execute bit, and the script is run directly as the command.
        fs::permissions(script, fs::perms::owner_all);
        agent_config::AgentStartConfig cfg;
        cfg.use_computer_config = true;  // the fallback agent: no installation check
        shared_types::ChatAgentServerConfig server;
        server.command = script.string();
        server.env = std::move(agent_env);
        cfg.agent_server = std::move(server);
        return cfg;
    }

    // The tests search the child's environment, the error texts and the log for this exact key, so
    // change it in all of them together.
    static shared_types::ModelProviderConfig provider() {
        shared_types::ModelProviderConfig p;
        p.name = "anthropic";
        p.api_key = "sk-test-key-123";
        p.base_url = "http://127.0.0.1:9/v1";
        return p;
    }

    // Blocks until the launch has finished. The service id is fixed to svc-1, which is what a
    // {SERVICE_UUID} placeholder in the agent's environment turns into.
    base::Result<StartedAgent, LaunchError> launch(agent_config::AgentStartConfig cfg,
                                                   session::AcpTimings timings = {}) {
        return run(start_claude_code_agent(rt.executor(), std::move(cfg), "proj-1", work(),
                                           provider(), "svc-1", notifier, timings));
    }

    pid_t grandchild() const {
        // The script writes the file in its own process, some time after the launch, hence the
        // wait. stoi stops at the newline that echo adds.
        eventually([&] { return fs::exists(dir.path() / "grandchild.pid"); });
        return std::stoi(proc_test::read_file(dir.path() / "grandchild.pid"));
    }

    base::test::ScopedEnv env;
    // Handed to each launch; tests count its PromptEnd events to learn that a turn is over.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

// Runs all four cases with pidfds and the two with an exit text again without them, six launches
// in all. Each must return a Startup error and leave neither the leader nor the sleep.
TEST_F(LaunchTest, StartUpFailuresLeaveNoProcessBehind) {
    struct Case {
        const char* name;
        shared_types::StringMap agent_env;
        std::string tail;
        std::optional<std::uint64_t> new_session_timeout;
        // An agent that exits is reported with its status and its last stderr lines, not as a
        // time-out; empty: the time-out text.
        std::string exited;
    };
    // The second case delays its answer by 20000 ms against a limit of 1 s, so the time-out has to
    // end it. The third never reaches node: the shell prints two lines and exits with 3, and the
    // key in the second line must come back as ***.
    const Case cases[] = {
        {"initialize never answered", {{"SCRIPTED_AGENT_MUTE_INITIALIZE", "1"}}, "", std::nullopt,
         ""},
        {"session/new too slow", {{"SCRIPTED_AGENT_NEW_SESSION_DELAY_MS", "20000"}}, "", 1, ""},
        {"agent exits at once", {}, "echo 'config broken' >&2; echo 'key sk-test-key-123 refused' >&2; exit 3",
         std::nullopt,
         "智能体进程启动后即退出（exit code 3），stderr 最后输出：\nconfig broken\nkey *** refused"},
        {"agent exits before it speaks", {{"SCRIPTED_AGENT_EXIT_AT_START", "4"}}, "", std::nullopt,
         "智能体进程启动后即退出（exit code 4），stderr 最后输出：\nscripted-agent: exiting at start"},
    };
    // Without pidfds (an old kernel, a seccomp profile) an agent's exit is polled for: it is still
    // reported as an exit, never as a time-out.
    struct PidfdsBack {
        // A destructor, because a failed ASSERT returns from the test early and the setting would
        // otherwise carry over into later tests.
        ~PidfdsBack() { base::refuse_pidfds_for_tests(false); }
    } pidfds_back;
    for (const bool pidfds : {true, false})
        for (const auto& c : cases) {
            // The pass without pidfds is about noticing an exit, so the time-out cases are not
            // repeated.
            if (!pidfds && c.exited.empty())
                continue;
            SCOPED_TRACE(std::string(c.name) + (pidfds ? "" : ", no pidfds"));
            base::refuse_pidfds_for_tests(!pidfds);
            // Leftovers of the previous round would spoil this one: logged() could match an old
            // line, and grandchild() would return the old pid, already dead, without waiting.
            capture.clear();
            fs::remove(dir.path() / "grandchild.pid");
            auto cfg = config(c.agent_env, c.tail);
            cfg.new_session_timeout_secs = c.new_session_timeout;
            session::AcpTimings timings;
            // Short only where the time-out is the point: a loaded machine may take seconds to
            // start the agent that then exits.
            timings.initialize_timeout =
                c.exited.empty() ? std::chrono::seconds(1) : std::chrono::seconds(30);

            auto result = launch(std::move(cfg), timings);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, LaunchError::Kind::Startup);
            if (c.exited.empty()) {
                EXPECT_EQ(result.error().display(), kStartupFailedText);
                // size() counts bytes, not characters, so this pins the UTF-8 length of the text
                // and fails if the constant itself is edited.
                EXPECT_EQ(result.error().display().size(), 196u);
                EXPECT_TRUE(logged(kSacpLog, "[SACP] 智能体初始化超时: channel closed"));
            } else {
                EXPECT_EQ(result.error().display(), c.exited);
                EXPECT_TRUE(logged(kSacpLog, "[SACP] 智能体启动失败: " + c.exited));
            }

            const pid_t pid = launched_pid();
            const pid_t mcp = grandchild();
            // Stopped before the answer: the leader is reaped already.
            EXPECT_FALSE(proc_info(pid).has_value()) << "agent still there after the error";
            // The sleep is not a child of the test process, so its end cannot be waited for
            // directly, only polled.
            EXPECT_TRUE(eventually([&] { return !running(mcp); })) << "its MCP server survived";
            EXPECT_TRUE(group_gone(pid));
        }
}

// The launch is dropped from outside after 1.5 s while initialize is still unanswered, so no error
// path of its own runs; abandoning the coroutine has to be enough to stop the group.
TEST_F(LaunchTest, AbandonedLaunchStopsTheAgent) {
    auto cfg = config({{"SCRIPTED_AGENT_MUTE_INITIALIZE", "1"}});
    auto abandoned =
        run(base::with_timeout(start_claude_code_agent(rt.executor(), std::move(cfg), "proj-1",
                                                       work(), provider(), std::nullopt, notifier),
                               1500ms));
    EXPECT_FALSE(abandoned.has_value());
    const pid_t pid = launched_pid();
    const pid_t mcp = grandchild();
    // Nothing awaits the clean-up of an abandoned launch, hence the polling for up to 5 s.
    EXPECT_TRUE(eventually([&] { return !running(pid) && !running(mcp); }, 5s));
    EXPECT_TRUE(group_gone(pid));
}

TEST_F(LaunchTest, SuccessfulLaunchServesPromptsAndTheGuardOwnsTheGroup) {
    // A relative value, which must not reach the child: env.txt is checked for its absence below.
    env.set("CLAUDE_CONFIG_DIR", "relative-config");
    // With the service id svc-1, svc={SERVICE_UUID} becomes svc=svc-1, so the child's line reads
    // SERVICE=svc=svc-1.
    auto result = launch(
        config({{"SCRIPTED_AGENT_SESSION_ID", "sess-fixed"}, {"SERVICE", "svc={SERVICE_UUID}"}}));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    auto& agent = *result;
    EXPECT_EQ(*agent.session_id, "sess-fixed");
    const pid_t pid = launched_pid();
    const pid_t mcp = grandchild();
    // The group id equals the launched pid, so that process leads the group.
    EXPECT_EQ(agent.lifecycle->pgid(), pid);
    EXPECT_EQ(agent.lifecycle->session_id(), "sess-fixed");
    EXPECT_TRUE(logged(kSacpLog, "[SACP] Claude Code ACP Agent 服务启动完成，会话 ID: sess-fixed"));
    EXPECT_TRUE(logged(kLifecycleLog,
                       fmt::format("[LifecycleGuard] 创建 Claude Agent 守卫: project_id=proj-1, "
                                   "pgid={}, session_id=sess-fixed",
                                   pid)));

    // What the child got.
    const auto child_env = proc_test::read_file(dir.path() / "env.txt");
    // The closing newline makes the value match to its end: proj-10 would not pass for proj-1.
    const std::vector<std::string> expected_lines = {
        "AGENT_PROJECT_ID=proj-1\n", "AGENT_WORKING_DIR=" + work().string() + "\n",
        "ANTHROPIC_API_KEY=sk-test-key-123\n", "SERVICE=svc=svc-1\n",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"};
    for (const auto& line : expected_lines) {
        EXPECT_NE(child_env.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(child_env.find("CLAUDE_CONFIG_DIR="), std::string::npos);
    // Secrets appear masked only.
    EXPECT_TRUE(logged(kSacpLog, "[SACP] 📋   ANTHROPIC_API_KEY = ***"));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("sk-test-key-123"), std::string::npos) << r.message;
    }
    // The agent's stderr reaches the log. The agent runs in the group of the guard that was
    // launched for it.
    constexpr std::string_view kStarted = "[SACP] Claude Code Agent stderr: scripted-agent: started pid=";
    pid_t agent_pid = 0;
    // Stderr is forwarded to the log independently of the launch result, so the line may come
    // later. The number after the prefix is the agent's own pid, not that of the launched process.
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : capture.records()) {
            if (r.target == kSacpLog && r.message.starts_with(kStarted))
                agent_pid = std::stoi(r.message.substr(kStarted.size()));
        }
        return agent_pid != 0;
    }));
    auto agent_proc = proc_test::proc_info(agent_pid);
    ASSERT_TRUE(agent_proc.has_value());
    // Being in the group is what lets a stop of the whole group reach the agent; the parent check
    // shows that the launched process started it directly.
    EXPECT_EQ(agent_proc->pgrp, pid);
    EXPECT_EQ(agent_proc->ppid, pid);

    acp::PromptRequest prompt;
    prompt.session_id = "sess-fixed";
    prompt.prompt.push_back(acp::TextContent{"echo:hello launch", std::nullopt, std::nullopt});
    prompt.meta = nlohmann::json{{"request_id", "req-1"}};
    ASSERT_TRUE(agent.prompt_tx.try_send(prompt).has_value());
    // Updates are read only after the turn has ended; earlier, the text could be incomplete.
    ASSERT_TRUE(
        eventually([&] { return notifier->count(RecordingNotifier::Kind::PromptEnd) == 1; }, 20s));
    // The reply may be split over several chunks, so they are joined in order of arrival before
    // comparing.
    std::string text;
    for (const auto& e : notifier->events_of(RecordingNotifier::Kind::Update)) {
        text += e.chunk_text();
    }
    EXPECT_EQ(text, "hello launch");
    EXPECT_EQ(notifier->events_of(RecordingNotifier::Kind::PromptEnd)[0].stop_reason,
              acp::StopReason::EndTurn);

    // Run to completion, so the sleep is checked once below, without polling.
    run(agent.lifecycle->stop());
    EXPECT_TRUE(agent.lifecycle->is_stopped());
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(running(mcp));
}

// What an agent writes to stderr reaches the log with every secret the runner gave it masked,
// and only up to a budget: a flood is summarised at the end with its last lines.
TEST_F(LaunchTest, AgentStderrIsMaskedAndBounded) {
    // Two secrets from different sources: the provider's key and a variable from the agent's own
    // environment. Both have to be masked.
    auto result = launch(config({{"SCRIPTED_AGENT_SESSION_ID", "sess-err"},
                                 {"MY_SERVICE_TOKEN", "tok-abcdef-987"}}));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    auto& agent = *result;
    std::size_t turns = 0;
    // Sends one prompt and waits until as many turns have ended as were sent, so commands never
    // overlap. A failed ASSERT in here leaves the lambda only, not the test.
    auto turn = [&](const std::string& command) {
        acp::PromptRequest prompt;
        prompt.session_id = "sess-err";
        prompt.prompt.push_back(acp::TextContent{command, std::nullopt, std::nullopt});
        ASSERT_TRUE(agent.prompt_tx.try_send(prompt).has_value());
        ++turns;
        ASSERT_TRUE(eventually(
            [&] { return notifier->count(RecordingNotifier::Kind::PromptEnd) == turns; }, 60s));
    };
    // Sent before the flood, while the log budget is still unused; afterwards the line could be
    // among those left out.
    turn("stderr:key sk-test-key-123 and token tok-abcdef-987 in the open");
    // 2 MiB in 2,048 lines of 1 KiB.
    turn("stderr_flood:2048:1024");
    // The summary and the last lines are logged when the agent's stderr ends, so the agent is
    // stopped before they are looked for.
    run(agent.lifecycle->stop());

    constexpr std::string_view kLine = "[SACP] Claude Code Agent stderr: ";
    ASSERT_TRUE(eventually([&] {
        return logged(kSacpLog, std::string(kLine) + "flood end");
    }, 20s)) << "the last line is kept";
    EXPECT_TRUE(logged(kSacpLog, std::string(kLine) + "key *** and token *** in the open"));
    std::size_t stderr_bytes = 0;
    bool summary = false;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("sk-test-key-123"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("tok-abcdef-987"), std::string::npos) << r.message;
        // Counts only what the agent wrote, without the log prefix. The summary line has no colon
        // after stderr, so it does not match kLine and is not counted.
        if (r.message.starts_with(kLine))
            stderr_bytes += r.message.size() - kLine.size();
        summary |= r.message.starts_with("[SACP] Claude Code Agent stderr 输出过多，已省略 ");
    }
    EXPECT_TRUE(summary);
    // The budget, then the tail at the end.
    EXPECT_LE(stderr_bytes, kStderrLogBudget + kStderrTailBytes + 1024);
}

TEST_F(LaunchTest, ReleasingTheLastReferenceKillsTheAgent) {
    auto result = launch(config({}));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const pid_t pid = launched_pid();
    const pid_t mcp = grandchild();
    // Fetched before the reset, since the guard can no longer be asked for it afterwards.
    auto token = result->lifecycle->cancel_token();
    // Only the guard is released; the rest of the result, including prompt_tx, stays alive, so the
    // kill cannot come from a closed prompt channel. It is a plain call, and the sleep must be
    // dead soon after it, without polling.
    result->lifecycle.reset();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(running(mcp));
}

TEST_F(LaunchTest, SpawnFailureIsReported) {
    auto cfg = config({});
    // Replaces the script that config() wrote with a path that does not exist, so no process runs
    // and the error kind is Spawn, not Startup. The display text is fixed; the cause is kept
    // separately and must not be empty.
    cfg.agent_server->command = (dir.path() / "no-such-agent").string();
    auto result = launch(std::move(cfg));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, LaunchError::Kind::Spawn);
    EXPECT_EQ(result.error().display(), kSpawnFailedText);
    EXPECT_FALSE(result.error().cause.empty());
}

}  // namespace
}  // namespace agent_abstraction::launcher
