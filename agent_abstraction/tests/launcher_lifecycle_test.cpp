// Guard, reaper and stderr reader against real `sh` process trees.
#include "agent_abstraction/launcher/lifecycle.hpp"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_abstraction/tests/launcher_test_support.hpp"
#include "base/async/time.hpp"
#include "base/process/child.hpp"
#include "base/tests/secret_cuts.hpp"

namespace agent_abstraction::launcher {
namespace {

using namespace launcher_test;
namespace fs = std::filesystem;

// Runs small shell scripts as agents and checks who may end them and what is logged: a graceful
// stop, the release of the last guard, a cancel signal, or the script's own end. The fixture's
// start() spawns a script and hands its process group to a guard, its child to a reaper task and,
// on request, its stderr to a reader task, with one cancellation token between them. Tests then
// act on the guard and read the result from the token, the abnormal flag, the live processes and
// the captured log. Guard, reaper and reader log from different tasks, so the capture is cleared
// before an action whose exact lines are compared, and lines of other tasks are polled for.
constexpr std::string_view kProject = "proj-1";

// What a test keeps of a started script. The child itself has moved into the reaper task by then,
// so the pid is stored here for process checks and for building expected log lines.
struct Agent {
    // Held by pointer so that a test can choose the moment of release with reset().
    std::shared_ptr<AgentLifecycleGuard> guard;
    // Shared with the reaper task, which sets it when the process ends without having been asked
    // to.
    std::shared_ptr<std::atomic<bool>> abnormal;
    // Its copies in the guard, the reaper and the reader share one state: a stop cancels it from
    // outside, and the reaper fires it when the process ends by itself.
    base::CancellationToken token;
    pid_t pid = 0;
};

class LifecycleTest : public LauncherTest {
  protected:
    // Starts `script` in the temp dir as a group leader with its reaper (and stderr reader), the
    // way the launch wires an agent. Waits for the file "ready" when `ready` is set.
    Agent start(const std::string& script, bool ready = true, bool read_stderr = false,
                std::shared_ptr<StderrRecord> record = nullptr) {
        // The order below matters: the stderr pipe and the group handle are taken from the child
        // first, because the reaper call at the end moves the child away.
        base::ProcessSpec process_spec;
        process_spec.program = "sh";
        process_spec.args = {"-c", script};
        process_spec.env = {{"PATH", "/usr/bin:/bin"}};
        process_spec.cwd = dir.path();
        // Without a reader the stream goes to the null device, since a pipe that nobody drains
        // would block a script that writes much.
        process_spec.stderr_mode = read_stderr ? base::Stdio::Pipe : base::Stdio::Null;
        auto child = base::spawn(rt.executor(), process_spec);
        EXPECT_TRUE(child.has_value()) << child.error().display();
        Agent agent;
        agent.abnormal = std::make_shared<std::atomic<bool>>(false);
        agent.pid = child->pid();
        if (read_stderr) {
            base::spawn(rt.executor(), forward_agent_stderr(*child->take_stderr(), agent.token,
                                                            std::move(record)));
        }
        agent.guard = std::make_shared<AgentLifecycleGuard>(std::string(kProject), "sid-1",
                                                            agent.token, child->group());
        // From here on the reaper owns the child and waits for it; the test knows the process by
        // agent.pid alone.
        base::spawn(rt.executor(), run_process_reaper(std::string(kProject), std::move(*child),
                                                      agent.token, agent.abnormal));
        // The reaper's first line comes from its own task: waited for here, so that no test's
        // capture of what its own action logged catches it late.
        const std::string watching =
            fmt::format("开始监控 Agent 进程: project_id={}, pid={},", kProject, agent.pid);
        // The expected text ends in a comma after the pid, so pid 12 does not match a line about
        // pid 123.
        EXPECT_TRUE(eventually([&] { return logged_containing(kLifecycleLog, watching); }, 10s));
        // Scripts that end at once never create the file and pass false; for the others it shows
        // that traps are set and pid files are written.
        if (ready) {
            EXPECT_TRUE(eventually([&] { return fs::exists(dir.path() / "ready"); }, 10s));
        }
        return agent;
    }

    // Needs a start() that waited for "ready": the scripts write their pid files before they touch
    // it. An empty or missing file would make stoi throw. The newline that echo adds is ignored by
    // stoi.
    pid_t read_pid(const std::string& name) {
        return std::stoi(proc_test::read_file(dir.path() / name));
    }

    // Messages under the lifecycle target since the last capture.clear(), in the order they were
    // logged.
    std::vector<std::string> lifecycle() const { return messages(kLifecycleLog); }
};

// A tree: the leader traps TERM (records it), one grandchild dies on TERM, one ignores it.
constexpr const char* kTree =
    "trap 'echo term >> leader.log; exit 0' TERM\n"
    "sleep 1000 & echo $! > plain.pid\n"
    "sh -c 'trap \"\" TERM; exec sleep 1000' & echo $! > stubborn.pid\n"
    "touch ready\n"
    "while :; do sleep 0.05; done\n";

// Three reactions to SIGTERM in one group: the leader notes it and exits 0, the plain sleep dies
// of it, and the stubborn one ignores it, because an ignored signal stays ignored across exec. The
// last one is gone after the stop only because a SIGKILL to the group follows the SIGTERM.
TEST_F(LifecycleTest, StopTerminatesTheWholeTreeGracefully) {
    auto agent = start(kTree);
    const pid_t plain = read_pid("plain.pid");
    const pid_t stubborn = read_pid("stubborn.pid");
    // Both must be alive here, or the checks for their absence after the stop would prove nothing.
    ASSERT_TRUE(running(plain));
    ASSERT_TRUE(running(stubborn));

    run(agent.guard->stop());

    EXPECT_TRUE(agent.token.is_cancelled());
    EXPECT_TRUE(agent.guard->is_stopped());
    EXPECT_TRUE(file_has(dir.path() / "leader.log", "term")) << "the leader got no SIGTERM";
    EXPECT_TRUE(group_gone(agent.pid));
    EXPECT_FALSE(running(plain));
    EXPECT_FALSE(running(stubborn));
    // The reaper logs from its own task, so this line can come after stop() has returned.
    EXPECT_TRUE(eventually([&] { return logged_containing(kLifecycleLog, "正常退出"); }));
    EXPECT_FALSE(agent.abnormal->load());

    const auto pgid = std::to_string(agent.pid);
    EXPECT_TRUE(logged(kLifecycleLog,
                       "Gracefully stopping Claude agent for project: proj-1, pgid=" + pgid));
    EXPECT_TRUE(logged(kLifecycleLog, "已发送信号到进程组: pgid=" + pgid + ", signal=SIGTERM"));
    EXPECT_TRUE(logged(kLifecycleLog, "已强制终止进程组: pgid=" + pgid));
    EXPECT_TRUE(logged(kLifecycleLog, "✅ Claude process group stopped: pgid=" + pgid));
    EXPECT_TRUE(
        logged(kLifecycleLog,
               "[ProcessReaper] cancel_token 已被外部取消，跳过: project_id=proj-1, pid=" + pgid));

    // A second stop only says so; the release of a stopped guard sends nothing.
    capture.clear();
    // The exact list below also proves what is missing: no line about a signal sent or a group
    // killed, from the second stop or from the release.
    run(agent.guard->stop());
    agent.guard.reset();
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{
                               "Agent already stopped, skipping graceful stop",
                               "[Claude] AgentLifecycleGuard::drop 开始: project_id=proj-1, pgid=" +
                                   pgid + ", strong_count=1, is_stopped=true",
                               "[Claude] AgentLifecycleGuard::drop 完成: project_id=proj-1",
                           }));
}

// The ignored SIGTERM carries over to the sleep that replaces the shell, so the stop has to sit
// out its whole grace period before it kills. The elapsed time is therefore checked from below: a
// shorter one would mean that SIGKILL came early.
TEST_F(LifecycleTest, StopKillsALeaderThatIgnoresTerm) {
    auto agent = start("trap '' TERM\ntouch ready\nexec sleep 1000\n");
    const auto begin = std::chrono::steady_clock::now();
    run(agent.guard->stop());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, kGracefulStopWait);
    EXPECT_TRUE(group_gone(agent.pid));
    // One argument fills both pid and pgid, as the agent leads its own group. The token was
    // cancelled before the kill, hence was_cancelled=true next to signal 9, and the flag stays
    // false.
    EXPECT_TRUE(eventually([&] {
        return logged(kLifecycleLog,
                      fmt::format("[ProcessReaper] Agent 进程异常退出: project_id=proj-1, pid={0}, "
                                  "pgid={0}, exit_code=None, signal=Some(9), was_cancelled=true",
                                  agent.pid));
    })) << fmt::format("{}", fmt::join(lifecycle(), "\n"));
    // Asked for: not abnormal.
    EXPECT_FALSE(agent.abnormal->load());
}

// A stop that is dropped while it waits must not leave a delayed kill behind, and must not count
// as done either. If the guard were marked stopped, its release would send nothing and the process
// would stay.
TEST_F(LifecycleTest, AbandonedStopSendsNoKillAndTheLastReleaseDoes) {
    auto agent = start("trap '' TERM\ntouch ready\nexec sleep 1000\n");
    // A false result means the 100 ms ran out first; the stop is still in its grace period, as
    // this agent ignores SIGTERM.
    EXPECT_FALSE(run(base::with_timeout(agent.guard->stop(), 100ms)));
    EXPECT_FALSE(agent.guard->is_stopped());
    // Waits 200 ms past the point where an uninterrupted stop would have sent SIGKILL.
    std::this_thread::sleep_for(kGracefulStopWait + 200ms);
    EXPECT_TRUE(running(agent.pid)) << "SIGKILL sent by an abandoned stop";

    agent.guard.reset();
    EXPECT_TRUE(group_gone(agent.pid));
}

// Copies of a guard count as holders of the same group. Releasing one of two merely logs;
// releasing the last one cancels the token and kills the group with SIGKILL straight away, with no
// grace period.
TEST_F(LifecycleTest, LastReleaseKillsAtOnceWithoutTerm) {
    auto agent = start(kTree);
    const pid_t plain = read_pid("plain.pid");
    const pid_t stubborn = read_pid("stubborn.pid");
    const auto pgid = std::to_string(agent.pid);

    // Another holder remains: nothing happens.
    capture.clear();
    auto copy = std::make_unique<AgentLifecycleGuard>(*agent.guard);
    // The count is logged before the holder is taken off: the first release below reports
    // strong_count=2, the last one strong_count=1.
    EXPECT_EQ(agent.guard->holder_count(), 2u);
    agent.guard.reset();
    EXPECT_FALSE(agent.token.is_cancelled());
    EXPECT_TRUE(running(agent.pid));
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{
                               "[Claude] AgentLifecycleGuard::drop 开始: project_id=proj-1, pgid=" +
                                   pgid + ", strong_count=2, is_stopped=false",
                               "[Claude] AgentLifecycleGuard::drop 完成: project_id=proj-1"}));

    capture.clear();
    const auto begin = std::chrono::steady_clock::now();
    copy.reset();
    // A release that waited for a graceful end would take at least this long with the stubborn
    // grandchild in the group.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kGracefulStopWait) << "the release waited";
    EXPECT_TRUE(agent.token.is_cancelled());
    EXPECT_TRUE(group_gone(agent.pid));
    EXPECT_FALSE(running(plain));
    EXPECT_FALSE(running(stubborn));
    // The leader's trap writes this file on SIGTERM, so its absence shows that no such signal
    // arrived.
    EXPECT_FALSE(fs::exists(dir.path() / "leader.log")) << "the release sent SIGTERM";
    // The reaper logs concurrently under the same target.
    std::vector<std::string> lines;
    // The guard's release lines are told apart by their prefix; the reaper's start with
    // "[ProcessReaper]" and may fall anywhere between them.
    for (auto& line : lifecycle()) {
        if (line.starts_with("[Claude]")) {
            lines.push_back(line);
        }
    }
    // Fatal on a mismatch, because the lines are indexed right after.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[Claude] AgentLifecycleGuard::drop 开始: project_id=proj-1, pgid=" + pgid +
                            ", strong_count=1, is_stopped=false");
    EXPECT_EQ(lines[1], "[Claude] AgentLifecycleGuard被drop，清理资源: proj-1");
    EXPECT_EQ(lines[2], "[Claude] 进程组已终止: pgid=" + pgid + ", project_id=proj-1");
    EXPECT_EQ(lines[3], "[Claude] AgentLifecycleGuard::drop 完成: project_id=proj-1");
}

// The reaper: abnormal_exit only for an end that nobody asked for, the token fired after it.
TEST_F(LifecycleTest, ReaperMarksOnlyUnrequestedFailures) {
    // A script, whether its end counts as abnormal, and the reaper's line for it with {0} standing
    // for the pid. A non-zero exit code and a death by signal are abnormal; exit code 0 is not,
    // even though nobody asked for the end.
    struct Case {
        const char* script;
        bool abnormal;
        const char* status_part;
    };
    const Case cases[] = {
        {"exit 3", true,
         "Agent 进程异常退出: project_id=proj-1, pid={0}, pgid={0}, exit_code=Some(3), "
         "signal=None, was_cancelled=false"},
        {"kill -9 $$", true,
         "Agent 进程异常退出: project_id=proj-1, pid={0}, pgid={0}, exit_code=None, "
         "signal=Some(9), was_cancelled=false"},
        {"exit 0", false,
         "Agent 进程正常退出: project_id=proj-1, pid={0}, pgid={0}, exit_code=Some(0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        capture.clear();
        // These scripts end at once and create no "ready" file, so waiting for it would fail.
        auto agent = start(c.script, false);
        // The token is the reaper's last word on the process, so the flag can be read once it has
        // fired, without polling.
        ASSERT_TRUE(eventually([&] { return agent.token.is_cancelled(); }, 10s));
        // Set before the token fired.
        EXPECT_EQ(agent.abnormal->load(), c.abnormal);
        // The pattern comes from the table at run time, so it needs fmt::runtime to get past the
        // compile-time format check.
        EXPECT_TRUE(logged(kLifecycleLog, "[ProcessReaper] " +
                                              fmt::format(fmt::runtime(c.status_part), agent.pid)));
        EXPECT_TRUE(
            logged(kLifecycleLog, fmt::format("[ProcessReaper] 触发 cancel_token，通知 SACP "
                                              "连接断开: project_id=proj-1, pid={}",
                                              agent.pid)));
        // An end by itself cancels the token but does not mark the guard as stopped; stop() does
        // that.
        EXPECT_FALSE(agent.guard->is_stopped());
        agent.guard.reset();
    }
}

// The script would loop until "go" appears and then exit with 1. That code is abnormal in the
// reaper test above, but here the token was cancelled first, so the end counts as asked for.
TEST_F(LifecycleTest, CancelSignalLeavesTheGroupAloneAndTheEndIsNotAbnormal) {
    auto agent = start("touch ready\nwhile [ ! -e go ]; do sleep 0.05; done\nexit 1\n");
    agent.guard->send_cancel_signal();
    EXPECT_TRUE(agent.token.is_cancelled());
    EXPECT_FALSE(agent.guard->is_stopped());
    EXPECT_TRUE(logged(kLifecycleLog, "Sending cancel signal to agent: proj-1"));
    // Gives a wrongly sent signal time to take effect before the process is looked at.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(running(agent.pid));

    // Creates the file the script polls for; the temporary stream closes it at the end of the
    // statement.
    std::ofstream(dir.path() / "go").put('x');
    EXPECT_TRUE(eventually([&] {
        return logged(kLifecycleLog, fmt::format("[ProcessReaper] cancel_token 已被外部取消，跳过: "
                                                 "project_id=proj-1, pid={}",
                                                 agent.pid));
    }));
    EXPECT_FALSE(agent.abnormal->load());
}

// Once the leader has ended, its descendants are killed and the group is never signalled again
// (its id may belong to someone else by then).
TEST_F(LifecycleTest, AnEndedAgentLeavesNothingAndIsNotSignalledAgain) {
    // The leader exits while its sleep lives on in the group, so the group would outlast it if the
    // descendants were not killed.
    auto agent = start("sleep 1000 & echo $! > plain.pid\ntouch ready\nexit 0\n");
    const pid_t plain = read_pid("plain.pid");
    ASSERT_TRUE(eventually([&] { return agent.token.is_cancelled(); }));
    EXPECT_TRUE(group_gone(agent.pid));
    EXPECT_FALSE(running(plain));

    const auto pgid = std::to_string(agent.pid);
    // A second holder, so the first reset further down is not the last release.
    auto copy = std::make_unique<AgentLifecycleGuard>(*agent.guard);
    capture.clear();
    run(agent.guard->stop());
    // The full list has no line about a sent signal: the stop sees that the group has ended and
    // goes straight to the stopped state.
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{
                               "Gracefully stopping Claude agent for project: proj-1, pgid=" + pgid,
                               "进程组已退出: pgid=" + pgid,
                               "✅ Claude process group stopped: pgid=" + pgid,
                           }));

    // A fresh guard on the same ended child: the release reports the group as gone.
    agent.guard.reset();
    copy.reset();
    auto second = start("exit 0", false);
    ASSERT_TRUE(eventually([&] { return second.token.is_cancelled(); }));
    // Waits for the reaper's line on this second agent before clearing, so the check below sees
    // what the release logs. This guard was never stopped, so its release does try to kill and
    // gets ESRCH.
    ASSERT_TRUE(eventually([&] { return logged_containing(kLifecycleLog, "正常退出"); }));
    capture.clear();
    second.guard.reset();
    EXPECT_TRUE(
        logged(kLifecycleLog,
               fmt::format("[Claude] 终止进程组失败（可能已退出）: pgid={}, error=ESRCH: No "
                           "such process",
                           second.pid)));
}

// An empty handle gives group id 0. Sending a signal to group 0 would hit the caller's own group,
// here the test itself, so both stop and release must skip it while still cancelling the token.
TEST_F(LifecycleTest, NoGroupKnownSkipsSignals) {
    base::CancellationToken token;
    {
        AgentLifecycleGuard guard("p0", "s0", token, base::ProcessGroupHandle{});
        run(guard.stop());
        EXPECT_TRUE(token.is_cancelled());
        EXPECT_TRUE(guard.is_stopped());
        EXPECT_EQ(lifecycle(),
                  (std::vector<std::string>{
                      "Gracefully stopping Claude agent for project: p0, pgid=0",
                      "[LifecycleGuard] 进程组 ID 为 0，跳过进程组终止（可能是初始化失败）: "
                      "project_id=p0",
                  }));
    }
    capture.clear();
    // A new token, since the first one is already cancelled and could not show that the release
    // cancels too.
    base::CancellationToken token2;
    { AgentLifecycleGuard guard("p0", "s0", token2, base::ProcessGroupHandle{}); }
    EXPECT_TRUE(token2.is_cancelled());
    EXPECT_TRUE(logged(kLifecycleLog, "[Claude] 进程组 ID 为 0，跳过进程组终止: project_id=p0"));
}

// Seven pieces of output become five log lines: the blank ones are dropped, a carriage return and
// outer spaces are trimmed, and a last line without a newline still counts. The 1 MiB line is far
// larger than a usual pipe buffer, so the script reaches its exit if the reader keeps draining
// past the length limit.
TEST_F(LifecycleTest, StderrLinesReachTheLogAndTheStreamIsDrainedToItsEnd) {
    const char* script =
        "printf 'first line\\r\\n' >&2\n"
        "printf '   \\n\\n' >&2\n"
        "printf 'bad \\377\\376 bytes\\n' >&2\n"
        "head -c 1048576 /dev/zero | tr '\\000' a >&2\n"
        "printf '\\n' >&2\n"
        "printf '  after the long line  \\n' >&2\n"
        "printf 'no newline at the end' >&2\n"
        "exit 0\n";
    auto agent = start(script, false, true);
    // This is the last text written, so once it is logged the earlier lines have been handled as
    // well.
    ASSERT_TRUE(eventually(
        [&] { return logged(kSacpLog, "[SACP] Claude Code Agent stderr: no newline at the end"); },
        20s));
    // The agent was never blocked or broken by its writes.
    EXPECT_TRUE(eventually([&] { return logged_containing(kLifecycleLog, "exit_code=Some(0)"); }));

    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
        if (r.target == kSacpLog && r.level == base::log::Level::Warn) {
            lines.push_back(r.message);
        }
    }
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines).substr(0, 2000);
    EXPECT_EQ(lines[0], "[SACP] Claude Code Agent stderr: first line");
    // Bytes \377 and \376 are not valid UTF-8; each turns into one replacement character, EF BF
    // BD.
    EXPECT_EQ(lines[1], "[SACP] Claude Code Agent stderr: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    const std::string prefix = "[SACP] Claude Code Agent stderr: ";
    // The first kMaxStderrLineBytes bytes are kept and the mark gives the full length, 1048576,
    // which is the count passed to head.
    EXPECT_EQ(lines[2],
              prefix + std::string(kMaxStderrLineBytes, 'a') + " …[line cut, 1048576 bytes]");
    EXPECT_EQ(lines[3], prefix + "after the long line");
}

// A password across the cut of a long line: masked before the cut, with or without the
// agent's own secrets to mask, in the log and in the tail a failed start reports.
TEST_F(LifecycleTest, LongStderrLinesAreMaskedBeforeTheyAreCut) {
    // Each case is one line with a password placed around the cut position. If the line were cut
    // first, the half left over might no longer be recognised and would reach the log.
    const auto cases = base::test::credentials_across(kMaxStderrLineBytes);
    std::string text;
    for (const auto& c : cases)
        text += c.text + "\n";
    // The closing "end" line tells the test that the lines before it have been read, as the reader
    // works in order.
    std::ofstream(dir.path() / "lines") << text << "end\n";
    const std::string prefix = "[SACP] Claude Code Agent stderr: ";
    for (const bool with_record : {false, true}) {
        SCOPED_TRACE(with_record ? "with a record" : "without a record");
        capture.clear();
        // The record gets no secrets to look for, so masking cannot lean on a known value. Its
        // size is 64 << 20 bytes, or 64 MiB.
        auto record = with_record ? std::make_shared<StderrRecord>(std::vector<std::string>{},
                                                                   std::size_t{64} << 20)
                                  : nullptr;
        auto agent = start("cat lines >&2\n", false, true, record);
        ASSERT_TRUE(eventually([&] { return logged(kSacpLog, prefix + "end"); }, 60s));
        std::vector<std::string> lines;
        for (const auto& r : capture.records()) {
            if (r.target == kSacpLog && r.level == base::log::Level::Warn &&
                r.message != prefix + "end")
                lines.push_back(r.message);
        }
        // One log line per case, so index i pairs a line with its case below.
        ASSERT_EQ(lines.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_FALSE(base::test::shows_part_of(lines[i], base::test::kCutPassword))
                << cases[i].label;
            // Cut to 64 KiB and marked (the mark may go to the door's mask when the cut ends
            // inside a value).
            EXPECT_LE(lines[i].size(), kMaxStderrLineBytes + 100) << cases[i].label;
        }
        // The tail is a second way out for the same text, so it is held to the same rule.
        if (record) {
            EXPECT_FALSE(base::test::shows_part_of(record->tail(), base::test::kCutPassword));
        }
    }
}

// The sleep writes nothing and keeps its stderr open, so the reader gets neither data nor an end
// of stream; the token is what ends it. The cancel leaves the process running, so the release
// afterwards has to kill it.
TEST_F(LifecycleTest, StderrReaderEndsOnTheToken) {
    auto agent = start("touch ready\nexec sleep 1000\n", true, true);
    agent.guard->send_cancel_signal();
    EXPECT_TRUE(eventually([&] { return logged(kSacpLog, "[SACP] stderr 读取任务收到取消信号"); }));
    agent.guard.reset();
    EXPECT_TRUE(group_gone(agent.pid));
}

}  // namespace
}  // namespace agent_abstraction::launcher
