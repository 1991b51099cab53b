#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/log/log.hpp"
#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/console_capture.hpp"
#include "base/tests/loopback_listener.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/secret_cuts.hpp"
#include "base/tests/test_support.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/tests/service_manager_fixture.hpp"
#include "mirel-agent-core/tests/standin/standin_support.hpp"

namespace mirel_agent_core::test {
namespace {

// Gives each sidecar a different way to survive a careless stop: the LAN proxy has a grandchild,
// the MCP proxy ignores SIGTERM and the file server leaves a daemon behind. Drovik's slot stays
// empty, so its step has to report that nothing runs and let the others go on.
TEST_F(ServiceManagerTest, StopAllEndsEveryGroupAndTheDaemon) {
    auto lanproxy = start_into(manager_.lanproxy_process(), "mirel-lanproxy", {{"grandchild", true}});
    auto mcp = start_into(manager_.mcp_proxy_process(), "mcp-proxy", {{"ignore_sigterm", true}});
    auto files = start_into(manager_.file_server_process(), "mirel-file-server",
                            {{"daemonize", true}, {"pid_file", pid_file_.string()}});
    const auto daemon = files["daemon_pid"].get<pid_t>();
    // Without this, the later check that the stop removed the PID file would also pass if the file
    // had never been written.
    ASSERT_TRUE(fs::exists(pid_file_));

    // The file server is listed as running without a pid, even though its start command sits in
    // the slot just as the two proxies do.
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all())),
              (std::vector<std::string>{"MirelFileServer Running", "MirelLanproxy Running pid",
                                        "Drovik Stopped", "McpProxy Running pid"}));

    // Two captures of the same log: the Trace one also takes the detail lines looked up singly
    // below, the Info one holds the shorter sequence that is compared whole.
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServicesLog));
    base::log::ScopedCapture info(base::log::LevelFilter::Info, std::string(kServicesLog));
    const auto started = std::chrono::steady_clock::now();
    auto stopped = base::test::run_on(rt_, manager_.stop_all(), 120s);
    EXPECT_TRUE(stopped);
    // The pauses of the file server step; no wait ran into its limit (the kills are immediate).
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1500ms);
    // An exact comparison, so the order agent, file server, LAN proxy, MCP proxy is part of the
    // contract and one extra Info line fails the test. "None" is the exit code of a child that a
    // signal ended.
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

    // Asks for the process group, not just the child's pid, so that a member outliving its leader
    // is noticed too.
    for (auto& rec : {lanproxy, mcp, files})
        EXPECT_TRUE(proc_test::group_gone(rec["pgid"].get<pid_t>()));
    // The daemon may have been handed to this process when its parent ended. It then stays in the
    // process table as a zombie until waitpid reaps it, and the wait would time out; if it is not
    // our child, waitpid merely fails.
    EXPECT_TRUE(proc_test::eventually([&] {
        ::waitpid(daemon, nullptr, WNOHANG);
        return !proc_test::proc_info(daemon);
    }, 20s));
    EXPECT_FALSE(fs::exists(pid_file_));

    auto lines = standin::messages(capture);
    // Matches whole messages, not parts of them.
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

// What a LAN proxy stand-in that prints its arguments left on the console (the process's own
// standard output and error, where the logger's console lines go too), in the log file and in a
// capture, started with a server address holding a password and with a key.
struct LanproxyOutputs {
    // Whether start_lanproxy returned a value rather than an error.
    bool started = false;
    bool forwarded = false;  // both of its lines reached the log
    std::string console, file, capture;
};

// Goes through start_lanproxy instead of start_into, which would bypass the manager's handling of
// the child's output. Both secrets are members so that the configuration and the searches use the
// same text.
class LanproxyOutputTest : public ServiceManagerTest {
  protected:
    const std::string password = "lanPw-7Qz4Xk9Lm2";
    const std::string key = "lanKey-Vb8Rt5Hs3Jd6";

    // Gathers all outputs of one run. The order matters: capture and logging are ready before the
    // start, both streams are awaited before the stop, and the log files are read after logging
    // has shut down. The outcome of the wait is returned, not asserted, so each test decides how
    // much depends on it.
    LanproxyOutputs run_echoing_lanproxy() {
        auto lanproxy = standin::install(dir_.path() / "binaries", "mirel-lanproxy");
        lanproxy.control({{"echo_args", true}});
        LanproxyConfig config;
        config.bin_path = lanproxy.exe.string();
        config.server_host = "bob:" + password + "@tunnel.test";
        config.client_key = key;
        base::log::LogOptions options;
        options.log_dir = dir_.path() / "logs";
        options.color = false;
        options.filter = base::log::Filter::parse("info").value();
        base::log::ScopedCapture capture(base::log::LevelFilter::Info);
        LanproxyOutputs out;
        EXPECT_TRUE(base::log::init_logging(options));
        {
            base::test::ConsoleCapture console(dir_.path() / "console.txt");
            out.started = base::test::run_on(rt_, manager_.start_lanproxy(config), 60s).has_value();
            // The output arrives some time after the start returns, and its two streams are
            // independent, so both must have been seen. Stopping earlier could leave nothing to
            // examine.
            out.forwarded = proc_test::eventually(
                [&] {
                    return capture.mentions("[Lanproxy stdout] started with -s ") &&
                           capture.mentions("[Lanproxy stderr] started with -s ");
                },
                60s);
            base::test::run_on(rt_, manager_.stop_lanproxy(), 60s);
            out.console = console.text();
        }
        EXPECT_TRUE(base::log::shutdown_logging());
        // Joins whatever files the directory holds, so the tests don't depend on a log file's
        // name.
        for (const auto& entry : fs::directory_iterator(options.log_dir))
            out.file += proc_test::read_file(entry.path());
        for (const auto& line : capture.lines())
            out.capture += line + "\n";
        return out;
    }
};

// The tunnel client's output goes into the log, line by line, never straight onto the
// application's console: every console line is one of the logger's.
TEST_F(LanproxyOutputTest, ItsOutputGoesThroughTheLogsDoor) {
    const auto out = run_echoing_lanproxy();
    EXPECT_TRUE(out.started);
    EXPECT_TRUE(out.forwarded);
    EXPECT_NE(out.file.find("[Lanproxy stderr] started with -s "), std::string::npos);
    // A line the child wrote straight to the console would begin with "started with -s " and lack
    // " mirel_agent_core::", so it would fail here; empty lines are let through.
    std::istringstream console(out.console);
    for (std::string line; std::getline(console, line);)
        EXPECT_TRUE(line.empty() || line.contains(" mirel_agent_core::")) << line;
}

// It gets its server's user information and its key on the command line and prints them: neither
// may show on the console, in the log file or in a capture.
TEST_F(LanproxyOutputTest, ThePasswordAndKeyItPrintsNeverShow) {
    const auto out = run_echoing_lanproxy();
    // Stops here if the lines never arrived: the searches below would then pass without having had
    // anything to find.
    ASSERT_TRUE(out.forwarded);
    for (const auto& [where, text] :
         {std::pair{"console", &out.console}, std::pair{"log file", &out.file},
          std::pair{"capture", &out.capture}}) {
        EXPECT_FALSE(base::test::shows_part_of(*text, password)) << where << ":\n" << *text;
        // The logs show the key's masked form, its first characters: the whole key never.
        EXPECT_EQ(text->find(key), std::string::npos) << where << ":\n" << *text;
    }
}

// With exit_code 0 the start command ends by itself while its daemon lives on, so a status judged
// by the held child alone would wrongly say stopped.
TEST_F(ServiceManagerTest, FileServerWhoseStartEndedRunsWhileItsDaemonDoes) {
    auto files = start_into(manager_.file_server_process(), "mirel-file-server",
                            {{"daemonize", true}, {"pid_file", pid_file_.string()}, {"exit_code", 0}});
    const auto daemon = files["daemon_pid"].get<pid_t>();
    const auto start = files["pid"].get<pid_t>();
    // State Z means exited but not yet reaped. Asking for the status sooner could find the start
    // command still alive and prove nothing about the daemon.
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
    // Code 0 counts as a graceful stop, while 3 is logged as "Some(3)". Each round puts a fresh
    // child into the same slot.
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

        // Opened after the start and the status call, so even at Trace it holds just the two lines
        // of the stop.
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
    // Shared between the test and the manager's slot, which lets the test stop the runner without
    // the manager taking part.
    auto runner = std::make_shared<DrovikAgentRunner>(rt_, manager_.runner_context(), config);
    ASSERT_TRUE(base::test::run_on(rt_, runner->start()));
    // Slot and runner are parameters, not captures: a coroutine keeps its own copies of
    // parameters, while captures would live in the temporary lambda. The fixture's put() takes
    // sidecar children only.
    base::test::run_on(rt_, [](RunnerSlot slot, std::shared_ptr<DrovikAgentRunner> r)
                                -> boost::asio::awaitable<void> {
        auto held = co_await slot->lock();
        *held = std::move(r);
    }(manager_.drovik_runner(), runner));
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[2], "Drovik Running");
    // Stopped but still held (what a failed restart leaves behind).
    base::test::run_on(rt_, runner->stop());
    // The slot is still filled, so the status has to come from the runner's own state.
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[2], "Drovik Stopped");
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServicesLog));
    // A held runner that has already stopped is reported as stopped; "未运行" is the line for an
    // empty slot, as in the stop of all services above.
    EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_agent_runner()));
    EXPECT_EQ(standin::messages(capture), (std::vector<std::string>{"[Drovik] 正在停止 Agent Runner...",
                                                           "[Drovik] Agent Runner 已停止"}));
}

// A port that answers doesn't prove that the proxy is the one answering. The port is taken by
// someone else first before the start, then in the middle of it.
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
    // Spawned with a future because the test has to act while the start is still waiting for the
    // proxy.
    auto start = boost::asio::co_spawn(rt_.make_strand(),
                                       manager_.start_mcp_proxy(mcp_config(proxy, port)),
                                       boost::asio::use_future);
    auto rec = proxy.wait_record();
    ASSERT_TRUE(rec);
    const auto pid = (*rec)["pid"].get<pid_t>();
    // Accepts a vanished process as well as a zombie, since the start under way may reap its child
    // at any moment.
    ASSERT_TRUE(proc_test::eventually([&] {
        auto info = proc_test::proc_info(pid);
        return !info || info->state == 'Z';
    }, 30s));
    // Listens only once the proxy is dead. From now on the port accepts connections, and a start
    // that looked at the port alone would report success.
    proc_test::LoopbackListener taker(16, port);
    ASSERT_EQ(taker.port(), port);
    // Bounds the wait, so that a start that hangs fails the test instead of blocking it in get().
    ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
    auto started = start.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件");
    EXPECT_EQ(states(base::test::run_on(rt_, manager_.status_all()))[3], "McpProxy Stopped");
}

}  // namespace
}  // namespace mirel_agent_core::test
