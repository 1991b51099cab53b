// The desktop program itself under Xvfb: it starts with its window (of the class the menu entry
// names), the embedded web UI on screen and its tray, a second launch only re-opens the first
// one's window (it starts and stops nothing, so the first one's file server lives on), and SIGTERM
// ends it with code 0 after the "[Signal]" and "[Exit]" stops, leaving none of its children behind.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/process_test_support.hpp"
#include "base/tests/run_capture.hpp"
#include "base/tests/test_support.hpp"
#include "mirel-agent-core/tests/standin/standin_support.hpp"
#include "zudad-ozizu-zavavu/gui/tests/gui_test_support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using base::test::eventually;
// The program starts a web view under Xvfb: slower than anything else the tests wait for.
constexpr std::chrono::seconds kAppLimit{90};

// Live (not zombie) children of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& p : proc_test::all_processes()) {
        if (p.ppid == pid && p.state != 'Z')
            out.push_back(p.pid);
    }
    return out;
}

using proc_test::alive;

// The class part of WM_CLASS of the program's visible window, found by its _NET_WM_PID.
std::string window_class(pid_t pid) {
    auto ids = base::test::run_capture("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)});
    auto id = ids.substr(0, ids.find('\n'));
    // WM_CLASS(STRING) = "name", "Class"
    auto text = base::test::run_capture("xprop", {"-id", id, "WM_CLASS"});
    auto close = text.rfind('"');
    auto open = close == std::string::npos || close == 0 ? std::string::npos : text.rfind('"', close - 1);
    return open == std::string::npos ? text : text.substr(open + 1, close - open - 1);
}

// The StartupWMClass of the menu entry that the packaging writes.
std::string entry_window_class(const fs::path& out) {
    base::test::run_capture(MIREL_BINARY_DIR "/zudad-ozizu-zavavu/package_assets",
                            {"--install-dir", "/opt/mirel-agent", "--out", out.string()});
    auto entry = read(out / "com.mirel.zudad-ozizu-zavavu.desktop");
    constexpr std::string_view kKey = "\nStartupWMClass=";
    auto at = entry.find(kKey);
    if (at == std::string::npos)
        return "(no StartupWMClass in the menu entry)";
    at += kKey.size();
    return entry.substr(at, entry.find('\n', at) - at);
}

class AppProcess {
  public:
    explicit AppProcess(const fs::path& root, const std::string& name) : log_(root / (name + ".log")) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (!v.starts_with("XDG_") && !v.starts_with("MIREL_LOG=") && !v.starts_with("SHELL=") &&
                !v.starts_with("MIREL_TEST_SANDBOX="))
                env.push_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + (root / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
        env.push_back("MIREL_LOG=info");
        env.push_back("NO_COLOR=1");
        env.push_back("SHELL=/bin/sh");
        // The file server's PID file and the browser clean-up stay inside the test's folder.
        env.push_back("MIREL_TEST_SANDBOX=" + (root / "sandbox").string());
        std::vector<char*> envp;
        for (auto& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string exe = MIREL_BINARY_DIR "/zudad-ozizu-zavavu/zudad-ozizu-zavavu";
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~AppProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string output() const { return read(log_); }
    bool printed(const std::string& text) const {
        return eventually([&] { return output().find(text) != std::string::npos; }, kAppLimit);
    }
    // The exit code, or -1 when it did not end in time.
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(90)) {
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended)
            return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    fs::path log_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(AppProcess, SecondLaunchReopensAndSigtermExitsCleanly) {
    char templ[] = "/tmp/mirel-app-process-XXXXXX";
    fs::path root = ::mkdtemp(templ);
    AppProcess app(root, "first");
    ASSERT_TRUE(app.printed("[Tray] 系统托盘已创建")) << app.output();
    ASSERT_TRUE(app.printed("[Setup] CLI 插件未启用，命令行参数功能受限")) << app.output();
    // The embedded web UI itself is on screen: its page background fills most of the window.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    EXPECT_TRUE(eventually([] { return zudad::gui::testing::count_screen_pixels(0xfafafa) > 400 * 300; }, kAppLimit))
        << app.output();
    // A dock ties the window to the menu entry by its class.
    EXPECT_EQ(window_class(app.pid()), entry_window_class(root / "package-assets"));

    // The first instance's file server: a daemon named in the PID file.
    fs::create_directories(root / "sandbox");
    auto file_server = standin::install(root / "binaries", "mirel-file-server");
    file_server.control({{"daemonize", true},
                         {"pid_file", (root / "sandbox" / "server.pid").string()},
                         {"exit_code", 0}});
    {
        std::string exe = file_server.exe.string();
        char* argv[] = {exe.data(), nullptr};
        char* envp[] = {nullptr};
        // Its output goes nowhere: a daemon left by a failed run must not hold the test's own.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd : {0, 1, 2})
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        pid_t launcher = -1;
        ASSERT_EQ(posix_spawn(&launcher, exe.c_str(), &fa, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_TRUE(eventually([&] { return ::waitpid(launcher, nullptr, WNOHANG) == launcher; }, kAppLimit));
    }
    auto record = file_server.wait_record();
    ASSERT_TRUE(record);
    const pid_t daemon = (*record)["daemon_pid"].get<pid_t>();
    ASSERT_TRUE(alive(daemon));

    // A second launch hands over to the first (single instance) and ends: it starts nothing and
    // stops nothing, so the first one's file server lives on.
    {
        AppProcess second(root, "second");
        EXPECT_EQ(second.wait_exit(), 0) << second.output();
        EXPECT_TRUE(app.printed("[Dock] Dock 图标被点击，显示主窗口")) << app.output();
        auto out = second.output();
        EXPECT_EQ(out.find("[Exit]"), std::string::npos) << out;
        EXPECT_EQ(out.find("停止所有服务"), std::string::npos) << out;
        EXPECT_EQ(out.find("[Setup]"), std::string::npos) << out;
    }
    EXPECT_TRUE(alive(daemon)) << "the second launch ended the first one's file server";

    auto children = children_of(app.pid());
    ASSERT_FALSE(children.empty());  // the web view's processes at least
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
    auto out = app.output();
    auto signal = out.find("[Signal] 收到 SIGTERM 信号，正在清理子进程...");
    auto cleaned = out.find("[Signal] 子进程已清理，应用即将退出");
    auto exit1 = out.find("[Exit] 应用正在退出，停止所有服务...");
    auto exit2 = out.find("[Exit] 所有服务已停止");
    ASSERT_NE(signal, std::string::npos) << out;
    EXPECT_LT(signal, cleaned);
    EXPECT_LT(cleaned, exit1);
    EXPECT_LT(exit1, exit2);
    EXPECT_NE(exit2, std::string::npos) << out;
    for (pid_t child : children)
        EXPECT_TRUE(eventually([&] { return !alive(child); }, kAppLimit)) << "child " << child << " left";
    // The first instance's own exit does end its file server.
    EXPECT_TRUE(eventually([&] { return !alive(daemon); }, kAppLimit)) << out;
    fs::remove_all(root);
}

}  // namespace
