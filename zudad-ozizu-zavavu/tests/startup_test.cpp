// The executable end to end without a window: PATH lines on the console, start-up and exit
// records in the day's log file in the file format, SIGTERM ending the run with code 0.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/process/child.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/util/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the executable with `shell_body` as the login shell, waits until its event loop runs,
// sends SIGTERM and waits for its end.
struct StartupRun {
    proc_test::TempDir home;
    fs::path log;
    std::string out, err;
    std::optional<base::Result<base::ExitStatus>> status;

    void run(const std::string& shell_body) {
        auto shell = home.path() / "fake-shell";
        std::ofstream(shell) << "#!/bin/bash\n" << shell_body;
        ::chmod(shell.c_str(), 0755);
        const fs::path exe =
            fs::path(MIREL_BINARY_DIR) / "zudad-ozizu-zavavu" / "zudad-ozizu-zavavu";
        base::ProcessSpec process_spec;
        process_spec.program = "/bin/sh";
        process_spec.args = {"-c", "exec \"$0\" >\"$HOME/out\" 2>\"$HOME/err\"", exe.string()};
        process_spec.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                    {"SHELL", shell.string()}, {"NO_COLOR", "1"},
                    // The exit path's stop stays inside the test's folder.
                    {"MIREL_TEST_SANDBOX", home.path().string()}};
        boost::asio::io_context io;
        auto child = base::spawn(io.get_executor(), process_spec);
        ASSERT_TRUE(child) << child.error().message;
        log = home.path() / ".local/share/mirel-agent/logs" /
              ("mirel-agent.log." + base::format_utc_date(std::chrono::system_clock::now()));
        ASSERT_TRUE(proc_test::eventually(
            [&] {
                return proc_test::read_file(log).find("[Setup] 进入事件循环") != std::string::npos;
            },
            90s))
            << proc_test::read_file(home.path() / "err");
        child->signal(SIGTERM);
        auto waiter = [&]() -> boost::asio::awaitable<void> { status = co_await child->wait(); };
        boost::asio::co_spawn(io, waiter(), boost::asio::detached);
        io.run_for(60s);
        out = proc_test::read_file(home.path() / "out");
        err = proc_test::read_file(home.path() / "err");
    }
};

TEST(Startup, RunsLogsAndStopsOnSigterm) {
    StartupRun r;
    r.run("printf 'Welcome!\\n\\033[1mbold\\033[0m\\n'\n"
          "if [ \"$1\" = \"-ilc\" ]; then PATH=\"/opt/x=y/bin:/usr/bin:/bin\" exec "
          "/bin/bash -c \"$2\"; fi\n"
          "PATH=\"/login/bin:/usr/bin:/bin\" exec /bin/bash -c \"$3\"\n");
    ASSERT_TRUE(r.status && *r.status);
    EXPECT_EQ(**r.status, base::ExitStatus::exited(0));
    const std::string& out = r.out;
    const std::string& err = r.err;
    EXPECT_NE(err.find("[PATH Fix] Successfully fixed PATH environment\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[PATH Fix] New PATH includes: "), std::string::npos);
    EXPECT_NE(out.find("[PATH Fix] PATH fixed successfully, has_nvm=false, entries="),
              std::string::npos)
        << out;
    // The file holds the run's records in order, in the file format, down to the last one.
    const std::string text = proc_test::read_file(r.log);
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN|ERROR|DEBUG|TRACE) [\w:]+: .*)");
    std::istringstream lines(text);
    std::vector<std::string> tagged;
    for (std::string l; std::getline(lines, l);) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        for (const char* tag : {"[Setup]", "[Signal]", "[Exit]"})
            if (l.find(tag) != std::string::npos)
                tagged.push_back(l.substr(l.find(": ") + 2));
    }
    EXPECT_EQ(tagged, (std::vector<std::string>{
                          tagged.empty() ? "" : tagged[0],
                          "[Setup] 进入事件循环",
                          "[Signal] 收到 SIGTERM 信号，正在清理子进程...",
                          "[Signal] 子进程已清理，应用即将退出",
                          "[Exit] 应用正在退出，停止所有服务...",
                          "[Exit] 所有服务已停止",
                          "[Exit] 应用退出，退出码 0",
                      }));
    ASSERT_FALSE(tagged.empty());
    EXPECT_TRUE(std::regex_match(tagged[0], std::regex(R"(\[Setup\] 应用核心已就绪: \d+ 个 IPC 命令)")))
        << tagged[0];
}

// A login shell that hangs is cut off after its time limit; start-up goes on without it.
TEST(Startup, HangingLoginShellIsCutOff) {
    StartupRun r;
    r.run("if [ \"$1\" = \"-ilc\" ]; then exec /bin/bash -c \"$2\"; fi\nexec sleep 1000\n");
    ASSERT_TRUE(r.status && *r.status);
    EXPECT_EQ(**r.status, base::ExitStatus::exited(0));
    EXPECT_NE(r.err.find("[PATH Fix] Failed to fix PATH environment: Shell command failed: login "
                         "shell did not finish within 10 s\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("has_nvm"), std::string::npos);
}

}  // namespace
