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

TEST(Startup, RunsLogsAndStopsOnSigterm) {
    proc_test::TempDir home;
    auto shell = home.path() / "fake-shell";
    std::ofstream(shell) << "#!/bin/bash\n"
                            "printf 'Welcome!\\n\\033[1mbold\\033[0m\\n'\n"
                            "if [ \"$1\" = \"-ilc\" ]; then PATH=\"/opt/x=y/bin:/usr/bin:/bin\" exec "
                            "/bin/bash -c \"$2\"; fi\n"
                            "PATH=\"/login/bin:/usr/bin:/bin\" exec /bin/bash -c \"$3\"\n";
    ::chmod(shell.c_str(), 0755);
    const fs::path exe = fs::path(MIREL_BINARY_DIR) / "zudad-ozizu-zavavu" / "zudad-ozizu-zavavu";

    base::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec \"$0\" >\"$HOME/out\" 2>\"$HOME/err\"", exe.string()};
    spec.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                {"SHELL", shell.string()}, {"NO_COLOR", "1"}};
    boost::asio::io_context io;
    auto child = base::spawn(io.get_executor(), spec);
    ASSERT_TRUE(child) << child.error().message;

    const fs::path log = home.path() / ".local/share/mirel-agent/logs" /
                         ("mirel-agent.log." + base::format_utc_date(std::chrono::system_clock::now()));
    auto log_has = [&](const std::string& text) {
        return proc_test::read_file(log).find(text) != std::string::npos;
    };
    ASSERT_TRUE(proc_test::eventually([&] { return log_has("[Setup] 进入事件循环"); }, 60s))
        << proc_test::read_file(home.path() / "err");
    child->signal(SIGTERM);
    std::optional<base::Result<base::ExitStatus>> status;
    auto waiter = [&]() -> boost::asio::awaitable<void> { status = co_await child->wait(); };
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
    io.run_for(60s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, base::ExitStatus::exited(0));

    const std::string out = proc_test::read_file(home.path() / "out");
    const std::string err = proc_test::read_file(home.path() / "err");
    EXPECT_NE(err.find("[PATH Fix] Successfully fixed PATH environment\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[PATH Fix] New PATH includes: "), std::string::npos);
    EXPECT_NE(out.find("[PATH Fix] PATH fixed successfully, has_nvm=false, entries="),
              std::string::npos)
        << out;
    // The file holds the run's records in order, in the file format, down to the last one.
    const std::string text = proc_test::read_file(log);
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

}  // namespace
