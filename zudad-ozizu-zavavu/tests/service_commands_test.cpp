#include <chrono>

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"
#include "zudad-ozizu-zavavu/services/service_commands.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/tests/test_sandbox.hpp"

namespace zudad {
namespace {

using nlohmann::json;

nlohmann::ordered_json all_stopped() {
    auto out = nlohmann::ordered_json::array();
    for (auto name : {"MirelFileServer", "MirelLanproxy", "Drovik", "McpProxy"})
        out.push_back({{"service_type", name}, {"state", "Stopped"}, {"pid", nullptr}});
    return out;
}

class ServiceCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel_agent_core::set_file_server_pid_file_path(dir_.path() / "server.pid");
    }
    void TearDown() override { mirel_agent_core::set_file_server_pid_file_path({}); }

    proc_test::TempDir dir_;
    base::Runtime rt_{2};
    AppContext ctx_{rt_, AppDirs::under(dir_.path())};
};

TEST_F(ServiceCommands, StatusOfAFreshManagerIsFourStoppedEntries) {
    auto state = ServiceManagerState::with_startup_defaults(rt_, agent_runner::RunnerContext::create());
    auto answer = base::test::run_on(rt_, services_status_all(*state));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, all_stopped());
}

TEST_F(ServiceCommands, StopAllWhenIdleLogsTheStepsAndEmitsFourStoppedEntries) {
    auto state = ServiceManagerState::with_startup_defaults(rt_, agent_runner::RunnerContext::create());
    std::vector<json> events;
    ctx_.listen(std::string(kServiceStatusChangeEvent),
                [&](std::string_view, const json& payload) { events.push_back(payload); });
    base::log::ScopedCapture capture(base::log::LevelFilter::Info,
                                     std::string(mirel_agent_core::kServicesLog));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        capture.clear();
        const auto started = std::chrono::steady_clock::now();
        auto answer = base::test::run_on(rt_, services_stop_all(ctx_, *state));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, json(true));
        // The two pauses of the file server's PID-file clean-up.
        EXPECT_GE(took, std::chrono::milliseconds(1500));

        std::vector<std::string> messages;
        for (auto& r : capture.records())
            messages.push_back(r.message);
        const std::vector<std::string> expected = {
            "[Services] ========== 停止所有服务 ==========",
            "[Services] 1/4 停止 Agent 服务 (drovik)...",
            "[Drovik] 正在停止 Agent Runner...",
            "[Drovik] Agent Runner 未运行",
            "[Services]   - Agent 服务已停止",
            "[Services] 2/4 停止文件服务 (mirel-file-server)...",
            "[FileServer] ========== 停止文件服务 ==========",
            "[FileServer] 清理残留 PID 进程（如存在）...",
            "[FileServer] 文件服务已完全停止",
            "[Services]   - 文件服务已停止",
            "[Services] 3/4 停止代理服务 (mirel-lanproxy)...",
            "Stopping mirel-lanproxy...",
            "mirel-lanproxy is not running",
            "[Services]   - 代理服务已停止",
            "[Services] 4/4 停止 MCP Proxy 服务...",
            "[McpProxy] 正在停止 MCP Proxy...",
            "[McpProxy] MCP Proxy is not running",
            "[Services]   - MCP Proxy 已停止",
            "[Services] ========== 所有服务停止完成 ==========",
        };
        EXPECT_EQ(messages, expected);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], all_stopped());
    EXPECT_EQ(events[1], all_stopped());
}

TEST_F(ServiceCommands, StopAllStopsTheKeptRunnerAndEmptiesBothPlaces) {
    auto state = ServiceManagerState::with_startup_defaults(rt_, agent_runner::RunnerContext::create());
    proc_test::TempDir projects;
    mirel_agent_core::DrovikAgentRunnerConfig config;
    config.projects_dir = projects.path();
    auto runner = std::make_shared<mirel_agent_core::DrovikAgentRunner>(rt_, state->runner_context, config);
    ASSERT_TRUE(base::test::run_on(rt_, runner->start()));
    base::test::run_on(rt_, [](ServiceManagerState& s, std::shared_ptr<mirel_agent_core::DrovikAgentRunner> r)
                                -> boost::asio::awaitable<void> {
        *co_await s.runner.lock() = r;
        auto manager = co_await s.manager.lock();
        *co_await manager->drovik_runner()->lock() = r;
    }(*state, runner));
    auto before = base::test::run_on(rt_, services_status_all(*state));
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)[2]["state"], "Running");

    std::vector<json> events;
    ctx_.listen(std::string(kServiceStatusChangeEvent),
                [&](std::string_view, const json& payload) { events.push_back(payload); });
    auto answer = base::test::run_on(rt_, services_stop_all(ctx_, *state));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(runner->serving());
    EXPECT_EQ(events, std::vector<json>{all_stopped()});
    EXPECT_FALSE(base::test::run_on(rt_, [](ServiceManagerState& s) -> boost::asio::awaitable<bool> {
        co_return static_cast<bool>(*co_await s.runner.lock());
    }(*state)));
    EXPECT_EQ(runner.use_count(), 1);  // neither place holds it any more
}

}  // namespace
}  // namespace zudad
