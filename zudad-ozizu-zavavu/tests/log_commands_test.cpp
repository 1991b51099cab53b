// Log and directory commands and the disk access probe, on real directories and on the logger's
// own daily files.
#include "zudad-ozizu-zavavu/system/log_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/log/log.hpp"
#include "base/process/env.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/util/known_secrets.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Lines = std::vector<std::string>;

class LogCommandsTest : public ::testing::Test {
  protected:
    fs::path write(const std::string& name, const std::string& text, int age_s) {
        auto p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << text;
        fs::last_write_time(p, fs::file_time_type::clock::now() - seconds(age_s));
        return p;
    }
    proc_test::TempDir dir;
};

TEST_F(LogCommandsTest, ReadLogsTable) {
    write("mirel-agent.log.2026-12-14", "old1\nold2\n", 300);
    write("mirel-agent.log.2026-12-15", "a\r\nb\xff\nc\n", 200);
    write("other.LOG", "ignored\n", 0);
    write("mirel-agent.log.2026-12-15.gz", "ignored\n", 0);
    fs::create_directory(dir.path() / "newer.log");  // a folder, however new, is not a file
    struct Case {
        std::optional<std::uint32_t> count;
        Lines lines;
    };
    const Case cases[] = {
        {2, {"c", "b\xEF\xBF\xBD"}},
        {0, {}},
        {4, {"c", "b\xEF\xBF\xBD", "a", "old2"}},
        {std::nullopt, {"c", "b\xEF\xBF\xBD", "a", "old2", "old1"}},
    };
    for (const auto& c : cases) {
        auto got = read_logs(dir.path(), c.count);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.lines);
    }
    // Another program's *.log file comes after ours; a last line without a line feed counts.
    write("app.log", "x\n\ny", 100);
    EXPECT_EQ(read_logs(dir.path(), 7),
              (Lines{"c", "b\xEF\xBF\xBD", "a", "old2", "old1", "y", ""}));
}

// Which file comes first never hangs on when each was last written: a line of ours written a few
// milliseconds after another program's (or an hour before) leaves the order as it was, and other
// programs' files come in name order.
TEST_F(LogCommandsTest, FileOrderDoesNotDependOnModificationTimes) {
    const auto now = fs::file_time_type::clock::now();
    auto touch = [&](const char* name, fs::file_time_type::duration offset) {
        fs::last_write_time(dir.path() / name, now + offset);
    };
    write("mirel-agent.log.2026-12-15", "yesterday\n", 0);
    write("mirel-agent.log.2026-12-16", "ours 1\nours 2\n", 0);
    write("mcp-proxy.log", "proxy\n", 0);
    write("npm.log", "npm\n", 0);
    const Lines expected{"ours 2", "ours 1", "yesterday", "proxy", "npm"};
    for (auto foreign :
         {-milliseconds(20), milliseconds(0), milliseconds(20), milliseconds(3600'000)}) {
        touch("mirel-agent.log.2026-12-15", -hours(24));
        touch("mirel-agent.log.2026-12-16", milliseconds(0));
        touch("mcp-proxy.log", foreign);
        touch("npm.log", -foreign);
        auto got = read_logs(dir.path(), 10);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, expected) << "other programs' files " << foreign.count() << " ms apart";
    }
    // yesterday's file written last (moved, touched) is still yesterday's
    touch("mirel-agent.log.2026-12-15", hours(1));
    EXPECT_EQ(read_logs(dir.path(), 2), (Lines{"ours 2", "ours 1"}));
}

TEST_F(LogCommandsTest, TailOfALargeFileAndTheDefaultCount) {
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    write("mirel-agent.log.2026-12-16", text, 0);
    auto got = read_logs(dir.path(), std::nullopt);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 100u);
    EXPECT_EQ(got->front(), "line 4999 " + std::string(40, 'x'));
    EXPECT_EQ(got->back(), "line 4900 " + std::string(40, 'x'));
    EXPECT_EQ(read_logs(dir.path(), 6000)->size(), 5000u);
}

// Other programs keep their own logs in the directory (the MCP proxy's, npm's), unmasked: the
// page gets their lines masked whole, and the logger's own records masked in their message, with
// what is held now, never in their header (a target named "secret" names no secret).
TEST_F(LogCommandsTest, LinesOfOtherProgramsReachThePageMasked) {
    write("mirel-agent.log.2026-12-16",
          "2026-12-16T00:00:00.000000Z  WARN zudad::plugins::secret: [Secret] ⚠️ "
          "系统密钥服务不可用\n"
          "2026-12-16T00:00:01.000000Z  WARN mirel_agent_core::service: [McpProxy stderr] "
          "GET https://****@mcp.test/sse token=***\n"
          "2026-12-16T00:00:02.000000Z DEBUG zudad::store: held later: HELDpw-81c2e\n"
          "  a record's further line: HELDpw-81c2e\n",
          100);
    write("mcp-proxy.log",
          "connecting to https://bob:Pw7Qz4Xk9Lm2@mcp.test/sse\n"
          "{\"env\": {\"API_TOKEN\": \"tok-Vb8Rt5Hs3\"}} token=tok-Vb8Rt5Hs3\n"
          "2026-12-16T00:00:02.000000Z  WARN zudad::plugins::secret: [Secret] HELDpw-81c2e\n",
          0);
    const base::SecretHold held({"HELDpw-81c2e"});
    const auto got = read_logs(dir.path(), 7);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 7u);
    // Ours first, newest line first; then the other program's file.
    EXPECT_EQ(Lines(got->begin(), got->begin() + 4),
              (Lines{"  a record's further line: ***",
                     "2026-12-16T00:00:02.000000Z DEBUG zudad::store: held later: ***",
                     "2026-12-16T00:00:01.000000Z  WARN mirel_agent_core::service: [McpProxy stderr] "
                     "GET https://****@mcp.test/sse token=***",
                     "2026-12-16T00:00:00.000000Z  WARN zudad::plugins::secret: [Secret] ⚠️ "
                     "系统密钥服务不可用"}));
    // Another program's line that reads like one of ours is still masked whole.
    EXPECT_TRUE(
        (*got)[4].starts_with("2026-12-16T00:00:02.000000Z  WARN zudad::plugins::secret: ***"))
        << (*got)[4];
    EXPECT_EQ((*got)[4].find("HELDpw"), std::string::npos);
    EXPECT_EQ(Lines(got->begin() + 5, got->end()),
              (Lines{"{\"env\": {\"API_TOKEN\": \"***\"}} token=***",
                     "connecting to https://****@mcp.test/sse"}));
}

TEST_F(LogCommandsTest, MissingDirectory) {
    auto gone = dir.path() / "nope";
    EXPECT_EQ(read_logs(gone, 1).error().message,
              "Failed to read log directory: No such file or directory (os error 2)");
    HeadlessGui gui;
    EXPECT_EQ(open_log_directory(gone, gui).error().message,
              "Failed to open log directory: No such file or directory (os error 2)");
    EXPECT_EQ(log_dir_get(gone), gone.string());
    EXPECT_EQ(open_log_directory(dir.path(), gui), true);
    EXPECT_EQ(gui.opened_paths(), (Lines{dir.path().string()}));
}

TEST_F(LogCommandsTest, FolderDialog) {
    base::Runtime rt(2);
    HeadlessGui gui;
    EXPECT_EQ(base::test::run_on(rt, dialog_select_directory(gui)).error().message,
              "目录选择被取消");
    gui.set_folder_choice("/home/u/work");
    EXPECT_EQ(base::test::run_on(rt, dialog_select_directory(gui)), "/home/u/work");
}

// The logger's real lines of two UTC days, read back newest first.
TEST_F(LogCommandsTest, ReadsTheLoggersDailyFiles) {
    auto at = [](sys_days day, minutes m) {
        return system_clock::time_point(day + m).time_since_epoch().count();
    };
    auto now = std::make_shared<std::atomic<system_clock::rep>>(at(2026y / 12 / 15, 23h + 59min));
    base::log::LogOptions o;
    o.log_dir = dir.path() / "logs";
    o.console = false;
    o.filter = base::log::Filter::parse("info").value();
    o.clock = [now] { return system_clock::time_point(system_clock::duration(now->load())); };
    ASSERT_TRUE(base::log::init_logging(o));
    MLOG_INFO("zudad::app", "[Setup] day one");
    now->store(at(2026y / 12 / 16, 1min));
    MLOG_INFO("zudad::app", "[Setup] day two");
    MLOG_WARN("zudad::app", "[Tray] still day two");
    ASSERT_TRUE(base::log::shutdown_logging());
    fs::last_write_time(o.log_dir / "mirel-agent.log.2026-12-15",
                        fs::file_time_type::clock::now() - hours(1));

    auto got = read_logs(o.log_dir, 3);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (Lines{"2026-12-16T00:01:00.000000Z  WARN zudad::app: [Tray] still day two",
                           "2026-12-16T00:01:00.000000Z  INFO zudad::app: [Setup] day two",
                           "2026-12-15T23:59:00.000000Z  INFO zudad::app: [Setup] day one"}));
}

class DiskAccessTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = base::process_env().get("XDG_DATA_HOME"); }
    void TearDown() override {
        if (saved_)
            (void)base::process_env().set("XDG_DATA_HOME", *saved_);
        else
            base::process_env().unset("XDG_DATA_HOME");
    }
    proc_test::TempDir dir;
    std::optional<std::string> saved_;
};

TEST_F(DiskAccessTest, ReadableAndMissing) {
    base::log::ScopedCapture logs;
    (void)base::process_env().set("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(check_disk_access(), true);
    EXPECT_EQ(logs.lines(),
              (Lines{"INFO zudad::app::log_commands: [Permissions] 开始检查完全磁盘访问权限...",
                     "INFO zudad::app::log_commands: [Permissions] 尝试访问受保护目录: " +
                         dir.path().string(),
                     "INFO zudad::app::log_commands: [Permissions] 完全磁盘访问权限已授予"}));

    logs.clear();
    (void)base::process_env().set("XDG_DATA_HOME", (dir.path() / "absent").string());
    EXPECT_EQ(check_disk_access().error().message,
              "检查权限时出错: No such file or directory (os error 2)");
    EXPECT_TRUE(
        logs.contains("ERROR zudad::app::log_commands: [Permissions] "
                      "检查完全磁盘访问权限时出错: No such file or directory (os error 2)"));
}

TEST_F(DiskAccessTest, RefusedIsAnAnswerNotAFailure) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    base::log::ScopedCapture logs;
    fs::create_directory(dir.path() / "locked");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    (void)base::process_env().set("XDG_DATA_HOME", (dir.path() / "locked").string());
    EXPECT_EQ(check_disk_access(), false);
    EXPECT_TRUE(
        logs.contains("WARN zudad::app::log_commands: [Permissions] 完全磁盘访问权限被拒绝: "
                      "Permission denied (os error 13)"));
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace zudad
