// init_logging end to end: the file and console outputs, the filter from the environment,
// daily files by UTC date, and the failure paths.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/log/log.hpp"
#include "base/tests/process_test_support.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using base::log::Filter;
using base::log::LevelFilter;
using base::log::LogOptions;

using proc_test::read_file;

// Returns bare file names, sorted because directory iteration has no defined order and the tests
// compare whole lists.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A clock the test moves by hand.
struct ManualClock {
    // Shared, so that every function made by fn() sees later set() calls and keeps the counter
    // alive by itself. Atomic, so that another thread may read the clock while the test moves it.
    std::shared_ptr<std::atomic<system_clock::rep>> now =
        std::make_shared<std::atomic<system_clock::rep>>();
    void set(system_clock::time_point tp) { now->store(tp.time_since_epoch().count()); }
    std::function<base::SystemTime()> fn() const {
        return [n = now] { return system_clock::time_point(system_clock::duration(n->load())); };
    }
};

// sys_days counts from the UTC epoch, so the result is a UTC time whatever the local zone is.
system_clock::time_point utc(sys_days day, system_clock::duration d) {
    return day + d;
}

// Gives each test its own directory, a temporary file standing in for the console, and a manual
// clock. Tests set the clock, install logging from options(), log, and shut logging down before
// they read any output, because lines are queued and written later.
class LogOutput : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("log_output_" +
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Leftovers of an earlier run would be appended to and would break the exact comparisons.
        fs::remove_all(dir_);
        console_ = std::tmpfile();
        ASSERT_NE(console_, nullptr);
        // Both variables change what init_logging does, so a value from the developer's shell must
        // not leak into a test.
        unsetenv("MIREL_LOG");
        unsetenv("NO_COLOR");
    }
    void TearDown() override {
        // Logging writes to console_, so it has to stop before the stream is closed. Tests that
        // have already shut it down call this a second time.
        base::log::shutdown_logging();
        std::fclose(console_);
        unsetenv("MIREL_LOG");
        unsetenv("NO_COLOR");
    }

    LogOptions options() {
        LogOptions o;
        // Neither level exists yet, so init_logging has to create the whole path.
        o.log_dir = dir_ / "nested" / "logs";
        o.console_stream = console_;
        o.clock = clock_.fn();
        // A fixed false keeps console text comparable; the colour test resets it so that NO_COLOR
        // decides.
        o.color = false;
        return o;
    }

    // Reads the console file from its start, so it returns the output of every run since the last
    // truncation. The position is left at the end.
    std::string console_text() {
        std::fflush(console_);
        std::rewind(console_);
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, console_))
            out.append(buf, n);
        return out;
    }

    fs::path logs() const { return dir_ / "nested" / "logs"; }

    fs::path dir_;
    std::FILE* console_ = nullptr;
    ManualClock clock_;
};

TEST_F(LogOutput, FileLineFormatIsExact) {
    // The nanoseconds show that the fraction is cut and not rounded: 123'456'789 must print as
    // .123456, not .123457.
    clock_.set(
        utc(2026y / December / 16d, hours(7) + minutes(8) + seconds(9) + nanoseconds(123'456'789)));
    ASSERT_TRUE(base::log::init_logging(options()));
    MLOG_INFO("mirel_agent::setup", "[Tray] 托盘已创建 ✅");
    MLOG_WARN("mirel_agent::setup", "[Tray] w");
    MLOG_ERROR("agent_runner::service", "[ChatHandler] e {}", 1);
    MLOG_DEBUG("agent_runner::service", "hidden by the default filter");
    ASSERT_TRUE(base::log::shutdown_logging());
    EXPECT_EQ(files_in(logs()), std::vector<std::string>{"mirel-agent.log.2026-12-16"});
    // Levels are right-aligned to five characters, which is why INFO and WARN follow two spaces
    // and ERROR one.
    EXPECT_EQ(read_file(logs() / "mirel-agent.log.2026-12-16"),
              "2026-12-16T07:08:09.123456Z  INFO mirel_agent::setup: [Tray] 托盘已创建 ✅\n"
              "2026-12-16T07:08:09.123456Z  WARN mirel_agent::setup: [Tray] w\n"
              "2026-12-16T07:08:09.123456Z ERROR agent_runner::service: [ChatHandler] e 1\n");
}

TEST_F(LogOutput, RealClockLinesMatchTheTimestampShape) {
    auto o = options();
    // With no clock given the real time is used, so only the shape of the line can be checked.
    o.clock = nullptr;
    o.filter = Filter::at(LevelFilter::Trace);
    ASSERT_TRUE(base::log::init_logging(o));
    MLOG_TRACE("x::y", "t");
    ASSERT_TRUE(base::log::shutdown_logging());
    // Around midnight the record may belong to the previous day's file.
    std::string text;
    // Joining all files makes the check independent of which date the record fell on. regex_match
    // must cover the whole text, so it also proves that there is exactly one line.
    for (const auto& name : files_in(logs()))
        text += read_file(logs() / name);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z TRACE x::y: t\n)")))
        << text;
}

TEST_F(LogOutput, ConsoleLineHasThreadIdSourceAndColoursUnlessNoColor) {
    clock_.set(utc(2026y / December / 16d, hours(1)));
    ASSERT_TRUE(base::log::init_logging(options()));
    // The statement after this one computes its number as __LINE__ - 1, so nothing may come
    // between them.
    MLOG_INFO("mirel_agent", "[Services] 启动");
    const int line = __LINE__ - 1;
    base::log::shutdown_logging();
    const std::string plain = console_text();
    EXPECT_TRUE(std::regex_match(
        plain, std::regex("2026-12-16T01:00:00\\.000000Z  INFO ThreadId\\(\\d{2,}\\) mirel_agent: "
                          "base/tests/log_output_test\\.cpp:" +
                          std::to_string(line) + ": \\[Services\\] 启动\n")))
        << plain;

    struct Case {
        const char* no_color;  // nullptr: unset
        bool colours;
    };
    // An unset or empty NO_COLOR leaves colours on; any other value turns them off, even the word
    // false.
    for (const Case c :
         {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"false", false}}) {
        if (c.no_color) {
            setenv("NO_COLOR", c.no_color, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        // All cases share one console file. Without emptying it, escape codes from a coloured run
        // would still be found in the runs that must be plain. The rewind makes the next write
        // start at offset 0.
        std::rewind(console_);
        ASSERT_EQ(ftruncate(fileno(console_), 0), 0);
        auto o = options();
        o.color.reset();
        ASSERT_TRUE(base::log::init_logging(o));
        MLOG_WARN("mirel_agent", "w");
        base::log::shutdown_logging();
        const std::string text = console_text();
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colours)
            << "NO_COLOR=" << (c.no_color ? c.no_color : "<unset>") << ": " << text;
    }
    // The file has gathered lines from every run above, including those with a coloured console,
    // and must hold no escape code.
    EXPECT_EQ(read_file(logs() / "mirel-agent.log.2026-12-16").find('\x1b'), std::string::npos);
}

TEST_F(LogOutput, FilterComesFromMirelLog) {
    clock_.set(utc(2026y / December / 16d, hours(1)));
    struct Case {
        const char* env;
        std::string want;
    };
    // Columns are the MIREL_LOG value and the file text left after the timestamps are removed. The
    // value with the unknown level loud falls back to info as a whole, so its valid debug part has
    // no effect. The target agent does not cover agent_runner, which therefore gets the warn
    // default and logs nothing.
    const Case cases[] = {
        {nullptr, " INFO agent_runner: i\n"},
        {"debug", "DEBUG agent_runner: d\n INFO agent_runner: i\n"},
        {"debug,agent_runner=loud", " INFO agent_runner: i\n"},
        {"agent_runner=debug,info", "DEBUG agent_runner: d\n INFO agent_runner: i\n"},
        {"agent=debug,warn", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        if (c.env) {
            setenv("MIREL_LOG", c.env, 1);
        } else {
            unsetenv("MIREL_LOG");
        }
        // Every case logs on the same date, and an existing file is appended to, so the previous
        // case's lines have to go first.
        fs::remove_all(dir_);
        auto o = options();
        o.console = false;
        ASSERT_TRUE(base::log::init_logging(o));
        MLOG_DEBUG("agent_runner", "d");
        MLOG_INFO("agent_runner", "i");
        base::log::shutdown_logging();
        std::string text = read_file(logs() / "mirel-agent.log.2026-12-16");
        // Strips the timestamp and one space: "2026-12-16T01:00:00.000000Z  INFO" becomes " INFO",
        // with the alignment space kept.
        text = std::regex_replace(text, std::regex(R"(\S+Z )"), "");
        EXPECT_EQ(text, c.want) << "MIREL_LOG=" << (c.env ? c.env : "<unset>");
    }
}

TEST_F(LogOutput, FilesFollowTheUtcDateOfEachRecord) {
    // Los Angeles is eight hours behind UTC in December, so 00:00 UTC on the 17th is still 16:00
    // on the 16th there. A file chosen by local date would put the midnight line in the wrong
    // place.
    setenv("TZ", "America/Los_Angeles", 1);  // the local zone must not matter
    tzset();
    const sys_days day = 2026y / December / 16d;
    clock_.set(utc(day, hours(10)));
    ASSERT_TRUE(base::log::init_logging(options()));
    MLOG_INFO("t", "first start");
    base::log::shutdown_logging();
    ASSERT_TRUE(base::log::init_logging(options()));  // same day: appends
    clock_.set(utc(day, hours(24) - microseconds(1)));
    MLOG_INFO("t", "last of the day");
    // The previous line may still be queued when the clock moves, so it lands in the right file
    // only if each record carries the time at which it was logged.
    clock_.set(utc(day, hours(24)));
    MLOG_INFO("t", "midnight");
    base::log::shutdown_logging();
    const std::string day1 = read_file(logs() / "mirel-agent.log.2026-12-16");
    EXPECT_EQ(day1,
              "2026-12-16T10:00:00.000000Z  INFO t: first start\n"
              "2026-12-16T23:59:59.999999Z  INFO t: last of the day\n");

    clock_.set(utc(day + days(3), hours(0)));  // a start days later: a new file, the old untouched
    ASSERT_TRUE(base::log::init_logging(options()));
    MLOG_INFO("t", "later");
    base::log::shutdown_logging();
    // No file for the 18th: days without a start or a record leave no gap filler.
    EXPECT_EQ(files_in(logs()),
              (std::vector<std::string>{"mirel-agent.log.2026-12-16", "mirel-agent.log.2026-12-17",
                                        "mirel-agent.log.2026-12-19"}));
    EXPECT_EQ(read_file(logs() / "mirel-agent.log.2026-12-16"), day1);
    EXPECT_EQ(read_file(logs() / "mirel-agent.log.2026-12-17"),
              "2026-12-17T00:00:00.000000Z  INFO t: midnight\n");
    // The zone belongs to the whole process, so it is put back for the tests that follow.
    unsetenv("TZ");
    tzset();
}

TEST_F(LogOutput, ShutdownFlushesEveryQueuedLine) {
    clock_.set(utc(2026y / December / 16d, hours(1)));
    auto o = options();
    o.console = false;
    ASSERT_TRUE(base::log::init_logging(o));
    for (int i = 0; i < 20'000; ++i)
        MLOG_INFO("t", "line {}", i);
    // True means the queue was drained within the limit, so the file can be read at once. The
    // count then shows that no line was dropped, and the ending that the last one was written.
    ASSERT_TRUE(base::log::shutdown_logging(seconds(30)));
    const std::string text = read_file(logs() / "mirel-agent.log.2026-12-16");
    EXPECT_EQ(std::ranges::count(text, '\n'), 20'000);
    EXPECT_TRUE(text.ends_with(" INFO t: line 19999\n"));
}

TEST_F(LogOutput, ProcessExitFlushesQueuedLines) {
    clock_.set(utc(2026y / December / 16d, hours(1)));
    auto o = options();
    o.console = false;
    // The statement runs in a child process, which installs its own logging; the parent never
    // does. Exit code 3 tells a failed start from lost lines. std::exit runs the normal exit
    // handlers without an explicit shutdown_logging, and that path is what must flush.
    EXPECT_EXIT(
        {
            if (!base::log::init_logging(o))
                std::_Exit(3);
            // Exit right after a burst: no hang, no crash, nothing lost.
            for (int i = 0; i < 20'000; ++i)
                MLOG_INFO("t", "line {}", i);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    // Written by the child, read here by the parent after the child has ended.
    const std::string text = read_file(logs() / "mirel-agent.log.2026-12-16");
    EXPECT_EQ(std::ranges::count(text, '\n'), 20'000);
}

TEST_F(LogOutput, DirectoryFailureIsReportedAndNothingIsInstalled) {
    fs::create_directories(dir_);
    // A regular file named nested makes it impossible to create nested/logs.
    std::ofstream(dir_ / "nested") << "a file where a directory should be";
    testing::internal::CaptureStderr();
    const auto r = base::log::init_logging(options());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("[Logger] Failed to initialize logger: "))
        << r.error().display();
    // The same text goes to standard error and to the caller, once and with nothing around it.
    EXPECT_EQ(err, r.error().display() + "\n");
    EXPECT_FALSE(base::log::enabled(base::log::Level::Error, "t"));
}

TEST_F(LogOutput, UnopenableFileFallsBackToConsoleOnly) {
    clock_.set(utc(2026y / December / 16d, hours(1)));
    // The log directory itself is fine; only opening the day's file fails, which is not fatal to
    // init_logging.
    fs::create_directories(logs() / "mirel-agent.log.2026-12-16");  // a directory in the way
    testing::internal::CaptureStderr();
    ASSERT_TRUE(base::log::init_logging(options()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(
        "initializing rolling file appender failed: failed to create initial log file: "))
        << err;
    MLOG_INFO("t", "still on the console");
    base::log::shutdown_logging();
    // The source path after the target appears in console lines but not in file lines.
    EXPECT_NE(console_text().find("t: base/tests/log_output_test.cpp:"), std::string::npos);
}

TEST_F(LogOutput, SecondInitWhileInstalledFails) {
    ASSERT_TRUE(base::log::init_logging(options()));
    // The refused call must leave the first installation in place; only a shutdown makes room for
    // another.
    EXPECT_FALSE(base::log::init_logging(options()));
    base::log::shutdown_logging();
    EXPECT_TRUE(base::log::init_logging(options()));
}

TEST_F(LogOutput, SpdlogDefaultLoggerIsForwarded) {
    clock_.set(utc(2026y / December / 16d, hours(1)));
    auto o = options();
    o.console = false;
    ASSERT_TRUE(base::log::init_logging(o));
    // Messages sent straight to spdlog arrive under the target spdlog, and only the info one
    // reaches the file.
    spdlog::info("from a library {}", 7);
    spdlog::debug("filtered out");
    base::log::shutdown_logging();
    EXPECT_EQ(read_file(logs() / "mirel-agent.log.2026-12-16"),
              "2026-12-16T01:00:00.000000Z  INFO spdlog: from a library 7\n");
}

}  // namespace
