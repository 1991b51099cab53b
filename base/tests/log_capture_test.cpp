/*
 * Checks how log records reach a ScopedCapture, which collects them in memory with no logger
 * installed. A log macro evaluates its arguments only when some listener wants that level and
 * target, and the record then goes to the captures that accept it. A capture listens for its own
 * scope, so declaration order and closing braces decide what it sees. The last test covers
 * escape_control, which keeps one message on one line.
 */
#include "base/log/capture.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace {

using base::log::Level;
using base::log::LevelFilter;
using base::log::ScopedCapture;

TEST(LogCapture, SeesRecordsWithoutInitAtItsOwnLevel) {
    ScopedCapture all;
    // The expected number is that of the statement right below, so the two must stay adjacent.
    const int line = __LINE__ + 1;
    MLOG_DEBUG("agent_abstraction::launcher::lifecycle", "[Launcher] 启动 {} (pid={})", "agent",
               42);
    MLOG_TRACE("t", "trace too");
    MLOG_ERROR("t", "❌ failed: {}", "boom");
    EXPECT_EQ(all.lines(),
              (std::vector<std::string>{
                  "DEBUG agent_abstraction::launcher::lifecycle: [Launcher] 启动 agent (pid=42)",
                  "TRACE t: trace too", "ERROR t: ❌ failed: boom"}));
    const auto first = all.records().front();
    EXPECT_EQ(first.level, Level::Debug);
    EXPECT_EQ(first.file, "base/tests/log_capture_test.cpp");
    EXPECT_EQ(first.line, line);
}

TEST(LogCapture, LevelAndTargetLimitsAndNesting) {
    ScopedCapture warn_up(LevelFilter::Warn);
    // Both captures are live at once and filter separately. The target limit matches at a ::
    // boundary, so agent_runner_x reaches only warn_up.
    ScopedCapture runner_only(LevelFilter::Trace, "agent_runner");
    MLOG_INFO("agent_runner::service", "a");
    MLOG_WARN("agent_runner_x", "b");
    MLOG_ERROR("agent_runner", "c");
    EXPECT_EQ(warn_up.lines(),
              (std::vector<std::string>{"WARN agent_runner_x: b", "ERROR agent_runner: c"}));
    EXPECT_EQ(runner_only.lines(),
              (std::vector<std::string>{"INFO agent_runner::service: a", "ERROR agent_runner: c"}));
    EXPECT_TRUE(runner_only.contains("INFO agent_runner::service: a"));
    runner_only.clear();
    EXPECT_TRUE(runner_only.lines().empty());
}

TEST(LogCapture, FilteredRecordsAreNeitherFormattedNorKept) {
    // Counts argument evaluations: of the four calls below only the info one, inside the live
    // capture, may run costly().
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return 1;
    };
    MLOG_ERROR("t", "nobody listens {}", costly());  // no logger, no capture
    {
        ScopedCapture info(LevelFilter::Info);
        MLOG_DEBUG("t", "below the capture {}", costly());
        MLOG_INFO("t", "kept {}", costly());
        EXPECT_EQ(info.lines(), std::vector<std::string>{"INFO t: kept 1"});
    }
    MLOG_ERROR("t", "capture gone {}", costly());
    EXPECT_EQ(evaluated, 1);
    EXPECT_FALSE(base::log::enabled(Level::Error, "t"));
}

TEST(LogEscape, ControlCharactersCannotForgeLines) {
    // The nul case passes its length because a plain C string would end at the nul. C2 9B encodes
    // the control character U+009B and is escaped, while C2 A0, a no-break space, is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"plain 中文 ✅", "plain 中文 ✅"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"x\n2026-12-16T07:08:09.123456Z  INFO fake: y",
         "x\\n2026-12-16T07:08:09.123456Z  INFO fake: y"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"esc\x1b[31mred\x7f", "esc\\u{1b}[31mred\\u{7f}"},
        {"c1\xC2\x9b"
         "2J",
         "c1\\u{9b}2J"},
        {"bad\xFF\xC3", "bad\\xff\\xc3"},
        {"nbsp\xC2\xA0ok", "nbsp\xC2\xA0ok"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base::log::escape_control(in), out);
    }
}

}  // namespace
