// The agent runner as a service: its configuration from the store, drovik_start / stop /
// restart with the real in-process runner, and the health report.
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/loopback_listener.hpp"
#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/src/service/agent_runner_service.hpp"
#include "zudad-ozizu-zavavu/services/runner_commands.hpp"
#include "zudad-ozizu-zavavu/services/service_commands.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using proc_test::free_loopback_port;
using HeldPort = proc_test::LoopbackListener;

class RunnerService : public ::testing::Test {
  protected:
    // The store is shared with ctx_, so a value set through store_ is what the next configuration
    // or start reads.
    void SetUp() override { store_ = *ctx_.settings_store(); }

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return base::test::run_on(rt_, std::move(aw), 60s);
    }
    // Asks for the status of all services anew on each call. The runner is the third entry, so a
    // change in the order of services breaks every index used in these tests.
    nlohmann::json status() { return *run(services_status_all(*state_)); }
    std::string runner_state() { return status()[2]["state"].get<std::string>(); }

    proc_test::TempDir dir_;
    base::Runtime rt_{2};
    base::EnvTable env_;
    // The context is built from rt_, dir_ and env_, so these must be declared before it. The same
    // holds for rt_ and state_.
    AppContext ctx_{rt_, AppDirs::under(dir_.path()), env_};
    std::shared_ptr<SettingsStore> store_;
    std::shared_ptr<ServiceManagerState> state_ = ServiceManagerState::with_startup_defaults(rt_, agent_runner::RunnerContext::create());
};

TEST_F(RunnerService, ConfigurationNeedsThePortAndDefaultsTheWorkspace) {
    // Nothing is stored yet, and the port has no fallback: the configuration fails instead of
    // using the default that the runner library has.
    auto missing = build_agent_runner_config(ctx_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "配置缺失: setup.agent_port (Agent 服务端口)");
    // The start builds the same configuration first and hands its error on unchanged.
    EXPECT_EQ(run(drovik_start(ctx_, *state_)).error().message,
              "配置缺失: setup.agent_port (Agent 服务端口)");

    store_->set("setup.agent_port", "60001");
    EXPECT_FALSE(build_agent_runner_config(ctx_)) << "a port stored as text is refused";

    store_->set("setup.agent_port", 61234);
    auto config = build_agent_runner_config(ctx_);
    ASSERT_TRUE(config) << config.error().message;
    // With no setup.workspace_dir stored, the projects directory falls back to a fixed place under
    // the application's data directory.
    fs::path projects = dir_.path() / "data" / "workspace" / "computer-project-workspace";
    EXPECT_EQ(config->projects_dir, projects);
    // Building the configuration is not a pure read: the projects directory must exist on disk
    // afterwards.
    EXPECT_TRUE(fs::is_directory(projects));
    EXPECT_EQ(config->backend_port, 61234);
    EXPECT_EQ(config->app_data_dir, dir_.path() / "data");

    // Pins all library defaults in one text, with None for options that are not set. These are
    // separate from the application's configuration: the default backend_port is 60001, while the
    // stored port above gave 61234.
    EXPECT_EQ(mirel_agent_core::runner_config_debug(mirel_agent_core::default_agent_runner_config()),
              "DrovikAgentRunnerConfig { projects_dir: \"./projects\", app_data_dir: None, "
              "api_key: None, api_base_url: \"https://api.anthropic.com\", default_model: "
              "\"claude-sonnet-4-20250514\", proxy_port: 60002, backend_port: 60001, "
              "mcp_server_port: 60004, mcp_proxy_log_dir: None }");
}

TEST_F(RunnerService, StartStopAndRestartWithTheRealRunner) {
    // The port is picked at run time so that parallel test runs do not collide. It is stored as a
    // number, because text is refused.
    std::uint16_t port = free_loopback_port();
    store_->set("setup.agent_port", port);
    store_->set("setup.workspace_dir", (dir_.path() / "ws").string());
    base::log::ScopedCapture logs;

    auto started = run(drovik_start(ctx_, *state_));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(runner_state(), "Running");
    auto health = run(service_health(ctx_, *state_));
    // Comparing the dumped text also checks the order of the keys. pid is null even while running,
    // because the runner lives in this process and has no child of its own.
    EXPECT_EQ(health[2].dump(), nlohmann::ordered_json({{"service_type", "Drovik"},
                                                        {"state", "Running"},
                                                        {"pid", nullptr},
                                                        {"port", port},
                                                        {"port_reachable", true}})
                                    .dump());
    EXPECT_TRUE(health[1]["port"].is_null()) << "the LAN proxy has no port";

    // A second start stops the first runner twice over: itself and through the manager.
    logs.clear();
    // The log was emptied just before, so both stop messages must come from this start. It uses
    // the same port again, which works only once the first runner has released it.
    ASSERT_TRUE(run(drovik_start(ctx_, *state_)));
    EXPECT_TRUE(logs.mentions("[Drovik] 停止旧的 DrovikAgentRunner..."));
    EXPECT_TRUE(logs.mentions("[Drovik] 停止旧的 Agent Runner..."));
    EXPECT_EQ(runner_state(), "Running");

    // A restart from the running state must end in Running again on that same port, so it too has
    // to finish the stop before it binds.
    ASSERT_TRUE(run(drovik_restart(ctx_, *state_)));
    EXPECT_TRUE(logs.mentions("[Drovik] Agent Runner 重启完成"));
    EXPECT_EQ(runner_state(), "Running");

    ASSERT_TRUE(run(drovik_stop(*state_)));
    EXPECT_EQ(runner_state(), "Stopped");
    EXPECT_TRUE(run(drovik_stop(*state_))) << "stopping nothing succeeds";
}

TEST_F(RunnerService, AHeldPortFailsTheStartAndIsReportedReachable) {
    // Keeps listening until the end of the test, so the runner cannot bind this port and the
    // health check still finds something that accepts connections.
    HeldPort held;
    store_->set("setup.agent_port", held.port());
    auto started = run(drovik_start(ctx_, *state_));
    ASSERT_FALSE(started);
    // Two prefixes are nested here: the command's own and that of the HTTP server. Only these are
    // compared, as the rest is the text of the underlying error.
    EXPECT_TRUE(started.error().message.starts_with("启动 Agent Runner 失败: 启动 HTTP 服务器失败: "))
        << started.error().message;
    // A failed start must not leave a half-started runner behind in the manager's state.
    EXPECT_EQ(runner_state(), "Stopped");
    auto health = run(service_health(ctx_, *state_));
    // Reachable means only that something answers on the stored port. Here it is the test's
    // listener, so the value is true although the runner is stopped.
    EXPECT_EQ(health[2]["port_reachable"], true);
    EXPECT_EQ(health[0]["port"], nullptr) << "no file server port stored";
    // With no port there is nothing to connect to, and the answer is a plain false, not null.
    EXPECT_EQ(health[0]["port_reachable"], false);
}

}  // namespace
}  // namespace zudad
