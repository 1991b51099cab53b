// Start at login through the XDG autostart entry: the escaped Exec line, the commands, the log
// lines, and what counts as enabled.
#include "zudad-ozizu-zavavu/system/autostart.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/process/env.hpp"
#include "base/tests/process_test_support.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;

// What a desktop does with an Exec value: string escapes, then quoting, then "%%".
std::vector<std::string> parse_exec(const std::string& value) {
    std::string line;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            line += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            line += value[i];
        }
    }
    std::vector<std::string> argv;
    std::string cur;
    bool in_arg = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size())
                cur += line[++i];
            else if (c == '"')
                quoted = false;
            else
                cur += c;
        } else if (c == ' ') {
            if (in_arg)
                argv.push_back(std::exchange(cur, {}));
            in_arg = false;
        } else if (c == '"') {
            quoted = in_arg = true;
        } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            cur += '%';
            ++i;
            in_arg = true;
        } else {
            cur += c;
            in_arg = true;
        }
    }
    if (in_arg)
        argv.push_back(cur);
    for (auto& a : argv) {  // "%%" inside quotes
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%')
                ++i;
        }
        a = out;
    }
    return argv;
}

TEST(Autostart, ExecValueSurvivesAnyPath) {
    const std::vector<std::string> paths = {
        "/opt/mirel/zudad-ozizu-zavavu",
        "/home/a b/My Apps/zudad",
        "/tmp/quote\"d/it's/x",
        "/tmp/100%/%f/bin",
        "/tmp/$HOME/`id`/back\\slash",
        "/tmp/line\nbreak\ttab",
        " /leading-blank",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        auto value = desktop_exec_value({p, "--minimized"});
        EXPECT_EQ(value.find('\n'), std::string::npos);
        EXPECT_EQ(parse_exec(value), (std::vector<std::string>{p, "--minimized"}));
    }
    EXPECT_EQ(desktop_exec_value({"/usr/bin/zudad", "--minimized"}), "/usr/bin/zudad --minimized");
    EXPECT_EQ(desktop_exec_value({"/a b/c%d"}), "\"/a b/c%%d\"");
}

class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = base::process_env().get("XDG_CONFIG_HOME");
        (void)base::process_env().set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    }
    void TearDown() override {
        if (saved_)
            (void)base::process_env().set("XDG_CONFIG_HOME", *saved_);
        else
            base::process_env().unset("XDG_CONFIG_HOME");
    }
    fs::path entry() { return dir.path() / "config" / "autostart" / "Mirel Agent.desktop"; }

    proc_test::TempDir dir;
    std::optional<std::string> saved_;
};

TEST_F(AutostartTest, SetGetDiagnoseAndRemove) {
    base::log::ScopedCapture logs;
    EXPECT_EQ(autolaunch_get(), false);
    ASSERT_EQ(autolaunch_set(true), true);
    ASSERT_TRUE(fs::exists(entry()));
    const std::string first = proc_test::read_file(entry());
    auto exe = base::current_executable().value().string();
    EXPECT_NE(first.find("Exec=" + desktop_exec_value({exe, "--minimized"}) + "\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("Name=Mirel Agent\n"), std::string::npos);
    EXPECT_EQ(autolaunch_get(), true);
    ASSERT_EQ(autolaunch_set(true), true);
    EXPECT_EQ(proc_test::read_file(entry()), first);

    auto diag = autolaunch_diagnose();
    ASSERT_TRUE(diag);
    EXPECT_EQ(nlohmann::ordered_json(*diag).dump(),
              (nlohmann::ordered_json{{"enabled", true},
                                      {"backend", "XdgAutostart"},
                                      {"config_path", entry().string()},
                                      {"config_exists", true}})
                  .dump());

    ASSERT_EQ(autolaunch_set(false), false);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(autolaunch_get(), false);
    ASSERT_EQ(autolaunch_set(false), false);  // nothing to remove
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO zudad::app::autostart: [autolaunch_get] 当前状态: false",
                                "INFO zudad::app::autostart: [autolaunch_set] 已启用开机自启动",
                                "INFO zudad::app::autostart: [autolaunch_get] 当前状态: true",
                                "INFO zudad::app::autostart: [autolaunch_set] 已启用开机自启动",
                                "INFO zudad::app::autostart: [autolaunch_set] 已禁用开机自启动",
                                "INFO zudad::app::autostart: [autolaunch_get] 当前状态: false",
                                "INFO zudad::app::autostart: [autolaunch_set] 已禁用开机自启动",
                            }));
}

TEST_F(AutostartTest, AnEntryTheDesktopSkipsCountsAsOff) {
    fs::create_directories(entry().parent_path());
    const std::pair<std::string, bool> cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
        // Turned off in the desktop's own start-up settings.
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = false\r\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nX-GNOME-Autostart-enabled=false\n", true},
    };
    for (const auto& [text, on] : cases) {
        std::ofstream(entry()) << text;
        EXPECT_EQ(autolaunch_get(), on) << text;
    }
}

TEST_F(AutostartTest, EnableRefusesMissingOrRelativeExecutables) {
    LoginItem gone("Mirel Agent", (dir.path() / "moved-away").string(), {"--minimized"});
    auto r = gone.enable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "app path doesn't exist: " + (dir.path() / "moved-away").string());
    EXPECT_FALSE(fs::exists(entry()));

    ::chdir(dir.path().c_str());
    std::ofstream("relative-exe") << "";
    LoginItem relative("Mirel Agent", "relative-exe", {});
    EXPECT_EQ(relative.enable().error().message, "app path is not absolute: relative-exe");
}

}  // namespace
}  // namespace zudad
