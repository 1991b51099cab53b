// The runner adapter: one start per adapter, its failures, what stop logs, the environment it
// exports, and cancel of a session no agent runs.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "base/log/capture.hpp"
#include "base/process/env.hpp"
#include "base/tests/async_test_util.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"

namespace mirel_agent_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts and stops the runner adapter on a real two-thread runtime and checks what a caller can
// observe: returned errors, the bound port, log lines, created directories and the process
// environment table. The fixture supplies a work directory, a fresh context and a config; a test
// changes the config first, then builds its runner and drives the coroutines to their end through
// `run`. The tests that start a runner also stop it, so its tasks end before the directory, the
// context and the runtime go away. Log captures are opened just before the step whose lines are
// counted.
class RunnerAdapter : public ::testing::Test {
  protected:
    RunnerAdapter() {
        // The process id keeps test processes that run side by side apart. Tests within one
        // process share the path, which the destructor empties between them.
        dir = fs::temp_directory_path() / ("drovik-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        config.projects_dir = dir / "ws";
        // Port 0 lets the system pick a free port, so the tests do not collide with a running
        // service.
        config.backend_port = 0;
    }
    ~RunnerAdapter() override { fs::remove_all(dir); }

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return base::test::run_on(rt, std::move(op), 30s);
    }

    // Matches on a part of the message, because the full text can carry a prefix or a session id.
    std::vector<std::string> lines_of(const base::log::ScopedCapture& logs, std::string_view part) {
        std::vector<std::string> out;
        for (auto& r : logs.records())
            if (r.message.find(part) != std::string::npos)
                out.push_back(r.message);
        return out;
    }

    // Declared before the context and thus destroyed after it, so the threads outlive whatever the
    // context still holds.
    base::Runtime rt{2};
    std::shared_ptr<agent_runner::RunnerContext> context = agent_runner::RunnerContext::create();
    fs::path dir;
    DrovikAgentRunnerConfig config;
};

TEST_F(RunnerAdapter, StartsOnceAndStopsWithItsTasks) {
    DrovikAgentRunner runner(rt, context, config);
    // The flag lives in the shared context, not in the adapter: building the runner leaves it
    // unset and a successful start sets it.
    EXPECT_FALSE(context->unlimited_slots.load());
    ASSERT_TRUE(run(runner.start()));
    EXPECT_TRUE(context->unlimited_slots.load());
    ASSERT_TRUE(runner.port());
    // `port()` reports the port really bound, not the configured 0.
    EXPECT_NE(*runner.port(), 0);
    auto again = run(runner.start());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "服务器已在运行中");

    base::log::ScopedCapture logs;
    run(runner.stop());
    // Both background tasks end by themselves, and the next check shows that none of them had to
    // be given up at the time limit.
    EXPECT_EQ(lines_of(logs, "任务正常结束").size(), 2u);
    EXPECT_TRUE(lines_of(logs, "等待任务完成超时").empty());
    EXPECT_EQ(lines_of(logs, "HTTP 服务器已停止").size(), 1u);
    // An adapter is good for one start. Even after a stop it answers as if still running, so a
    // restart needs a new adapter.
    again = run(runner.start());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "服务器已在运行中");
}

// The workspace the runner makes for itself is private, like every directory it makes.
TEST_F(RunnerAdapter, CreatesAMissingWorkspacePrivate) {
    // Neither level exists, so the loop below also covers the intermediate directory, which would
    // be easy to leave with default permissions.
    config.projects_dir = dir / "fresh" / "ws";
    DrovikAgentRunner runner(rt, context, config);
    ASSERT_TRUE(run(runner.start()));
    for (const fs::path& made : {dir / "fresh", config.projects_dir})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    run(runner.stop());
}

TEST_F(RunnerAdapter, StopOfAnAdapterNeverStartedLogsTwoLines) {
    DrovikAgentRunner runner(rt, context, config);
    // The capture is narrowed to the runner's log and lets in even Trace, so the exact comparison
    // fails on any additional line at any level.
    base::log::ScopedCapture logs(base::log::LevelFilter::Trace, std::string(kRunnerLog));
    run(runner.stop());
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{
            "INFO mirel_agent_core::agent_runner::drovik_impl: [DrovikAgentRunner] 正在停止...",
            "INFO mirel_agent_core::agent_runner::drovik_impl: [DrovikAgentRunner] 已停止"}));
}

TEST_F(RunnerAdapter, TakenPortFailsWithTheSystemTextAndKeepsTheRuntime) {
    boost::asio::io_context io;
    // The acceptor binds and listens at once on a port the system chose. It stays open to the end
    // of the test, which makes the runner's bind to that port fail.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    config.backend_port = taken.local_endpoint().port();
    DrovikAgentRunner runner(rt, context, config);
    auto started = run(runner.start());
    ASSERT_FALSE(started);
    // 98 is the Linux number of EADDRINUSE, so the expected text is tied to that platform.
    EXPECT_EQ(started.error().display(),
              "启动 HTTP 服务器失败: Address already in use (os error 98)");
    // After a failed start the runtime exists although no port is bound, so stop still has
    // something to wind down.
    EXPECT_TRUE(runner.runtime());
    EXPECT_FALSE(runner.port());
    run(runner.stop());
}

TEST_F(RunnerAdapter, ExportsTheAdapterPathThroughTheEnvironmentTable) {
    const auto bin = dir / "app" / "node_modules" / ".bin";
    fs::create_directories(bin);
    // The file is written without an execute bit, so its presence is enough for start to export
    // the path.
    std::ofstream(bin / "claude-code-acp-ts") << "#!/bin/sh\n";
    config.app_data_dir = dir / "app";
    config.mcp_proxy_log_dir = dir / "mcp-logs";
    // The table belongs to the whole process, so the old values are saved here and put back at the
    // end for the tests that follow.
    const auto before_acp = base::process_env().get("CLAUDE_CODE_ACP_PATH");
    const auto before_mcp = base::process_env().get("MCP_PROXY_LOG_DIR");
    // Comparing the two `const char*` values later compares pointers, not texts, so even a setenv
    // with an equal value could be noticed.
    const char* libc_before = std::getenv("CLAUDE_CODE_ACP_PATH");

    DrovikAgentRunner runner(rt, context, config);
    ASSERT_TRUE(run(runner.start()));
    EXPECT_EQ(base::process_env().get("CLAUDE_CODE_ACP_PATH"),
              (bin / "claude-code-acp-ts").string());
    EXPECT_EQ(base::process_env().get("MCP_PROXY_LOG_DIR"), (dir / "mcp-logs").string());
    // setenv is never called while threads run.
    EXPECT_EQ(std::getenv("CLAUDE_CODE_ACP_PATH"), libc_before);
    run(runner.stop());

    for (auto [name, value] : {std::pair{"CLAUDE_CODE_ACP_PATH", before_acp},
                               std::pair{"MCP_PROXY_LOG_DIR", before_mcp}}) {
        // A variable that was absent has to be unset again, since an empty value is not the same
        // as none.
        if (value)
            (void)base::process_env().set(name, *value);
        else
            base::process_env().unset(name);
    }
}

TEST_F(RunnerAdapter, CancelOfAnUnknownSessionSucceedsAndForgetsIt) {
    DrovikAgentRunner runner(rt, context, config);
    // The session is put straight into the table, and the runner is never started, so no agent can
    // be behind it.
    runner.sessions().insert("ghost", base::SystemTime{});
    base::log::ScopedCapture logs;
    // Cancelling aims at a session that no longer runs. That is already so here, hence success
    // rather than an error, and repeating a cancel does no harm.
    EXPECT_TRUE(run(runner.cancel_session("ghost", "")));
    EXPECT_FALSE(runner.sessions().contains("ghost"));
    EXPECT_EQ(lines_of(logs, "session_id=ghost 无活跃会话，取消目标已达成（幂等）").size(), 1u);
    // stop cancels the tracked sessions first.
    runner.sessions().insert("ghost2", base::SystemTime{});
    run(runner.stop());
    EXPECT_FALSE(runner.sessions().contains("ghost2"));
}

}  // namespace
}  // namespace mirel_agent_core
