#include <algorithm>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/loopback_listener.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/test_support.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/tests/standin/standin_support.hpp"
#include "mirel-agent-core/tests/test_sandbox.hpp"

namespace mirel_agent_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> states(const std::vector<ServiceInfo>& list) {
    std::vector<std::string> out;
    for (auto& i : list)
        out.push_back(to_debug_string(i.service_type) + " " + to_debug_string(i.state) +
                      (i.pid ? " pid" : ""));
    return out;
}

class ServiceManagerTest : public proc_test::ProcessTest {
  protected:
    void SetUp() override {
        proc_test::ProcessTest::SetUp();
        set_file_server_pid_file_path(pid_file_);
    }
    void TearDown() override {
        set_file_server_pid_file_path({});
        proc_test::ProcessTest::TearDown();
    }

    // Starts the stand-in as the sidecar `name` and puts it into `slot`; returns its record.
    json start_into(const ChildSlot& slot, const std::string& name, const json& behaviour) {
        auto side = standin::install(dir_.path() / "binaries", name);
        side.control(behaviour);
        fs::remove(side.record_path());
        base::ProcessSpec process_spec;
        process_spec.program = side.exe.string();
        process_spec.env = base_env();
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        EXPECT_TRUE(child);
        base::test::run_on(rt_, put(slot, std::move(*child)));
        auto rec = side.wait_record();
        EXPECT_TRUE(rec);
        return rec.value_or(json::object());
    }

    static boost::asio::awaitable<void> put(ChildSlot slot, SidecarChild child) {
        auto held = co_await slot->lock();
        *held = std::move(child);
    }


    // An MCP proxy configuration for the stand-in `proxy` on `port`.
    static McpProxyConfig mcp_config(const standin::Sidecar& proxy, std::uint16_t port) {
        McpProxyConfig config;
        config.bin_path = proxy.exe.string();
        config.port = port;
        config.host = "127.0.0.1";
        config.config_json = "{}";
        return config;
    }

    proc_test::TempDir dir_;
    fs::path pid_file_ = dir_.path() / "server.pid";
    base::Runtime rt_{2};
    ServiceManager manager_{rt_, agent_runner::RunnerContext::create(),
                            FileServerConfig::startup_default(), std::nullopt,
                            McpProxyConfig::startup_default()};
};

TEST_F(ServiceManagerTest, StopAllEndsEveryGroupAndTheDaemon) {
    auto lanproxy = start_into(manager_.lanproxy_process(), "mirel-lanproxy", {{"grandchild", true}});
    auto mcp = start_into(manager_.mcp_proxy_process(), "mcp-proxy", {{"ignore_sigterm", true}});
    auto files = start_into(manager_.file_server_process(), "mirel-file-server",
                            {{"daemonize", true}, {"pid_file", pid_file_.string()}});
    const auto daemon = files["daemon_pid"].get<pid_t>();
    ASSERT_TRUE(fs::exists(pid_file_));

    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all())),
              (std::vector<std::string>{"MirelFileServer Running", "MirelLanproxy Running pid",
                                        "Drovik Stopped", "McpProxy Running pid"}));

    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServicesLog));
    base::log::ScopedCapture info(base::log::LevelFilter::Info, std::string(kServicesLog));
    const auto started = std::chrono::steady_clock::now();
    auto stopped = base::test::run_on(rt_, manager_.stop_all(), 120s);
    EXPECT_TRUE(stopped);
    // The pauses of the file server step; no wait ran into its limit (the kills are immediate).
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1500ms);
    EXPECT_EQ(standin::messages(info),
              (std::vector<std::string>{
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
                  "mirel-lanproxy stopped with exit code: None",
                  "[Services]   - 代理服务已停止",
                  "[Services] 4/4 停止 MCP Proxy 服务...",
                  "[McpProxy] 正在停止 MCP Proxy...",
                  "[McpProxy] MCP Proxy stopped with exit code: None",
                  "[Services]   - MCP Proxy 已停止",
                  "[Services] ========== 所有服务停止完成 ==========",
              }));

    for (auto& rec : {lanproxy, mcp, files})
        EXPECT_TRUE(proc_test::group_gone(rec["pgid"].get<pid_t>()));
    EXPECT_TRUE(proc_test::eventually([&] {
        ::waitpid(daemon, nullptr, WNOHANG);
        return !proc_test::proc_info(daemon);
    }, 20s));
    EXPECT_FALSE(fs::exists(pid_file_));

    auto lines = standin::messages(capture);
    auto has = [&](std::string_view text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("[FileServer] Start process exited with status: None"));
    EXPECT_TRUE(has("mirel-lanproxy stopped with exit code: None"));
    EXPECT_TRUE(has("[McpProxy] MCP Proxy stopped with exit code: None"));
    EXPECT_TRUE(has("[FileServer] 文件服务已完全停止"));
    EXPECT_TRUE(has("[Services]   - 文件服务已停止"));
    EXPECT_EQ(lines.back(), "[Services] ========== 所有服务停止完成 ==========");

    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all())),
              (std::vector<std::string>{"MirelFileServer Stopped", "MirelLanproxy Stopped",
                                        "Drovik Stopped", "McpProxy Stopped"}));
}

TEST_F(ServiceManagerTest, FileServerWhoseStartEndedRunsWhileItsDaemonDoes) {
    auto files = start_into(manager_.file_server_process(), "mirel-file-server",
                            {{"daemonize", true}, {"pid_file", pid_file_.string()}, {"exit_code", 0}});
    const auto daemon = files["daemon_pid"].get<pid_t>();
    const auto start = files["pid"].get<pid_t>();
    ASSERT_TRUE(proc_test::eventually([&] {
        auto info = proc_test::proc_info(start);
        return info && info->state == 'Z';
    }, 20s));
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[0], "MirelFileServer Running");
    EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_file_server()));
    EXPECT_TRUE(proc_test::eventually([&] {
        ::waitpid(daemon, nullptr, WNOHANG);
        return !proc_test::proc_info(daemon);
    }, 20s));
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[0], "MirelFileServer Stopped");
}

TEST_F(ServiceManagerTest, ExitedChildrenAreStoppedAndTheirCodesLogged) {
    struct Case {
        int code;
        const char* record;
    };
    for (auto c : {Case{0, "mirel-lanproxy stopped gracefully"},
                   Case{3, "mirel-lanproxy stopped with exit code: Some(3)"}}) {
        SCOPED_TRACE(c.code);
        auto rec = start_into(manager_.lanproxy_process(), "mirel-lanproxy", {{"exit_code", c.code}});
        const auto pid = rec["pid"].get<pid_t>();
        // Exited (a zombie until the stop reaps it): no longer reported as running.
        ASSERT_TRUE(proc_test::eventually([&] {
            auto info = proc_test::proc_info(pid);
            return info && info->state == 'Z';
        }, 20s));
        EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[1], "MirelLanproxy Stopped");

        base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServicesLog));
        EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_lanproxy()));
        EXPECT_EQ(standin::messages(capture),
                  (std::vector<std::string>{"Stopping mirel-lanproxy...", c.record}));
    }
}

TEST_F(ServiceManagerTest, StoppedRunnerIsNotReportedRunning) {
    proc_test::TempDir projects;
    DrovikAgentRunnerConfig config;
    config.projects_dir = projects.path();
    config.backend_port = 0;
    auto runner = std::make_shared<DrovikAgentRunner>(rt_, manager_.runner_context(), config);
    ASSERT_TRUE(base::test::run_on(rt_, runner->start()));
    base::test::run_on(rt_, [](RunnerSlot slot, std::shared_ptr<DrovikAgentRunner> r)
                                -> boost::asio::awaitable<void> {
        auto held = co_await slot->lock();
        *held = std::move(r);
    }(manager_.drovik_runner(), runner));
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[2], "Drovik Running");
    // Stopped but still held (what a failed restart leaves behind).
    base::test::run_on(rt_, runner->stop());
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[2], "Drovik Stopped");
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServicesLog));
    EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_agent_runner()));
    EXPECT_EQ(standin::messages(capture), (std::vector<std::string>{"[Drovik] 正在停止 Agent Runner...",
                                                           "[Drovik] Agent Runner 已停止"}));
}

TEST_F(ServiceManagerTest, ChromeCleanupTakesOnlyTheDevToolsProfileBrowsers) {
    // Inside the test's sandbox: what a DevTools MCP server of this test would have started.
    const auto profile =
        (test_sandbox::dir() / ".cache" / "chrome-devtools-mcp" / "chrome-profile").string();
    // The same profile of another home (this user's browser of another tool): left alone here.
    const auto elsewhere =
        (dir_.path() / ".cache" / "chrome-devtools-mcp" / "chrome-profile").string();
    auto chrome = standin::install(dir_.path() / "chrome-bin", "chrome");
    auto spawn = [&](std::vector<std::string> args) {
        base::ProcessSpec process_spec;
        process_spec.program = chrome.exe.string();
        process_spec.args = std::move(args);
        process_spec.env = base_env();
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        EXPECT_TRUE(child);
        return std::move(*child);
    };
    auto browser = spawn({"--user-data-dir=" + profile, "--headless"});
    // Mentions the profile, but not as its browser profile: left alone.
    auto bystander = spawn({"--log=" + profile});
    auto outsider = spawn({"--user-data-dir=" + elsewhere, "--headless"});
    ASSERT_TRUE(chrome.wait_record(3));
    const auto browser_pid = static_cast<pid_t>(*browser.pid());

    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServicesLog));
    base::test::run_on(rt_, kill_leftover_chrome_processes(rt_));
    EXPECT_EQ(standin::messages(capture),
              (std::vector<std::string>{"[McpProxy] 检测到 1 个残留的 Chrome DevTools 进程，正在终止",
                                        "[McpProxy] 终止残留 Chrome 进程 PID: " + std::to_string(browser_pid)}));
    auto status = base::test::run_on(rt_, browser.wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    for (auto* left : {&bystander, &outsider}) {
        EXPECT_TRUE(left->pid() && !left->has_exited());
        (void)left->kill();
        (void)base::test::run_on(rt_, left->wait());
    }
}

TEST_F(ServiceManagerTest, AnMcpProxyStartIsNotFooledByAnotherProgramOnItsPort) {
    auto proxy = standin::install(dir_.path() / "binaries", "mcp-proxy");
    // Dies after the first look at it, without ever listening.
    proxy.control({{"exit_code", 1}, {"exit_after_ms", 700}});

    // Another program already holds the port: refused before anything starts.
    {
        proc_test::LoopbackListener held;
        auto refused = base::test::run_on(rt_, manager_.start_mcp_proxy(mcp_config(proxy, held.port())), 60s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  fmt::format("Failed to start mcp-proxy: 端口 {} 已被其他程序占用", held.port()));
        EXPECT_TRUE(proxy.records().empty());
    }

    // Another program takes the port once the proxy has died: the proxy is still not started.
    const auto port = proc_test::free_loopback_port();
    auto start = boost::asio::co_spawn(rt_.make_strand(),
                                       manager_.start_mcp_proxy(mcp_config(proxy, port)),
                                       boost::asio::use_future);
    auto rec = proxy.wait_record();
    ASSERT_TRUE(rec);
    const auto pid = (*rec)["pid"].get<pid_t>();
    ASSERT_TRUE(proc_test::eventually([&] {
        auto info = proc_test::proc_info(pid);
        return !info || info->state == 'Z';
    }, 30s));
    proc_test::LoopbackListener taker(16, port);
    ASSERT_EQ(taker.port(), port);
    ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
    auto started = start.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件");
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[3], "McpProxy Stopped");
}

TEST_F(ServiceManagerTest, DevToolsServerLeftoversAreCountedAndNamed) {
    // Two DevTools MCP servers of an earlier run, found as the start finds that program.
    auto devtools = standin::install(dir_.path() / "devtools", "chrome-devtools-mcp");
    base::test::ScopedEnv env;
    env.set("MIREL_APP_RUNTIME_PATH", (dir_.path() / "devtools").string());
    std::vector<SidecarChild> leftovers;
    for (int i = 0; i < 2; ++i) {
        base::ProcessSpec process_spec;
        process_spec.program = devtools.exe.string();
        process_spec.env = base_env();
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        ASSERT_TRUE(child);
        leftovers.push_back(std::move(*child));
    }
    ASSERT_TRUE(devtools.wait_record(2));
    auto proxy = standin::install(dir_.path() / "binaries", "mcp-proxy");
    const auto port = proc_test::free_loopback_port();
    proxy.control({{"listen_port", port}});

    base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServicesLog));
    auto started = base::test::run_on(rt_, manager_.start_mcp_proxy(mcp_config(proxy, port)), 60s);
    ASSERT_TRUE(started) << started.error().message;
    std::vector<std::string> lines;
    for (const auto& m : standin::messages(capture))
        if (m.find("chrome-devtools-mcp") != std::string::npos)
            lines.push_back(m);
    std::vector<std::string> expected{"[McpProxy] 检测到 2 个残留的 chrome-devtools-mcp 进程，正在终止"};
    std::vector<std::uint32_t> pids{*leftovers[0].pid(), *leftovers[1].pid()};
    std::sort(pids.begin(), pids.end());
    for (auto pid : pids)
        expected.push_back(fmt::format("[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", pid));
    EXPECT_EQ(lines, expected);
    for (auto& left : leftovers) {
        auto status = base::test::run_on(rt_, left.wait());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
    }
    EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_mcp_proxy()));
}

}  // namespace
}  // namespace mirel_agent_core
