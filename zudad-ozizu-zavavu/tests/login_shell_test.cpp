// PATH from the login shell: the environment dump parser, the merge, and real runs of scripted
// shells (banner, escapes, "=" in PATH, a shell that hangs).
#include "zudad-ozizu-zavavu/startup/login_shell.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/process/env.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/test_support.hpp"

namespace zudad {
namespace {

using namespace std::chrono_literals;

// This binary started again as the probe of the terminal test: the import runs in a session
// whose controlling terminal is a pseudo-terminal, as in a start from a terminal window; the
// outcome goes to the file the variable names. Run as a test environment, once main() runs.
class LoginShellProbe : public ::testing::Environment {
  public:
    void SetUp() override {
        auto imported = import_login_shell_path(std::chrono::seconds(60));
        std::ofstream(std::getenv("MIREL_LOGIN_SHELL_PROBE"))
            << (imported ? "ok\n" + base::process_env().get("PATH").value_or("")
                         : "error\n" + imported.error().message);
        std::exit(0);  // with the clean-ups at exit (the test sandbox)
    }
};
const bool kLoginShellProbe = std::getenv("MIREL_LOGIN_SHELL_PROBE") &&
                              ::testing::AddGlobalTestEnvironment(new LoginShellProbe);

TEST(LoginShell, EnvDumpTable) {
    const std::string M = "_SHELL_ENV_DELIMITER_";
    struct Case {
        std::string output;
        std::optional<std::string> path;  // expected PATH; "" with ok=false: error
        bool ok = true;
    };
    const Case cases[] = {
        {"Welcome PATH=/banner\n" + M + "HOME=/h\nPATH=/opt/a=b/bin:/usr/bin\n" + M + "bye PATH=/x",
         "/opt/a=b/bin:/usr/bin"},
        {M + "\x1b[1;32mPATH=/c\x1b[0m:/d\n" + M, "/c:/d"},
        {M + "\x1b]0;title\x07PATH=/t\n" + M, "/t"},
        {M + "PATH=/a\t/b\r\n" + M, "/a/b"},
        {M + "PATH=/first\nPATH=/last\n" + M, "/last"},
        {M + "XPATH=/no\npath=/no\nPath=/no\n" + M, std::nullopt},
        {M + "PATH=/to/the/end\n", "/to/the/end"},
        {M + "\x1bP1$r0m\x1b\\PATH=/after-dcs\n" + M, "/after-dcs"},
        {M + "noequals\n\n" + M, std::nullopt},
        {"no markers at all\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto got = path_from_env_dump(c.output);
        if (!c.ok) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.output);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.path);
    }
}

TEST(LoginShell, MergeKeepsShellOrderAndDropsEmptiesAndRepeats) {
    EXPECT_EQ(merge_path_entries("/s1::/s2:/usr/bin:", "/usr/bin:/c:/s1"),
              (std::vector<std::string>{"/s1", "/s2", "/usr/bin", "/c"}));
    EXPECT_EQ(merge_path_entries("/a:/b", "/b:/a"), (std::vector<std::string>{"/a", "/b"}));
}

class LoginShellRun : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_path_ = base::process_env().get("PATH");
        saved_shell_ = base::process_env().get("SHELL");
        set_process_path("/usr/bin:/bin:/inherited");
    }
    void TearDown() override {
        if (saved_path_)
            set_process_path(*saved_path_);
        if (saved_shell_) {
            ::setenv("SHELL", saved_shell_->c_str(), 1);
            (void)base::process_env().set("SHELL", *saved_shell_);
        }
    }
    void use_shell(const std::string& body) {
        auto path = dir.path() / "fake-shell";
        std::ofstream(path) << "#!/bin/bash\n" << body;
        ::chmod(path.c_str(), 0755);
        (void)base::process_env().set("SHELL", path.string());
    }
    std::string path() { return base::process_env().get("PATH").value_or(""); }
    std::vector<std::pair<bool, std::string>> lines;
    ConsoleSink sink = [this](bool err, std::string_view l) { lines.emplace_back(err, l); };
    proc_test::TempDir dir;

  private:
    std::optional<std::string> saved_path_, saved_shell_;
};

// An interactive login shell whose start-up files print a banner and colours, with "=" in PATH.
constexpr const char* kChattyShell = R"SH(printf 'Last login: today PATH=/banner\n\033[1;33mhello\033[0m\n'
if [ "$1" = "-ilc" ]; then
  export PATH="/opt/x=y/bin:/usr/bin:/bin" FANCY="$(printf '\033[31mred\033[0m')"
  exec /bin/bash -c "$2"
fi
PATH="/login/a::/login/b:/usr/bin:" exec /bin/bash -c "$3"
)SH";

TEST_F(LoginShellRun, ImportTakesTheShellPathAndRepairPutsItFirst) {
    use_shell(kChattyShell);
    ASSERT_TRUE(import_login_shell_path());
    EXPECT_EQ(path(), "/opt/x=y/bin:/usr/bin:/bin");

    set_process_path("/usr/bin:/c:/.nvm/v20/bin");
    auto repaired = repair_path_from_login_shell(sink);
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_EQ(path(), "/login/a:/login/b:/usr/bin:/c:/.nvm/v20/bin");
    report_path_fix(repaired, sink);
    EXPECT_EQ(lines, (std::vector<std::pair<bool, std::string>>{
                         {true, "[PATH Fix] Successfully fixed PATH environment"},
                         {true, "[PATH Fix] New PATH includes: 5 entries"},
                         {false, "[PATH Fix] PATH fixed successfully, has_nvm=true, entries=5"},
                         {false, "[PATH Fix]   nvm path: /.nvm/v20/bin"},
                     }));
}

TEST_F(LoginShellRun, FailuresLeavePathAlone) {
    use_shell("echo 'rc broke' >&2; exit 3\n");
    auto imported = import_login_shell_path();
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, "rc broke\n");
    auto repaired = repair_path_from_login_shell(sink);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().message, "Shell command failed: rc broke\n");
    report_path_fix(repaired, sink);
    EXPECT_EQ(lines, (std::vector<std::pair<bool, std::string>>{
                         {true, "[PATH Fix] Failed to fix PATH environment: Shell command "
                                "failed: rc broke\n"}}));
    EXPECT_EQ(path(), "/usr/bin:/bin:/inherited");

    (void)base::process_env().set("SHELL", (dir.path() / "missing-shell").string());
    EXPECT_FALSE(import_login_shell_path());
    EXPECT_EQ(path(), "/usr/bin:/bin:/inherited");
}

// The failure line carries the shell's error output to standard error before the log (and its
// mask) exists: masked before it is printed.
TEST_F(LoginShellRun, TheShellsErrorOutputIsMaskedBeforeItIsPrinted) {
    use_shell(
        "echo 'fetch https://bob:Pw7Qz4Xk9Lm2@mirror.test/nvm.sh failed, token=tok-Vb8Rt5Hs3' >&2\n"
        "exit 1\n");
    report_path_fix(repair_path_from_login_shell(sink), sink);
    EXPECT_EQ(lines, (std::vector<std::pair<bool, std::string>>{
                         {true,
                          "[PATH Fix] Failed to fix PATH environment: Shell command failed: "
                          "fetch https://****@mirror.test/nvm.sh failed, token=***\n"}}));
}

TEST_F(LoginShellRun, BlankOutputChangesNothingButReadsBack) {
    use_shell("echo '   '\n");
    auto repaired = repair_path_from_login_shell(sink);
    ASSERT_TRUE(repaired);
    report_path_fix(repaired, sink);
    EXPECT_EQ(lines, (std::vector<std::pair<bool, std::string>>{
                         {false, "[PATH Fix] PATH fixed successfully, has_nvm=false, entries=3"}}));
}

TEST_F(LoginShellRun, HangingShellIsCutOffWithItsGroup) {
    auto pidfile = dir.path() / "sleeper.pid";
    use_shell("sleep 1000 & echo $! > " + pidfile.string() + "\nwait\n");
    auto started = std::chrono::steady_clock::now();
    auto imported = import_login_shell_path(500ms);
    ASSERT_FALSE(imported);
    EXPECT_NE(imported.error().message.find("did not finish"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(repair_path_from_login_shell(sink, 500ms));
    EXPECT_EQ(path(), "/usr/bin:/bin:/inherited");
    // The shell's background child went with its group.
    pid_t sleeper = std::stoi(proc_test::read_file(pidfile));
    EXPECT_TRUE(proc_test::eventually([&] { return !proc_test::alive(sleeper); }, 60s));
}

TEST_F(LoginShellRun, AnInteractiveShellStartedFromATerminalDoesNotStopItself) {
    base::test::ScopedEnv env;
    env.set("HOME", dir.path().string());
    std::ofstream(dir.path() / ".bash_profile") << "PATH=/from-profile:$PATH\n";
    const auto out = dir.path() / "probe.out";
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);

    // setsid -c: a new session with the terminal on its standard input as controlling terminal.
    std::string self = base::current_executable().value().string();
    std::vector<std::string> args{"setsid", "-c", "-w", self,
                                  "--gtest_filter=LoginShell.MergeKeepsShellOrderAndDropsEmptiesAndRepeats"};
    std::vector<std::string> vars{"HOME=" + dir.path().string(), "SHELL=/bin/bash",
                                  "PATH=/usr/bin:/bin", "MIREL_LOGIN_SHELL_PROBE=" + out.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "setsid", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_TRUE(proc_test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s));
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto result = proc_test::read_file(out);
    EXPECT_TRUE(result.starts_with("ok\n/from-profile:")) << result;
}

}  // namespace
}  // namespace zudad
