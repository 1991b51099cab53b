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
        std::error_code ec;
        fs::remove_all(in_sandbox_, ec);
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

    // A proxy stand-in of ours started for the installation `app` with the one server
    // "chrome-devtools" (`server`), then stopped: its record tells what a proxy is given. The
    // configuration serves the test's later starts.
    std::pair<McpProxyConfig, json> proxy_given(const json& server, const fs::path& app) {
        auto proxy = standin::install(dir_.path() / "binaries", "mcp-proxy");
        const auto port = proc_test::free_loopback_port();
        proxy.control({{"listen_port", port}});
        auto config = mcp_config(proxy, port);
        config.config_json = json{{"mcpServers", {{"chrome-devtools", server}}}}.dump();
        config.packages_dir = app.string();
        EXPECT_TRUE(base::test::run_on(rt_, manager_.start_mcp_proxy(config), 60s));
        auto rec = proxy.wait_record();
        EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_mcp_proxy(), 60s));
        return {std::move(config), rec.value_or(json::object())};
    }

    proc_test::TempDir dir_;
    // This test's own directory inside the sandbox (made by the test that uses it).
    const fs::path in_sandbox_ = test_sandbox::dir() / dir_.path().filename();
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

// What a LAN proxy stand-in that prints its arguments left on the console (the process's own
// standard output and error, where the logger's console lines go too), in the log file and in a
// capture, started with a server address holding a password and with a key.
struct LanproxyOutputs {
    bool started = false;
    bool forwarded = false;  // both of its lines reached the log
    std::string console, file, capture;
};

class LanproxyOutputTest : public ServiceManagerTest {
  protected:
    const std::string password = "lanPw-7Qz4Xk9Lm2";
    const std::string key = "lanKey-Vb8Rt5Hs3Jd6";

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
    std::istringstream console(out.console);
    for (std::string line; std::getline(console, line);)
        EXPECT_TRUE(line.empty() || line.contains(" mirel_agent_core::")) << line;
}

// It gets its server's user information and its key on the command line and prints them: neither
// may show on the console, in the log file or in a capture.
TEST_F(LanproxyOutputTest, ThePasswordAndKeyItPrintsNeverShow) {
    const auto out = run_echoing_lanproxy();
    ASSERT_TRUE(out.forwarded);
    for (const auto& [where, text] :
         {std::pair{"console", &out.console}, std::pair{"log file", &out.file},
          std::pair{"capture", &out.capture}}) {
        EXPECT_FALSE(base::test::shows_part_of(*text, password)) << where << ":\n" << *text;
        // The logs show the key's masked form, its first characters: the whole key never.
        EXPECT_EQ(text->find(key), std::string::npos) << where << ":\n" << *text;
    }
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

TEST_F(ServiceManagerTest, ChromeCleanupTakesOnlyTheDevToolsProfileBrowsersOfTheFamily) {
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
    const auto family = ProcessFamily::below({::getpid()});
    // Not below this process when the family was taken (this user's own DevTools browser).
    auto stranger = spawn({"--user-data-dir=" + profile, "--headless"});
    ASSERT_TRUE(chrome.wait_record(4));
    const auto browser_pid = static_cast<pid_t>(*browser.pid());

    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServicesLog));
    base::test::run_on(rt_, kill_leftover_chrome_processes(rt_, family));
    EXPECT_EQ(standin::messages(capture),
              (std::vector<std::string>{"[McpProxy] 检测到 1 个残留的 Chrome DevTools 进程，正在终止",
                                        "[McpProxy] 终止残留 Chrome 进程 PID: " + std::to_string(browser_pid)}));
    auto status = base::test::run_on(rt_, browser.wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    for (auto* left : {&bystander, &outsider, &stranger}) {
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

// Leftovers are found first and ended a moment later. One that ends in between leaves its id to
// the next process, which the kill must not reach, whichever clean-up found it. Run in a PID
// namespace of its own, where the id of a new process can be chosen.
TEST_F(ServiceManagerTest, AnIdTakenBetweenTheLookAndTheKillIsLeftAlone) {
    if (!proc_test::in_own_pid_namespace())
        return;
    const std::string mark = "MIREL_SIDECAR_OF=" + in_sandbox_.string();
    const auto profile = (test_sandbox::dir() / ".cache" / "chrome-devtools-mcp" / "chrome-profile").string();
    using End = std::function<void()>;
    struct Case {
        const char* what;
        std::string name;  // the leftover: the stand-in under this name
        std::vector<std::string> args;
        base::EnvMap env;
        // Looks for the leftover `exe` running as `pid`; the end of what it found.
        std::function<End(const fs::path& exe, pid_t pid)> find;
    };
    const std::vector<Case> cases{
        {"a sidecar's leftover", "mirel-lanproxy", {}, base_env(),
         [&](const fs::path& exe, pid_t pid) -> End {
             auto found = std::make_shared<std::vector<base::HeldProcess>>(base::test::run_on(
                 rt_, find_processes_matching(rt_, ProcessMatcher::sidecar("mirel-lanproxy", exe.string()))));
             EXPECT_EQ(base::pids_of(*found), std::vector<pid_t>{pid});
             return [this, found] {
                 base::test::run_on(rt_, end_sidecar_leftovers("Lanproxy", *found, "mirel-lanproxy"));
             };
         }},
        {"a DevTools browser", "chrome", {"--user-data-dir=" + profile, "--headless"},
         {{"PATH", "/usr/bin:/bin"}, {"MIREL_SIDECAR_OF", in_sandbox_.string()}},
         [&](const fs::path&, pid_t pid) -> End {
             auto found = std::make_shared<std::vector<base::HeldProcess>>(base::test::run_on(
                 rt_, find_leftover_chrome_processes(rt_, ProcessFamily{}, {mark})));
             EXPECT_EQ(base::pids_of(*found), std::vector<pid_t>{pid});
             return [this, found] {
                 base::test::run_on(rt_, end_leftovers("McpProxy", *found, "browsers", "browser {}", 0ms));
             };
         }},
        {"the file server of the PID file", "mirel-file-server", {}, base_env(),
         [&](const fs::path&, pid_t pid) -> End {
             std::ofstream(pid_file_) << json{{"pid", pid}}.dump();
             auto target = std::make_shared<PidFileTarget>(read_file_server_pid_file());
             EXPECT_TRUE(target->process && target->process->pid() == pid);
             return [this, target] { base::test::run_on(rt_, end_file_server(rt_, std::move(*target))); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto leftover = standin::install(dir_.path() / c.name, c.name);
        base::ProcessSpec process_spec;
        process_spec.program = leftover.exe.string();
        process_spec.args = c.args;
        process_spec.env = c.env;
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        ASSERT_TRUE(child);
        ASSERT_TRUE(leftover.wait_record());
        const auto pid = static_cast<pid_t>(*child->pid());
        const End end = c.find(leftover.exe, pid);

        (void)child->kill();
        (void)base::test::run_on(rt_, child->wait());
        auto newcomer = proc_test::spawn_with_pid(rt_.executor(), pid, sh("exec sleep 600"));
        ASSERT_TRUE(newcomer);
        ASSERT_EQ(newcomer->pid(), pid);
        end();
        // Ended by this signal, not by one the clean-up sent before.
        newcomer->signal(SIGTERM);
        auto status = base::test::run_on(rt_, newcomer->wait());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGTERM);
    }
}

// A DevTools MCP server stand-in laid out as npm installs the package: the script
// <modules>/chrome-devtools-mcp/build/src/index.js and the link <bin_dir>/chrome-devtools-mcp to
// it. Like the real server it opens its browser (`chrome`, detached, with its own environment)
// on the profile given as its first argument, then waits; `renames` makes it set its process
// title first, as the real one (1.13.0) does.
fs::path install_devtools(const fs::path& modules, const fs::path& bin_dir, const fs::path& chrome,
                          bool renames = false) {
    const auto script = modules / "chrome-devtools-mcp" / "build" / "src" / "index.js";
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "#!/usr/bin/env node\n"
                          << (renames ? "process.title = 'chrome-devtools-mcp';\n" : "")
                          << "require('child_process').spawn(" << json(chrome.string()).dump()
                          << ", ['--user-data-dir=' + process.argv[2], '--headless'],"
                          << " {detached: true, stdio: 'ignore'});\n"
                          << "setInterval(() => {}, 1 << 30);\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(bin_dir);
    const auto link = bin_dir / "chrome-devtools-mcp";
    fs::create_symlink(fs::relative(script, bin_dir), link);
    return link;
}

// Until the process is gone, reaping it when it came to us (the tests are subreapers).
bool gone(pid_t pid) {
    return proc_test::eventually([&] {
        ::waitpid(pid, nullptr, WNOHANG);
        return !proc_test::proc_info(pid);
    }, 20s);
}

// DevTools MCP servers inside the sandbox, so that only the ownership rules can spare the
// user's: a browser stand-in, the application's package directory (`app`, its server linked at
// `app_bin`) and the user's global npm installation (`user`, with its node in user/bin as nvm
// lays it out, to be run from PATH). Browsers still running at its end are killed: detached from
// their servers, nothing else ends them when a test fails half-way.
struct DevToolsLayout {
    DevToolsLayout(const fs::path& root, bool renames)
        : root(root),
          chrome(standin::install(root / "chrome-bin", "chrome")),
          app(root / "app-data"),
          app_bin(install_devtools(app / "node_modules", app / "node_modules" / ".bin", chrome.exe, renames)),
          user(root / "user") {
        install_devtools(user / "lib" / "node_modules", user / "bin", chrome.exe, renames);
        fs::create_symlink(base::which("node").value_or("/usr/bin/node"), user / "bin" / "node");
    }
    ~DevToolsLayout() {
        for (const auto& rec : chrome.records()) {
            const auto pid = rec["pid"].get<pid_t>();
            if (base::process_executable(pid) == chrome.exe && ::kill(pid, SIGKILL) == 0)
                gone(pid);
        }
    }

    // Where a server started for `home` opens its browser.
    std::string profile(const std::string& home) const {
        return (root / home / ".cache" / "chrome-devtools-mcp" / "chrome-profile").string();
    }
    // The browser last opened on the profile of `home`.
    pid_t browser_of(const std::string& home) const {
        pid_t found = 0;
        for (const auto& rec : chrome.records())
            for (const auto& arg : rec["argv"])
                if (arg.get<std::string>() == "--user-data-dir=" + profile(home))
                    found = rec["pid"].get<pid_t>();
        if (found == 0)
            ADD_FAILURE() << "no browser for " << home;
        return found;
    }
    // The user's server, run from PATH.
    base::EnvMap user_env() const { return {{"PATH", (user / "bin").string() + ":/usr/bin:/bin"}}; }

    fs::path root;
    standin::Sidecar chrome;
    fs::path app;
    fs::path app_bin;
    fs::path user;
};

TEST_F(ServiceManagerTest, DevToolsCleanUpsEndOnlyTheApplicationsOwnServersAndBrowsers) {
    // The application's own package directory, the user's global npm installation and an npx
    // cache that only the proxy uses.
    DevToolsLayout layout(in_sandbox_, false);
    const auto& chrome = layout.chrome;
    const auto& app = layout.app;
    const auto& user = layout.user;
    auto profile = [&](const std::string& home) { return layout.profile(home); };
    const auto node = base::which("node");
    ASSERT_TRUE(node);
    const fs::path npx = in_sandbox_ / "npx-cache";
    const auto npx_bin = install_devtools(npx / "node_modules", npx / "node_modules" / ".bin", chrome.exe);
    base::test::ScopedEnv env;
    env.set("PATH", (user / "bin").string() + ":" + base::process_env().get("PATH").value_or("/usr/bin:/bin"));
    const base::EnvMap app_env{{"PATH", node->parent_path().string() + ":/usr/bin:/bin"}};

    struct Server {
        const char* who;
        std::string program;
        std::vector<std::string> args;
        std::optional<fs::path> cwd;
        base::EnvMap env;
        bool ours;
    };
    const std::vector<Server> servers{
        {"the application's, through its .bin link", layout.app_bin.string(), {profile("app-1")},
         std::nullopt, app_env, true},
        {"the application's, node with a script relative to its directory", "node",
         {"node_modules/.bin/chrome-devtools-mcp", profile("app-2")}, app, app_env, true},
        {"the user's, run from PATH", "chrome-devtools-mcp", {profile("user")}, std::nullopt,
         layout.user_env(), false},
        {"another installation's, whose mark the reader's limit cuts right after our directory",
         "chrome-devtools-mcp", {profile("beta")}, std::nullopt,
         proc_test::env_cut_after("MIREL_SIDECAR_OF=" + fs::canonical(app).string(), "-beta",
                                  layout.user_env()),
         false},
    };
    std::vector<SidecarChild> running;
    for (const auto& s : servers) {
        base::ProcessSpec process_spec;
        process_spec.program = s.program;
        process_spec.args = s.args;
        process_spec.cwd = s.cwd;
        process_spec.env = s.env;
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        ASSERT_TRUE(child) << s.who;
        running.push_back(std::move(*child));
    }
    // Each server's browser by its profile.
    ASSERT_TRUE(chrome.wait_record(servers.size()));
    auto browser_of = [&](const std::string& home) { return layout.browser_of(home); };
    const std::vector<pid_t> browsers{browser_of("app-1"), browser_of("app-2"), browser_of("user"),
                                      browser_of("beta")};

    auto proxy = standin::install(dir_.path() / "binaries", "mcp-proxy");
    const auto port = proc_test::free_loopback_port();
    proxy.control({{"listen_port", port}, {"spawn", {npx_bin.string(), profile("proxy")}}});
    auto config = mcp_config(proxy, port);
    config.config_json = json{{"mcpServers", {{"chrome-devtools", {{"command", npx_bin.string()}}}}}}.dump();
    config.packages_dir = app.string();

    base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServicesLog));
    auto started = base::test::run_on(rt_, manager_.start_mcp_proxy(config), 60s);
    ASSERT_TRUE(started) << started.error().message;
    auto devtools_lines = [&] {
        std::vector<std::string> lines;
        for (const auto& m : standin::messages(capture))
            if (m.find("chrome-devtools-mcp 进程") != std::string::npos || m.find("Chrome") != std::string::npos)
                lines.push_back(m);
        return lines;
    };
    std::vector<pid_t> ours_servers{static_cast<pid_t>(*running[0].pid()),
                                    static_cast<pid_t>(*running[1].pid())};
    std::vector<pid_t> ours_browsers{browsers[0], browsers[1]};
    std::sort(ours_servers.begin(), ours_servers.end());
    std::sort(ours_browsers.begin(), ours_browsers.end());
    std::vector<std::string> expected{"[McpProxy] 检测到 2 个残留的 Chrome DevTools 进程，正在终止"};
    for (auto pid : ours_browsers)
        expected.push_back(fmt::format("[McpProxy] 终止残留 Chrome 进程 PID: {}", pid));
    expected.push_back("[McpProxy] 检测到 2 个残留的 chrome-devtools-mcp 进程，正在终止");
    for (auto pid : ours_servers)
        expected.push_back(fmt::format("[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", pid));
    EXPECT_EQ(devtools_lines(), expected);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(servers[i].who);
        if (servers[i].ours) {
            ASSERT_TRUE(proc_test::eventually([&] { return running[i].has_exited(); }, 20s));
            auto status = base::test::run_on(rt_, running[i].wait());
            ASSERT_TRUE(status);
            EXPECT_EQ(status->signal, SIGKILL);
            EXPECT_TRUE(gone(browsers[i]));
        } else {
            EXPECT_FALSE(running[i].has_exited());
            EXPECT_TRUE(proc_test::alive(browsers[i]));
        }
    }

    // The stop ends the browser that the proxy's own server opened, though the group's kill
    // leaves it without a parent, and nothing of the user's.
    auto rec = proxy.wait_record();
    ASSERT_TRUE(rec);
    ASSERT_TRUE(chrome.wait_record(servers.size() + 1));
    const pid_t proxy_browser = browser_of("proxy");
    base::log::ScopedCapture stop_capture(base::log::LevelFilter::Info, std::string(kServicesLog));
    EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_mcp_proxy(), 60s));
    std::vector<std::string> chrome_lines;
    for (const auto& m : standin::messages(stop_capture))
        if (m.find("Chrome") != std::string::npos)
            chrome_lines.push_back(m);
    EXPECT_EQ(chrome_lines,
              (std::vector<std::string>{"[McpProxy] 检测到 1 个残留的 Chrome DevTools 进程，正在终止",
                                        fmt::format("[McpProxy] 终止残留 Chrome 进程 PID: {}", proxy_browser)}));
    EXPECT_TRUE(gone(proxy_browser));
    EXPECT_TRUE(gone((*rec)["spawn_pid"].get<pid_t>()));
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (servers[i].ours)
            continue;
        SCOPED_TRACE(servers[i].who);
        EXPECT_FALSE(running[i].has_exited());
        EXPECT_TRUE(proc_test::alive(browsers[i]));
        // Not ours: ended by the test that started them.
        (void)running[i].kill();
        (void)base::test::run_on(rt_, running[i].wait());
    }
}

// The entry of `server` in the MCP servers configuration that the proxy stand-in of `record` was
// started with (its --config argument); null when there is none.
json served_entry(const json& record, const std::string& server) {
    const auto& argv = record["argv"];
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] != "--config")
            continue;
        auto config = json::parse(argv[i + 1].get<std::string>(), nullptr, false);
        if (config.is_object() && config.contains("mcpServers") && config["mcpServers"].contains(server))
            return config["mcpServers"][server];
    }
    return nullptr;
}

// A server of the proxy's configuration started the way the MCP SDK's stdio client transport
// starts it (the proxies use it): its command and args in an environment of the few variables
// the transport passes on from the proxy's own (HOME, LOGNAME, PATH, SHELL, TERM, USER; here
// what the proxy stand-in of `record` was given), overlaid with the entry's `env`. Its standard
// input stays open, as the proxy's pipe would.
base::ProcessSpec as_proxy_starts(const json& record, const json& entry) {
    base::ProcessSpec process_spec;
    process_spec.program = entry.value("command", "");
    for (const auto& arg : entry.value("args", json::array()))
        process_spec.args.push_back(arg.get<std::string>());
    for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"})
        if (record["env"].contains(name))
            process_spec.env[name] = record["env"][name].get<std::string>();
    if (auto env = entry.find("env"); env != entry.end() && env->is_object())
        for (auto it = env->begin(); it != env->end(); ++it)
            process_spec.env[it.key()] = it.value().get<std::string>();
    process_spec.stdin_mode = base::Stdio::Pipe;
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Null;
    return process_spec;
}

// Once the process shows `title` as its command line, the way node's process.title leaves it.
bool renamed_to(pid_t pid, const std::string& title) {
    return proc_test::eventually([&] {
        auto args = base::process_args(pid);
        return !args.empty() && args[0] == title;
    }, 60s);
}

// Ends, at the end of a test that may fail half-way, the processes it left without a parent
// (they came to the test, a subreaper, and are reaped here).
struct KillAtEnd {
    std::vector<pid_t> pids;
    ~KillAtEnd() {
        for (pid_t pid : pids)
            if (proc_test::alive(pid) && ::kill(pid, SIGKILL) == 0)
                gone(pid);
    }
};

TEST_F(ServiceManagerTest, RenamedDevToolsServersOfOursEndAtTheNextStartAndAtEveryStop) {
    // Both rename themselves: the application's and the user's global one, which carries
    // nothing of ours.
    DevToolsLayout layout(in_sandbox_, true);
    const auto& chrome = layout.chrome;
    const auto& app = layout.app;
    auto profile = [&](const std::string& home) { return layout.profile(home); };

    // What a proxy of ours is given for its server.
    const auto [config, rec] =
        proxy_given({{"command", layout.app_bin.string()}, {"args", {profile("app")}}}, app);
    const json entry = served_entry(rec, "chrome-devtools");
    ASSERT_TRUE(entry.is_object()) << rec.dump();
    const std::string mark = "MIREL_SIDECAR_OF=" + fs::canonical(app).string();
    EXPECT_EQ(entry.value("env", json::object()).value("MIREL_SIDECAR_OF", ""), fs::canonical(app).string());
    EXPECT_EQ(rec["env"].value("MIREL_SIDECAR_OF", ""), fs::canonical(app).string());

    base::ProcessSpec users_spec;
    users_spec.program = "chrome-devtools-mcp";
    users_spec.args = {profile("user")};
    users_spec.env = layout.user_env();
    auto users = SidecarChild::spawn(rt_.executor(), users_spec);
    ASSERT_TRUE(users);
    const auto users_pid = static_cast<pid_t>(*users->pid());
    std::size_t browsers_opened = 0;
    // The browser of the server started last.
    auto newest_browser = [&](const std::string& home) {
        EXPECT_TRUE(chrome.wait_record(++browsers_opened));
        return layout.browser_of(home);
    };
    ASSERT_TRUE(renamed_to(users_pid, "chrome-devtools-mcp"));
    const pid_t users_browser = newest_browser("user");
    // Proxies, each its own copy of the program (so that no start takes one for the configured
    // program's run): the user's own, and ours that outlived the application that started it (it
    // was killed), serving no server, known by its mark alone.
    auto users_proxy_program = standin::install(dir_.path() / "users-proxy", "mcp-proxy");
    auto orphan_program = standin::install(dir_.path() / "orphan-proxy", "mcp-proxy");
    auto proxy = [&](const standin::Sidecar& program, base::EnvMap env) {
        base::ProcessSpec process_spec;
        process_spec.program = program.exe.string();
        process_spec.args = {"proxy", "--port", "1", "--host", "127.0.0.1", "--config", R"({"mcpServers":{}})"};
        process_spec.env = std::move(env);
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        EXPECT_TRUE(child);
        EXPECT_TRUE(program.wait_record(program.records().size() + 1));
        return std::move(*child);
    };
    auto users_proxy = proxy(users_proxy_program, layout.user_env());
    auto leave_orphan = [&] {
        base::EnvMap env;
        for (auto it = rec["env"].begin(); it != rec["env"].end(); ++it)
            env[it.key()] = it.value().get<std::string>();
        return proxy(orphan_program, std::move(env));
    };

    auto check_ended = [&](SidecarChild& server, pid_t browser, SidecarChild& orphan,
                           const std::vector<std::string>& lines) {
        const auto pid = static_cast<pid_t>(*server.pid());
        std::vector<std::string> devtools, proxies;
        for (const auto& m : lines) {
            if (m.find("chrome-devtools-mcp 进程") != std::string::npos || m.find("Chrome") != std::string::npos)
                devtools.push_back(m);
            if (m.find("mcp-proxy 进程") != std::string::npos || m.find("残留进程 PID") != std::string::npos)
                proxies.push_back(m);
        }
        EXPECT_EQ(devtools, (std::vector<std::string>{
                                "[McpProxy] 检测到 1 个残留的 Chrome DevTools 进程，正在终止",
                                fmt::format("[McpProxy] 终止残留 Chrome 进程 PID: {}", browser),
                                "[McpProxy] 检测到 1 个残留的 chrome-devtools-mcp 进程，正在终止",
                                fmt::format("[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", pid)}));
        EXPECT_EQ(proxies, (std::vector<std::string>{
                               "[McpProxy] 检测到残留 mcp-proxy 进程，正在终止",
                               fmt::format("[McpProxy] 终止残留进程 PID: {}", *orphan.pid())}));
        for (auto* ended : {&server, &orphan}) {
            ASSERT_TRUE(proc_test::eventually([&] { return ended->has_exited(); }, 20s));
            auto status = base::test::run_on(rt_, ended->wait());
            ASSERT_TRUE(status);
            EXPECT_EQ(status->signal, SIGKILL);
        }
        EXPECT_TRUE(gone(browser));
        EXPECT_FALSE(users->has_exited());
        EXPECT_TRUE(proc_test::alive(users_browser));
        EXPECT_FALSE(users_proxy.has_exited());
    };
    // Ours, left running without its proxy (the proxy died; so did the application, the last time).
    auto leave_ours = [&] {
        auto ours = SidecarChild::spawn(rt_.executor(), as_proxy_starts(rec, entry));
        EXPECT_TRUE(ours);
        const auto pid = static_cast<pid_t>(*ours->pid());
        EXPECT_TRUE(renamed_to(pid, "chrome-devtools-mcp"));
        const pid_t browser = newest_browser("app");
        // Its command line no longer names the installation's script.
        EXPECT_FALSE(process_runs_from(pid, {app / "node_modules" / "chrome-devtools-mcp"}));
        EXPECT_TRUE(base::process_environ_holds(pid, {mark}));
        return std::pair<SidecarChild, pid_t>{std::move(*ours), browser};
    };

    {
        SCOPED_TRACE("the next start");
        auto [ours, browser] = leave_ours();
        auto orphan = leave_orphan();
        base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServicesLog));
        ASSERT_TRUE(base::test::run_on(rt_, manager_.start_mcp_proxy(config), 60s));
        check_ended(ours, browser, orphan, standin::messages(capture));
        ASSERT_TRUE(base::test::run_on(rt_, manager_.stop_mcp_proxy(), 60s));
    }
    // The manager that started the proxy, and one that never did (the application started anew
    // after it crashed): it knows the installation from its configuration.
    auto fresh_config = McpProxyConfig::startup_default();
    fresh_config.packages_dir = app.string();
    ServiceManager fresh{rt_, agent_runner::RunnerContext::create(), FileServerConfig::startup_default(),
                         std::nullopt, fresh_config};
    for (auto* manager : {&manager_, &fresh}) {
        SCOPED_TRACE(manager == &fresh ? "a stop of a manager that never started one" : "a stop with no proxy");
        auto [ours, browser] = leave_ours();
        auto orphan = leave_orphan();
        base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServicesLog));
        ASSERT_TRUE(base::test::run_on(rt_, manager->stop_mcp_proxy(), 60s));
        const auto lines = standin::messages(capture);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "[McpProxy] MCP Proxy is not running");
        check_ended(ours, browser, orphan, lines);
    }

    for (auto* left : {&*users, &users_proxy}) {
        (void)left->kill();
        (void)base::test::run_on(rt_, left->wait());
    }
}

// The real DevTools MCP server (chrome-devtools-mcp 1.13.0 of tests/peers), installed in the
// application's data directory and started as a proxy of ours starts it, renames itself at once
// and starts its telemetry watchdog (detached, from its own installation). The next start ends
// the server and its watchdog.
TEST_F(ServiceManagerTest, TheRealDevToolsServerIsEndedWithItsWatchdogThoughItRenamedItself) {
    const fs::path package = fs::path(MIREL_SOURCE_DIR) / "tests/peers/node_modules/chrome-devtools-mcp";
    if (!fs::exists(package / "package.json"))
        GTEST_SKIP() << "tests/peers not installed (scripts/setup.sh)";
    // As npm lays it out, inside the sandbox (hard links where the file system allows them).
    const fs::path app = in_sandbox_ / "app-data";
    const fs::path installed = app / "node_modules" / "chrome-devtools-mcp";
    fs::create_directories(installed.parent_path() / ".bin");
    std::error_code ec;
    fs::copy(package, installed, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) {
        fs::remove_all(installed);
        fs::copy(package, installed, fs::copy_options::recursive);
    }
    std::ifstream manifest_in(installed / "package.json");
    const auto manifest = json::parse(manifest_in);
    const fs::path app_bin = installed.parent_path() / ".bin" / "chrome-devtools-mcp";
    fs::create_symlink(fs::path("..") / "chrome-devtools-mcp" / manifest["bin"]["chrome-devtools-mcp"].get<std::string>(),
                       app_bin);
    // Its files (an update check's cache, a profile) go to a home of its own.
    base::test::ScopedEnv env;
    env.set("HOME", (in_sandbox_ / "home").string());
    fs::create_directories(in_sandbox_ / "home");

    // As the configuration rewrite leaves the default server once the package is installed;
    // its telemetry goes to a loopback port where nothing listens, and it looks for no update.
    const auto nowhere = proc_test::free_loopback_port();
    const auto [config, rec] =
        proxy_given({{"args", {fmt::format("--clearcut-endpoint=http://127.0.0.1:{}/", nowhere)}},
                     {"command", app_bin.string()},
                     {"env", {{"CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS", "1"}}}},
                    app);
    const json entry = served_entry(rec, "chrome-devtools");
    ASSERT_TRUE(entry.is_object()) << rec.dump();

    auto server = SidecarChild::spawn(rt_.executor(), as_proxy_starts(rec, entry));
    ASSERT_TRUE(server);
    const auto server_pid = static_cast<pid_t>(*server->pid());
    // The command line it started with is gone.
    ASSERT_TRUE(renamed_to(server_pid, "chrome-devtools-mcp"));
    pid_t watchdog = 0;
    const auto watchdog_script =
        fs::canonical(installed / "out/Default/gen/src/telemetry/watchdog/main.js").string();
    ASSERT_TRUE(proc_test::eventually([&] {
        for (const auto& below : base::process_descendants({server_pid})) {
            const auto args = base::process_args(below.pid);
            if (args.size() > 1 && args[1] == watchdog_script)
                watchdog = below.pid;
        }
        return watchdog != 0;
    }, 60s));
    KillAtEnd orphans{{watchdog}};
    // Both still carry what they were started with.
    const std::string mark = "MIREL_SIDECAR_OF=" + fs::canonical(app).string();
    EXPECT_TRUE(base::process_environ_holds(server_pid, {mark}));
    EXPECT_TRUE(base::process_environ_holds(watchdog, {mark}));

    base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServicesLog));
    ASSERT_TRUE(base::test::run_on(rt_, manager_.start_mcp_proxy(config), 60s));
    std::vector<std::string> lines;
    for (const auto& m : standin::messages(capture))
        if (m.find("chrome-devtools-mcp 进程") != std::string::npos)
            lines.push_back(m);
    std::vector<pid_t> ended{server_pid, watchdog};
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[McpProxy] 检测到 2 个残留的 chrome-devtools-mcp 进程，正在终止",
                         fmt::format("[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", ended[0]),
                         fmt::format("[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", ended[1])}));
    ASSERT_TRUE(proc_test::eventually([&] { return server->has_exited(); }, 20s));
    auto status = base::test::run_on(rt_, server->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(gone(watchdog));
    ASSERT_TRUE(base::test::run_on(rt_, manager_.stop_mcp_proxy(), 60s));
}

// The installation is the package folder of the data directory; its mark names the data
// directory itself, links resolved. Under a sandbox neither exists outside it.
TEST_F(ServiceManagerTest, TheDevToolsInstallationIsThePackageFolderInsideTheSandbox) {
    const fs::path& inside = in_sandbox_;
    const fs::path outside = dir_.path() / "data";
    for (const auto& data : {inside, outside})
        fs::create_directories(data / "node_modules" / "chrome-devtools-mcp");
    fs::create_directories(inside / "empty" / "node_modules");
    fs::create_symlink(inside, dir_.path() / "link");
    struct Case {
        std::optional<std::string> packages_dir;
        bool sandboxed;
        std::optional<fs::path> expected;
        std::optional<fs::path> marked;
    };
    const auto package = [](const fs::path& data) { return data / "node_modules" / "chrome-devtools-mcp"; };
    const std::vector<Case> cases{
        {inside.string(), true, package(inside), inside},
        {outside.string(), true, std::nullopt, std::nullopt},
        {outside.string(), false, package(outside), outside},
        {(inside / "empty").string(), true, std::nullopt, inside / "empty"},
        {(dir_.path() / "link").string(), true, package(inside), inside},
        {(inside / "empty" / "..").string(), false, package(inside), inside},
        {"relative/data", false, std::nullopt, std::nullopt},
        {std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packages_dir.value_or("(none)") + (c.sandboxed ? " sandboxed" : ""));
        base::EnvTable env;
        if (c.sandboxed) {
            ASSERT_TRUE(env.set("MIREL_TEST_SANDBOX", test_sandbox::dir().string()));
        }
        auto expected = c.expected ? std::optional<fs::path>(fs::canonical(*c.expected)) : std::nullopt;
        EXPECT_EQ(devtools_installation(c.packages_dir, env), expected);
        auto marked = c.marked ? std::optional<std::string>("MIREL_SIDECAR_OF=" + fs::canonical(*c.marked).string())
                               : std::nullopt;
        EXPECT_EQ(sidecar_mark(c.packages_dir, env), marked);
    }
}

// The proxy's configuration gives the mark to every server it starts by a command; anything
// else is handed on as it came.
TEST_F(ServiceManagerTest, TheMarkReachesEveryServerStartedByACommand) {
    const std::pair<std::string, std::string> configs[] = {
        // Member order and the other members stay; an `env` gains the mark, null becomes one.
        {R"({"mcpServers":{"b":{"command":"/x/b","args":["-v"],"env":{"K":"v"}},"a":{"env":null,"command":"npx"}},"z":1})",
         R"({"mcpServers":{"b":{"command":"/x/b","args":["-v"],"env":{"K":"v","M":"/d"}},"a":{"env":{"M":"/d"},"command":"npx"}},"z":1})"},
        // A mark of another value is ours to set.
        {R"({"mcpServers":{"a":{"command":"c","env":{"M":"/other"}}}})",
         R"({"mcpServers":{"a":{"command":"c","env":{"M":"/d"}}}})"},
        // Servers reached by address, an `env` the proxy would refuse: as they came.
        {R"({"mcpServers":{"web":{"url":"https://mcp.test/sse"},"a":{"command":"c","env":["x"]}}})",
         R"({"mcpServers":{"web":{"url":"https://mcp.test/sse"},"a":{"command":"c","env":["x"]}}})"},
        {R"({ "mcpServers" : { "web" : { "url" : "u" } } })", R"({ "mcpServers" : { "web" : { "url" : "u" } } })"},
        {R"({"mcpServers":[]})", R"({"mcpServers":[]})"},
        {"", ""},
        {"not json", "not json"},
    };
    for (const auto& [config, served] : configs)
        EXPECT_EQ(mark_mcp_servers(config, "M=/d"), served) << config;
}

}  // namespace
}  // namespace mirel_agent_core
