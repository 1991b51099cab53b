#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process/command.hpp"
#include "process_test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::CommandError;
using base::ExitStatus;
using base::ProcessSpec;
using base::Stdio;
using proc_test::group_gone;
using proc_test::proc_info;
using proc_test::run_io;
using Clock = std::chrono::steady_clock;

class Command : public proc_test::ProcessTest {
  protected:
    // Runs in the test's directory, where scripts write their pid.
    ProcessSpec sh(std::string script) {
        auto process_spec = ProcessTest::sh(std::move(script));
        process_spec.cwd = dir.path();
        return process_spec;
    }
    pid_t pid_from_file() {
        auto text = proc_test::read_file(dir.path() / "pid");
        return text.empty() ? 0 : std::stoi(text);
    }
    proc_test::TempDir dir;
};

TEST_F(Command, CapturesLargeBinaryOutputOnBothStreams) {
    // 1 MiB holding every byte value, written to stdout and stderr: more than a pipe buffer
    // each, so both must be read concurrently.
    std::string blob;
    for (int i = 0; blob.size() < 1024 * 1024; ++i) {
        blob.push_back(static_cast<char>((i * 7 + i / 256) % 256));
    }
    std::ofstream(dir.path() / "blob", std::ios::binary) << blob;
    auto r = run_io(io, base::run_command(io.get_executor(),
                                          sh("cat blob; cat blob >&2; cat blob; exit 4"), 30s));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, ExitStatus::exited(4));  // a failing status is not an error
    EXPECT_EQ(r->out.size(), 2 * blob.size());
    EXPECT_TRUE(r->out == blob + blob);
    EXPECT_TRUE(r->err == blob);
}

TEST_F(Command, PipedStdinReadsEndOfFile) {
    auto process_spec = sh("cat; echo done");
    process_spec.stdin_mode = Stdio::Pipe;
    auto r = run_io(io, base::run_command(io.get_executor(), process_spec, 10s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_TRUE(r->status.success());
}

TEST_F(Command, SpawnFailureIsASpawnError) {
    ProcessSpec process_spec;
    process_spec.program = "no-such-program-mirel";
    process_spec.env = {{"PATH", "/usr/bin:/bin"}};
    auto r = run_io(io, base::run_command(io.get_executor(), process_spec, 10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandError::Kind::Spawn);
    EXPECT_EQ(r.error().display(), "program not found: 'no-such-program-mirel'");
}

TEST_F(Command, TimeLimitKillsTheWholeGroup) {
    // The leader waits on a grandchild; a TERM-proof tree. Each must end at the limit with its
    // whole group gone.
    const char* scripts[] = {
        "echo $$ > pid; sleep 100 & sleep 100",
        "echo $$ > pid; trap '' TERM; sleep 100 & sleep 100",
    };
    for (const char* script : scripts) {
        auto start = Clock::now();
        auto r = run_io(io, base::run_command(io.get_executor(), sh(script), 400ms));
        auto took = Clock::now() - start;
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error().kind, CommandError::Kind::TimedOut);
        EXPECT_EQ(r.error().display(),
                  std::string("command timed out after 400 ms: sh -c ") + script);
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 400ms + 2s) << script;
        pid_t pgid = pid_from_file();
        ASSERT_GT(pgid, 0);
        EXPECT_EQ(proc_info(pgid), std::nullopt) << "leader not reaped: " << script;
        EXPECT_TRUE(group_gone(pgid)) << script;
    }
}

// The leader ends while its background child keeps the output open: the command ran to its end
// and is no time-out. The output is drained a short while, then the leftover group is ended.
TEST_F(Command, LeaderThatEndsWhileItsChildHoldsTheOutputHasSucceeded) {
    const auto start = Clock::now();
    auto r = run_io(io, base::run_command(io.get_executor(),
                                          sh("echo $$ > pid; sleep 100 & echo done; exit 3"), 30s));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, ExitStatus::exited(3));
    EXPECT_EQ(r->out, "done\n");
    EXPECT_LT(Clock::now() - start, 20s);
    const pid_t pgid = pid_from_file();
    ASSERT_GT(pgid, 0);
    EXPECT_EQ(proc_info(pgid), std::nullopt) << "leader not reaped";
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(Command, BlockingVariantRunsOnItsOwnContext) {
    auto ok = base::run_command_blocking(sh("printf 'a\\0b'; echo e >&2"), 10s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->out, std::string("a\0b", 3));
    EXPECT_EQ(ok->err, "e\n");

    // From another thread, as blocking callers do, with a time-out.
    std::optional<base::Result<base::CommandOutput, CommandError>> late;
    std::thread([&] {
        late = base::run_command_blocking(sh("echo $$ > pid; sleep 100"), 300ms);
    }).join();
    ASSERT_TRUE(late && !*late);
    EXPECT_EQ(late->error().kind, CommandError::Kind::TimedOut);
    EXPECT_TRUE(group_gone(pid_from_file()));
}

// A child that floods its output keeps running to its end; only the first bytes are kept.
TEST_F(Command, OutputBeyondTheCapIsDropped) {
    auto flood = base::run_command_blocking(
        sh("head -c " + std::to_string(base::kMaxCommandOutputBytes + 3'000'000) +
           " /dev/zero; echo done >&2"),
        120s);
    ASSERT_TRUE(flood) << flood.error().message;
    EXPECT_TRUE(flood->status.success());
    EXPECT_EQ(flood->out.size(), base::kMaxCommandOutputBytes);
    EXPECT_EQ(flood->err, "done\n");
}

// The line the cap cuts goes whole: callers mask the output they show, and a password cut off
// from its '@' would pass their mask.
TEST_F(Command, TheLineTheCapCutsIsDropped) {
    const std::size_t before = base::kMaxCommandOutputBytes - 20;  // the cap falls in the password
    auto flood = base::run_command_blocking(
        sh("head -c " + std::to_string(before) +
           " /dev/zero | tr '\\000' a; printf '\\nhttps://bob:Pw7Qz4Xk9Lm2Vb8Rt5@h.test/\\n'"),
        120s);
    ASSERT_TRUE(flood) << flood.error().message;
    EXPECT_EQ(flood->out.size(), before + 1);
    EXPECT_TRUE(flood->out.ends_with("aaa\n"));
}

TEST_F(Command, CancelledAwaitKillsTheGroup) {
    using namespace asio::experimental::awaitable_operators;
    auto start = Clock::now();
    run_io(io, [&]() -> asio::awaitable<int> {
        asio::steady_timer outer(co_await asio::this_coro::executor, 300ms);
        auto first = co_await (
            base::run_command(io.get_executor(), sh("echo $$ > pid; sleep 100 & sleep 100"), 60s) ||
            outer.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(first.index(), 1u);
        co_return 0;
    }());
    EXPECT_LT(Clock::now() - start, 5s);
    pid_t pgid = pid_from_file();
    ASSERT_GT(pgid, 0);
    // The background reaper collects the leader; then the rest of the group is gone too.
    EXPECT_TRUE(proc_test::eventually([&] { return !proc_info(pgid); }));
    EXPECT_TRUE(group_gone(pgid));
}

// ------------------------------------------------------------------------------------------
// Graceful group stop

class GroupStop : public Command {
  protected:
    // Starts `script` (which prints "ready" once its traps and children are set up) and waits
    // for that line.
    base::Child start_ready(const std::string& script) {
        auto process_spec = sh(script);
        process_spec.stdout_mode = Stdio::Pipe;
        auto child = base::spawn(io.get_executor(), process_spec);
        EXPECT_TRUE(child);
        auto out = child->take_stdout();
        std::string line;
        run_io(io, [&]() -> asio::awaitable<int> {
            co_await asio::async_read_until(*out, asio::dynamic_buffer(line), '\n',
                                            asio::as_tuple(asio::use_awaitable));
            co_return 0;
        }());
        EXPECT_EQ(line, "ready\n");
        return std::move(*child);
    }
};

TEST_F(GroupStop, StopsWrappersAndTermProofTrees) {
    struct Case {
        std::string script;
        bool leader_ends_on_term;
        std::optional<int> leader_signal;
    };
    const Case cases[] = {
        // A wrapper with a grandchild: both end on SIGTERM.
        {"sleep 100 & echo ready; wait", true, SIGTERM},
        // Everything ignores SIGTERM: only the SIGKILL after term_wait ends it.
        {"trap '' TERM; sleep 100 & echo ready; wait", false, SIGKILL},
        // The leader ends on SIGTERM, a grandchild ignores it: SIGKILL still reaches it.
        {"(trap '' TERM; exec sleep 100) & echo ready; wait", true, SIGTERM},
    };
    for (const auto& c : cases) {
        auto child = start_ready(c.script);
        pid_t pgid = child.pid();
        auto start = Clock::now();
        // Where the leader ends on SIGTERM, a wait far longer than any stall of a busy machine:
        // the stop must not wait it out.
        const auto term_wait = c.leader_ends_on_term ? 20s : 500ms;
        auto report = run_io(io, base::stop_group_gracefully(child, term_wait));
        auto took = Clock::now() - start;

        EXPECT_TRUE(report.term.sent()) << c.script;
        EXPECT_EQ(report.exited_after_term, c.leader_ends_on_term) << c.script;
        ASSERT_TRUE(report.kill) << c.script;
        EXPECT_TRUE(report.kill->sent());
        ASSERT_TRUE(report.status) << report.status.error().display();
        EXPECT_EQ(report.status->signal, c.leader_signal) << c.script;
        EXPECT_TRUE(child.reaped());
        EXPECT_EQ(proc_info(pgid), std::nullopt);
        EXPECT_TRUE(group_gone(pgid)) << c.script;
        if (c.leader_ends_on_term) {
            EXPECT_LT(took, term_wait) << c.script;  // no waiting once the leader has ended
        } else {
            EXPECT_GE(took, 500ms);
            EXPECT_LT(took, 500ms + 2s);
        }
    }
}

TEST_F(GroupStop, ChildThatEndedOrWasReapedAlready) {
    // Ended but not reaped: the group can still be signalled safely, status is the exit.
    auto ended = start_ready("echo ready");
    ASSERT_TRUE(run_io(io, ended.wait_exit()));
    auto r1 = run_io(io, base::stop_group_gracefully(ended, 500ms));
    EXPECT_TRUE(r1.term.sent());
    EXPECT_TRUE(r1.exited_after_term);
    ASSERT_TRUE(r1.status);
    EXPECT_EQ(*r1.status, ExitStatus::exited(0));

    // Already reaped: nothing is sent, the recorded status is reported.
    auto reaped = start_ready("echo ready; exit 5");
    ASSERT_TRUE(run_io(io, reaped.wait()));
    auto r2 = run_io(io, base::stop_group_gracefully(reaped, 500ms));
    EXPECT_EQ(r2.term.kind, base::SignalOutcome::Kind::NoSuchProcess);
    EXPECT_FALSE(r2.kill);
    ASSERT_TRUE(r2.status);
    EXPECT_EQ(*r2.status, ExitStatus::exited(5));
}

}  // namespace
