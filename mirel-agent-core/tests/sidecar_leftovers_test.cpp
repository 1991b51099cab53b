// The leftovers of the sidecars: what the clean-ups of the stops and starts end (the
// application's own processes, found by their mark, their installation's programs or a process of
// ours above them) and what they leave alone (the user's look-alikes, another installation's or
// data directory's processes, another user's).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/log/log.hpp"
#include "base/process/own_processes.hpp"
#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/test_support.hpp"
#include "base/util/path_inside.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/leftover_processes.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"
#include "mirel-agent-core/tests/service_manager_fixture.hpp"
#include "mirel-agent-core/tests/standin/standin_support.hpp"
#include "mirel-agent-core/tests/test_sandbox.hpp"

namespace mirel_agent_core::test {
namespace {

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
         proc_test::env_cut_after("MIREL_SIDECAR_OF=mcp-proxy:" + fs::canonical(app).string(), "-beta",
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

// Ends, at the end of a test that may fail half-way, every process that runs a program of `dir`
// (the test's own copies of the stand-ins, which nothing else runs), reaping those that came to
// the test: a browser's helpers run on when it ends.
struct EndAllRunFrom {
    fs::path dir;
    ~EndAllRunFrom() {
        for (pid_t pid : base::list_processes()) {
            const auto exe = base::process_executable(pid);
            if (exe && base::path_inside(*exe, dir) && ::kill(pid, SIGKILL) == 0)
                gone(pid);
        }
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
    const std::string mark = "MIREL_SIDECAR_OF=mcp-proxy:" + fs::canonical(app).string();
    EXPECT_EQ(entry.value("env", json::object()).value("MIREL_SIDECAR_OF", ""), "mcp-proxy:" + fs::canonical(app).string());
    EXPECT_EQ(rec["env"].value("MIREL_SIDECAR_OF", ""), "mcp-proxy:" + fs::canonical(app).string());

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
        EXPECT_FALSE(base::process_runs_from(pid, {app / "node_modules" / "chrome-devtools-mcp"}));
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
    const std::string mark = "MIREL_SIDECAR_OF=mcp-proxy:" + fs::canonical(app).string();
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
        auto marked = c.marked ? std::optional<std::string>("mcp-proxy:" + fs::canonical(*c.marked).string())
                               : std::nullopt;
        EXPECT_EQ(sidecar_mark(kMcpProxySidecar, c.packages_dir, env), marked);
    }
}

// The proxy's configuration gives the mark to every server it starts by a command; anything
// else is handed on as it came.
TEST_F(ServiceManagerTest, TheMarkReachesEveryServerStartedByACommand) {
    const std::pair<std::string, std::string> configs[] = {
        // Member order and the other members stay; an `env` gains the mark first, null becomes
        // one.
        {R"({"mcpServers":{"b":{"command":"/x/b","args":["-v"],"env":{"K":"v"}},"a":{"env":null,"command":"npx"}},"z":1})",
         R"({"mcpServers":{"b":{"command":"/x/b","args":["-v"],"env":{"M":"/d","K":"v"}},"a":{"env":{"M":"/d"},"command":"npx"}},"z":1})"},
        // A mark of another value is ours to set.
        {R"({"mcpServers":{"a":{"command":"c","env":{"L":"1","M":"/other"}}}})",
         R"({"mcpServers":{"a":{"command":"c","env":{"M":"/d","L":"1"}}}})"},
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

// The MCP proxy's leftovers are sorted by what they are, a Chromium helper whose title stands in
// for its arguments among the browsers, and ended browsers first.
TEST_F(ServiceManagerTest, TheMcpProxysLeftoversAreEndedBrowsersFirst) {
    const std::string mark = "mcp-proxy:" + in_sandbox_.string();
    const auto profile =
        (in_sandbox_ / ".cache" / "chrome-devtools-mcp" / "chrome-profile").string();
    const EndAllRunFrom at_end{dir_.path()};
    auto chrome = standin::install(dir_.path() / "chrome-bin", "chrome");
    auto server = standin::install(dir_.path() / "chrome-devtools-mcp", "chrome-devtools-mcp");
    auto proxy = standin::install(dir_.path() / "bin", "mcp-proxy");
    chrome.control({{"helpers", 1}});
    auto spawn = [&](const standin::Sidecar& program, std::vector<std::string> args, bool marked) {
        base::ProcessSpec process_spec;
        process_spec.program = program.exe.string();
        process_spec.args = std::move(args);
        process_spec.env = base_env();
        give_sidecar_mark(process_spec, marked ? std::optional(mark) : std::nullopt);
        const auto seen = program.records().size();
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        EXPECT_TRUE(child);
        EXPECT_TRUE(program.wait_record(seen + 1));
        return std::move(*child);
    };
    auto browser = spawn(chrome, {"--user-data-dir=" + profile, "--headless"}, true);
    const pid_t helper =
        chrome.records().back().value("helper_pids", json::array()).at(0).get<pid_t>();
    ASSERT_TRUE(proc_test::eventually([&] { return base::process_args(helper).size() == 1; }));
    // Mentions the profile, but not as its browser profile, and the server, but only in its
    // configuration.
    auto bystander = spawn(proxy,
                           {"--log=" + profile, "--config",
                            R"({"mcpServers":{"chrome-devtools":{"args":["chrome-devtools-mcp@latest"]}}})"},
                           true);
    auto devtools = spawn(server, {}, true);
    // This user's own browser on the same profile, unmarked.
    auto users = spawn(chrome, {"--user-data-dir=" + profile, "--headless"}, false);

    auto query = sidecar_query({mark});
    auto found = base::test::run_on(rt_, find_mcp_leftovers(rt_, query));
    std::vector<pid_t> browsers{static_cast<pid_t>(*browser.pid()), helper};
    std::sort(browsers.begin(), browsers.end());
    EXPECT_EQ(base::pids_of(found.browsers), browsers);
    EXPECT_EQ(base::pids_of(found.servers),
              std::vector<pid_t>{static_cast<pid_t>(*devtools.pid())});
    EXPECT_EQ(base::pids_of(found.others),
              std::vector<pid_t>{static_cast<pid_t>(*bystander.pid())});

    base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServicesLog));
    StopTimings quick;
    quick.chrome_pause = quick.leftover_pause = 0ms;
    base::test::run_on(rt_, end_mcp_leftovers(rt_, found, quick));
    std::vector<std::string> expected{
        "[McpProxy] 检测到 2 个残留的 Chrome DevTools 进程，正在终止"};
    for (pid_t pid : browsers)
        expected.push_back(fmt::format("[McpProxy] 终止残留 Chrome 进程 PID: {}", pid));
    expected.push_back("[McpProxy] 检测到 1 个残留的 chrome-devtools-mcp 进程，正在终止");
    expected.push_back(
        fmt::format("[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", *devtools.pid()));
    expected.push_back("[McpProxy] 检测到残留 mcp-proxy 进程，正在终止");
    expected.push_back(fmt::format("[McpProxy] 终止残留进程 PID: {}", *bystander.pid()));
    EXPECT_EQ(standin::messages(capture), expected);
    for (auto* ended : {&browser, &bystander, &devtools}) {
        auto status = base::test::run_on(rt_, ended->wait());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
    }
    EXPECT_TRUE(gone(helper));
    EXPECT_FALSE(users.has_exited());
    const auto users_group = static_cast<pid_t>(*users.pid());
    (void)users.kill();
    (void)base::test::run_on(rt_, users.wait());
    EXPECT_TRUE(proc_test::group_gone(users_group));
}

// Leftovers are found first and ended a moment later. One that ends in between leaves its id to
// the next process, which the kill must not reach, whichever clean-up found it, whether it is
// held through a pidfd or, where the system refuses pidfds, by its id and start time. Run in a
// PID namespace of its own, where the id of a new process can be chosen.
TEST_F(ServiceManagerTest, AnIdTakenBetweenTheLookAndTheKillIsLeftAlone) {
    if (!proc_test::in_own_pid_namespace())
        return;
    const std::string mark = "mcp-proxy:" + in_sandbox_.string();
    const auto profile =
        (test_sandbox::dir() / ".cache" / "chrome-devtools-mcp" / "chrome-profile").string();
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
        {"a sidecar's leftover",
         "mirel-lanproxy",
         {},
         base_env(),
         [&](const fs::path& exe, pid_t pid) -> End {
             auto found = std::make_shared<std::vector<base::HeldProcess>>(base::test::run_on(
                 rt_, find_leftovers(rt_, "Lanproxy", sidecar_query({}, exe.string()))));
             EXPECT_EQ(base::pids_of(*found), std::vector<pid_t>{pid});
             return [this, found] {
                 base::test::run_on(
                     rt_, end_sidecar_leftovers(rt_, "Lanproxy", *found, "mirel-lanproxy", 0ms));
             };
         }},
        {"a DevTools browser",
         "chrome",
         {"--user-data-dir=" + profile, "--headless"},
         {{"PATH", "/usr/bin:/bin"}, {"MIREL_SIDECAR_OF", mark}},
         [&](const fs::path&, pid_t pid) -> End {
             auto found = std::make_shared<McpLeftovers>(
                 base::test::run_on(rt_, find_mcp_leftovers(rt_, sidecar_query({mark}))));
             EXPECT_EQ(base::pids_of(found->browsers), std::vector<pid_t>{pid});
             return [this, found] {
                 StopTimings quick;
                 quick.chrome_pause = 0ms;
                 base::test::run_on(rt_, end_mcp_leftovers(rt_, *found, quick));
             };
         }},
        {"the file server of the PID file",
         "mirel-file-server",
         {},
         base_env(),
         [&](const fs::path&, pid_t pid) -> End {
             std::ofstream(pid_file_) << json{{"pid", pid}}.dump();
             auto target = std::make_shared<PidFileTarget>(read_file_server_pid_file());
             EXPECT_TRUE(target->process && target->process->pid() == pid);
             return [this, target] {
                 base::test::run_on(rt_, end_file_server(rt_, std::move(*target)));
             };
         }},
    };
    for (const bool pidfds : {true, false}) {
        base::refuse_pidfds_for_tests(!pidfds);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, pidfds ? "" : ", without pidfds"));
            auto leftover = standin::install(dir_.path() / c.name, c.name);
            base::ProcessSpec process_spec;
            process_spec.program = leftover.exe.string();
            process_spec.args = c.args;
            process_spec.env = c.env;
            const auto seen = leftover.records().size();
            auto child = SidecarChild::spawn(rt_.executor(), process_spec);
            ASSERT_TRUE(child);
            ASSERT_TRUE(leftover.wait_record(seen + 1));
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
    base::refuse_pidfds_for_tests(false);
}

// Two data directories of one installation: its programs installed once, the application of
// `app_a_` under test (its manager `a_`), another of `app_b_` (its manager `b_`). What a crashed
// application of the first left running is ended by the next stops and starts of the first,
// whatever the kernel and however the processes renamed themselves; nothing of the user's, of
// the other data directory's or of another user's is.
class SidecarLeftovers : public ServiceManagerTest {
  protected:
    void SetUp() override {
        ServiceManagerTest::SetUp();
        for (auto* manager : {&a_, &b_}) {
            auto& stops = manager->timings();
            stops.pid_file_pause = stops.pid_file_recheck = stops.chrome_pause =
                stops.leftover_pause = 0ms;
            manager->start_timings().early_exit_check = 50ms;
        }
    }
    void TearDown() override {
        base::refuse_pidfds_for_tests(false);
        { const EndAllRunFrom end{dir_.path()}; }
        ServiceManagerTest::TearDown();
    }

    static FileServerConfig file_server_config(const fs::path& program) {
        auto config = FileServerConfig::startup_default();
        config.bin_path = program.string();
        return config;
    }
    static McpProxyConfig mcp_proxy_config(const fs::path& program, const fs::path& app) {
        auto config = McpProxyConfig::startup_default();
        config.bin_path = program.string();
        config.packages_dir = app.string();
        return config;
    }
    LanproxyConfig lanproxy_config() const {
        LanproxyConfig config;
        config.bin_path = lanproxy_.exe.string();
        return config;
    }
    std::string mark(std::string_view sidecar, const fs::path& app) const {
        return std::string(sidecar) + ":" + fs::weakly_canonical(app).string();
    }
    std::string profile(const std::string& home) const {
        return (in_sandbox_ / home / ".cache" / "chrome-devtools-mcp" / "chrome-profile").string();
    }

    // Runs `program` with `args` and, when given, `mark` as a sidecar child gets it; once it has
    // started (renamed itself, with `renamed`).
    SidecarChild run(const standin::Sidecar& program, std::vector<std::string> args,
                     std::optional<std::string> mark, bool renamed) {
        base::ProcessSpec process_spec;
        process_spec.program = program.exe.string();
        process_spec.args = std::move(args);
        process_spec.env = base_env();
        give_sidecar_mark(process_spec, mark);
        const auto seen = program.records().size();
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        EXPECT_TRUE(child);
        EXPECT_TRUE(program.wait_record(seen + 1));
        if (renamed) {
            EXPECT_TRUE(proc_test::eventually([&] {
                const auto args = base::process_args(static_cast<pid_t>(*child->pid()));
                return !args.empty() && args[0] == kTitle;
            }));
        }
        return std::move(*child);
    }
    // `program` run as another user, with `mark`; none where this machine cannot start one.
    std::optional<SidecarChild> run_as_another_user(const standin::Sidecar& program,
                                                    const std::string& mark) {
        if (::geteuid() != 0)
            return std::nullopt;
        for (auto dir = program.exe.parent_path(); dir != dir_.path().parent_path();
             dir = dir.parent_path())
            ::chmod(dir.c_str(), 0755);
        base::ProcessSpec process_spec;
        process_spec.program = "setpriv";
        process_spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                             program.exe.string()};
        process_spec.env = base_env();
        give_sidecar_mark(process_spec, mark);
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        if (!child)
            return std::nullopt;
        const auto pid = static_cast<pid_t>(*child->pid());
        EXPECT_TRUE(proc_test::eventually([&] {
            return base::process_executable(pid) == program.exe &&
                   base::process_euid(pid) == 65534u;
        }));
        return std::move(*child);
    }

    // The helpers of the browser `chrome` started last, once they have written their titles over
    // their environment (where the mark was).
    static std::vector<pid_t> helpers_of(const standin::Sidecar& chrome) {
        const auto records = chrome.records();
        std::vector<pid_t> out;
        if (!records.empty())
            for (const auto& helper : records.back().value("helper_pids", json::array()))
                out.push_back(helper.get<pid_t>());
        for (pid_t pid : out) {
            EXPECT_TRUE(proc_test::eventually([&] { return base::process_args(pid).size() == 1; }));
            for (const auto& entry : base::process_environ(pid))
                EXPECT_FALSE(entry.starts_with("MIREL_SIDECAR_OF=")) << entry;
        }
        return out;
    }

    static constexpr const char* kTitle = "renamed";
    const fs::path app_a_ = in_sandbox_ / "app-a";
    const fs::path app_b_ = in_sandbox_ / "app-b";
    // The installation's programs, and the user's own copies of them (look-alikes).
    standin::Sidecar lanproxy_ = standin::install(dir_.path() / "install", "mirel-lanproxy");
    standin::Sidecar proxy_ = standin::install(dir_.path() / "install", "mcp-proxy");
    standin::Sidecar files_ = standin::install(dir_.path() / "install", "mirel-file-server");
    standin::Sidecar chrome_ = standin::install(dir_.path() / "install", "chrome");
    standin::Sidecar users_lanproxy_ = standin::install(dir_.path() / "user", "mirel-lanproxy");
    standin::Sidecar users_proxy_ = standin::install(dir_.path() / "user", "mcp-proxy");
    standin::Sidecar users_chrome_ = standin::install(dir_.path() / "user", "chrome");
    ServiceManager a_{rt_, agent_runner::RunnerContext::create(), file_server_config(files_.exe),
                      lanproxy_config(), mcp_proxy_config(proxy_.exe, app_a_)};
    ServiceManager b_{rt_, agent_runner::RunnerContext::create(), file_server_config(files_.exe),
                      lanproxy_config(), mcp_proxy_config(proxy_.exe, app_b_)};
};

TEST_F(SidecarLeftovers, AreEndedByTheirOwnInstallationsStopsAndStartsAlone) {
    struct Case {
        const char* what;
        bool starts = false;  // the next starts of the LAN and MCP proxies, then a stop of all
        bool second_instance = false;  // the other data directory's application runs its proxies
        bool no_pidfd = false;         // the system refuses pidfds
        bool renamed = false;          // every process rewrote its title
        bool no_pgrep = false;         // no pgrep on PATH
    };
    const std::vector<Case> cases{
        {"a crashed application's sidecars, at the next stop of all"},
        {"a crashed application's sidecars, at the next starts", true},
        {"two instances of one installation", true, true},
        {"no pidfd", false, false, true},
        {"renamed titles", true, false, false, true},
        {"no pgrep", false, false, false, false, true},
    };
    fs::create_directories(app_a_);
    fs::create_directories(app_b_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::refuse_pidfds_for_tests(c.no_pidfd);
        base::test::ScopedEnv env;
        if (c.no_pgrep)
            env.set("PATH", (dir_.path() / "empty").string());
        const json title = c.renamed ? json{{"title", kTitle}} : json::object();
        for (const auto* program : {&lanproxy_, &proxy_, &users_lanproxy_, &users_proxy_})
            program->control(title);
        json browser = title;
        browser["helpers"] = 2;
        for (const auto* program : {&chrome_, &users_chrome_})
            program->control(browser);
        base::log::ScopedCapture pidfd_lines(base::log::LevelFilter::Warn, "base::process");

        // The other data directory's application, running.
        std::vector<pid_t> others;
        if (c.second_instance) {
            const auto port = proc_test::free_loopback_port();
            proxy_.control({{"listen_port", port},
                            {"spawn", {chrome_.exe.string(), "--user-data-dir=" + profile("b")}}});
            auto config = mcp_proxy_config(proxy_.exe, app_b_);
            config.port = port;
            const auto browsers = chrome_.records().size();
            ASSERT_TRUE(base::test::run_on(rt_, b_.start_lanproxy(lanproxy_config()), 60s));
            ASSERT_TRUE(base::test::run_on(rt_, b_.start_mcp_proxy(config), 60s));
            const auto rec = proxy_.records().back();
            ASSERT_TRUE(chrome_.wait_record(browsers + 1));
            for (pid_t helper : helpers_of(chrome_))
                others.push_back(helper);
            others.push_back(rec["spawn_pid"].get<pid_t>());
            proxy_.control(title);
        }
        // What the crashed application left: a LAN proxy, a file server (its start command
        // ended, its daemon named in the PID file), an MCP proxy, and a DevTools browser whose
        // server is gone with helpers that wrote their title over their environment.
        std::vector<SidecarChild> ours;
        std::vector<pid_t> ours_below;
        ours.push_back(run(lanproxy_, {"-k", "key"}, mark(kLanproxySidecar, app_a_), c.renamed));
        ours.push_back(run(proxy_, {"proxy"}, mark(kMcpProxySidecar, app_a_), c.renamed));
        ours.push_back(run(chrome_, {"--user-data-dir=" + profile("a"), "--headless"},
                           mark(kMcpProxySidecar, app_a_), c.renamed));
        ours_below = helpers_of(chrome_);
        files_.control({{"daemonize", true}, {"pid_file", pid_file_.string()}, {"exit_code", 0}});
        auto file_server_start = run(files_, {"start"}, mark(kFileServerSidecar, app_a_), false);
        const pid_t daemon = files_.records().back()["daemon_pid"].get<pid_t>();
        (void)base::test::run_on(rt_, file_server_start.wait());
        ASSERT_TRUE(fs::exists(pid_file_));
        // Of an earlier version, which marked nothing: known by its program at a start.
        if (c.starts)
            ours.push_back(run(lanproxy_, {}, std::nullopt, c.renamed));

        // Not ours: the user's look-alikes, the other data directory's, another user's.
        std::vector<SidecarChild> not_ours;
        not_ours.push_back(run(users_lanproxy_, {}, std::nullopt, c.renamed));
        not_ours.push_back(run(users_proxy_, {}, std::nullopt, c.renamed));
        not_ours.push_back(
            run(users_chrome_, {"--user-data-dir=" + profile("user")}, std::nullopt, c.renamed));
        for (pid_t helper : helpers_of(users_chrome_))
            others.push_back(helper);
        not_ours.push_back(run(lanproxy_, {}, mark(kLanproxySidecar, app_b_), c.renamed));
        not_ours.push_back(run(chrome_, {"--user-data-dir=" + profile("b")},
                               mark(kMcpProxySidecar, app_b_), c.renamed));
        for (pid_t helper : helpers_of(chrome_))
            others.push_back(helper);
        if (auto foreign = run_as_another_user(lanproxy_, mark(kLanproxySidecar, app_a_)))
            not_ours.push_back(std::move(*foreign));

        auto ended = [&](SidecarChild& child) {
            if (!proc_test::eventually([&] { return child.has_exited(); }, 20s))
                return false;
            auto status = base::test::run_on(rt_, child.wait());
            return status && status->signal == SIGKILL;
        };
        auto all_others_alive = [&] {
            for (auto& child : not_ours)
                EXPECT_FALSE(child.has_exited()) << *child.pid();
            for (pid_t pid : others)
                EXPECT_TRUE(proc_test::alive(pid)) << pid;
            if (c.second_instance) {
                const auto b = states(base::test::run_on(rt_, b_.status_all()));
                EXPECT_EQ(b[1], "MirelLanproxy Running pid");
                EXPECT_EQ(b[3], "McpProxy Running pid");
            }
        };

        if (c.starts) {
            auto config = mcp_proxy_config(proxy_.exe, app_a_);
            config.port = proc_test::free_loopback_port();
            proxy_.control({{"listen_port", config.port}});
            ASSERT_TRUE(base::test::run_on(rt_, a_.start_lanproxy(lanproxy_config()), 60s));
            ASSERT_TRUE(base::test::run_on(rt_, a_.start_mcp_proxy(config), 60s));
            // The mark first of all in what the starts run, where a reader's limit never cuts it.
            for (const auto& [started, sidecar] :
                 {std::pair{lanproxy_.records().back(), kLanproxySidecar},
                  std::pair{proxy_.records().back(), kMcpProxySidecar}}) {
                const auto environ = base::process_environ(started["pid"].get<pid_t>());
                ASSERT_FALSE(environ.empty());
                EXPECT_EQ(environ.front(), "MIREL_SIDECAR_OF=" + mark(sidecar, app_a_));
            }
            for (auto& child : ours)
                EXPECT_TRUE(ended(child)) << fmt::format("{}", *child.pid());
            for (pid_t pid : ours_below)
                EXPECT_TRUE(gone(pid)) << pid;
            all_others_alive();
        }
        ASSERT_TRUE(base::test::run_on(rt_, a_.stop_all(), 120s));
        for (auto& child : ours) {
            if (child.pid()) {
                EXPECT_TRUE(ended(child)) << fmt::format("{}", *child.pid());
            }
        }
        for (pid_t pid : ours_below)
            EXPECT_TRUE(gone(pid)) << pid;
        EXPECT_TRUE(gone(daemon));
        EXPECT_FALSE(fs::exists(pid_file_));
        all_others_alive();
        if (c.no_pidfd) {
            const auto said = standin::messages(pidfd_lines);
            EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                    [](const std::string& m) {
                                        return m.starts_with("[Process] 系统不支持 pidfd");
                                    }),
                      1);
        }

        base::refuse_pidfds_for_tests(false);
        if (c.second_instance) {
            ASSERT_TRUE(base::test::run_on(rt_, b_.stop_all(), 120s));
        }
        for (auto& child : not_ours) {
            const auto group = static_cast<pid_t>(*child.pid());
            (void)child.kill();
            (void)base::test::run_on(rt_, child.wait());
            EXPECT_TRUE(proc_test::group_gone(group));
        }
        for (pid_t pid : others)
            EXPECT_TRUE(gone(pid)) << pid;
    }
}

}  // namespace
}  // namespace mirel_agent_core::test
