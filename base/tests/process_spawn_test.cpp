/*
 * Starts real programs with base::spawn and compares what a caller can observe: bytes on the
 * pipes, exit status, group and session ids, signal outcomes and the entry in /proc. The fixture's
 * start() and wait() wrap the spawn and the awaited exit, and run_io runs the shared io_context
 * until the given awaitable is done, so the steps of a test body follow one another like blocking
 * calls. A test has to collect or drop what it starts, since the base fixture fails it when a
 * zombie child is left at the end.
 */
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/process/child.hpp"
#include "process_test_support.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;
using base::ExitStatus;
using base::ProcessSpec;
using base::SignalOutcome;
using base::Stdio;
using proc_test::proc_info;
using proc_test::ProcessTest;
using proc_test::run_io;

// Reading into a growing buffer stops only on an error, so end of file is the expected result
// here; as_tuple delivers it as a value instead of an exception. With another error the test fails
// but the bytes read so far are still returned. The descriptor is held by reference and must
// outlive the coroutine.
awaitable<std::string> read_to_end(stream_descriptor& sd) {
    std::string data;
    auto [ec, n] = co_await asio::async_read(sd, asio::dynamic_buffer(data),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    EXPECT_EQ(ec, asio::error::eof);
    co_return data;
}

class Spawn : public ProcessTest {
  protected:
    // A failed start aborts the whole test binary after recording the message, because there is no
    // Child to return. Tests that expect a failure therefore call base::spawn themselves.
    base::Child start(const ProcessSpec& process_spec) {
        auto child = base::spawn(io.get_executor(), process_spec);
        if (!child) {
            ADD_FAILURE() << child.error().display();
            std::abort();
        }
        return std::move(*child);
    }
    // If waiting fails, the error is recorded and a default ExitStatus returned, so the caller's
    // comparison still runs. The child is taken by reference and can be inspected after it was
    // reaped.
    ExitStatus wait(base::Child& c) {
        auto st = run_io(io, c.wait());
        EXPECT_TRUE(st) << (st ? "" : st.error().display());
        return st.value_or(ExitStatus{});
    }
};

TEST_F(Spawn, StdinToStdoutThroughCatKeepsBinaryBytes) {
    ProcessSpec process_spec;
    process_spec.program = "cat";
    process_spec.env = base_env();
    process_spec.stdin_mode = Stdio::Pipe;
    process_spec.stdout_mode = Stdio::Pipe;
    auto child = start(process_spec);
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(child.take_stdin());   // taken once
    EXPECT_FALSE(child.take_stderr());  // not piped

    std::string payload;
    // Each byte value occurs 256 times in the 65536 bytes, NUL and newline included, so a text
    // conversion or a stop at NUL would show.
    for (int i = 0; i < 64 * 1024; ++i) {
        payload.push_back(static_cast<char>(i % 256));
    }
    // The coroutine reaches its captures through this closure, which is a temporary. It lives to
    // the end of the full expression, and run_io returns only after the coroutine has finished.
    auto echoed = run_io(io, [&]() -> awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // Write and read concurrently: the payload exceeds the pipe buffers.
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                // With as_tuple a write error does not throw, so close() below is reached in
                // either case; lost bytes show up when the echo is compared.
                co_await asio::async_write(*in, asio::buffer(payload),
                                           asio::as_tuple(asio::use_awaitable));
                // cat ends only at end of file on its input. Without this close it would keep its
                // output open and read_to_end would never return.
                in->close();
            },
            asio::detached);
        co_return co_await read_to_end(*out);
    }());
    EXPECT_EQ(echoed, payload);
    EXPECT_TRUE(wait(child).success());
}

TEST_F(Spawn, ChildSeesExactlyTheGivenEnvironment) {
    ProcessSpec process_spec;
    process_spec.program = "env";  // resolved through the process_spec's PATH, not the test's
    process_spec.env = {{"PATH", "/usr/bin:/bin"}, {"SPACED", "a b=c"}, {"EMPTY", ""}};
    process_spec.stdout_mode = Stdio::Pipe;
    auto child = start(process_spec);
    auto out = child.take_stdout();
    auto text = run_io(io, read_to_end(*out));
    // The child lists its variables in name order, not in the order given above. An inherited
    // variable would add a line, an empty value still yields "EMPTY=", and the second '=' in
    // SPACED belongs to the value.
    EXPECT_EQ(text, "EMPTY=\nPATH=/usr/bin:/bin\nSPACED=a b=c\n");
    EXPECT_TRUE(wait(child).success());
}

TEST_F(Spawn, WorkingDirectoryAndRelativeProgram) {
    proc_test::TempDir dir;
    auto script = dir.path() / "hello.sh";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete and no longer open for writing when it is executed.
    std::ofstream(script) << "#!/bin/sh\npwd\necho \"$@\" >&2\n";
    ::chmod(script.c_str(), 0755);

    ProcessSpec process_spec;
    process_spec.program = "./hello.sh";  // relative to the child's directory
    process_spec.args = {"x y", "z"};
    process_spec.env = base_env();
    process_spec.cwd = dir.path();
    process_spec.stdout_mode = Stdio::Pipe;
    process_spec.stderr_mode = Stdio::Pipe;
    auto child = start(process_spec);
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    // Reading the pipes one after the other works because the few bytes on stderr fit in its pipe;
    // a larger output there could block the script before stdout ends.
    EXPECT_EQ(run_io(io, read_to_end(*out)), dir.path().string() + "\n");
    EXPECT_EQ(run_io(io, read_to_end(*err)), "x y z\n");
    EXPECT_TRUE(wait(child).success());
}

TEST_F(Spawn, StartFailuresAreErrorValues) {
    proc_test::TempDir dir;
    auto plain = dir.path() / "plain";
    std::ofstream(plain) << "data";
    struct Case {
        std::string program;
        base::EnvMap env;
        std::optional<std::filesystem::path> cwd;
        std::string expected;
    };
    // A file without execute permission ("plain") is reported like one that does not exist. 'A=B'
    // is refused as a name because its entry "A=B=1" would read back as A with the value "B=1".
    const Case cases[] = {
        {"no-such-program-mirel", base_env(), {}, "program not found: 'no-such-program-mirel'"},
        {"", base_env(), {}, "program not found: ''"},
        {"/no/such/dir/prog", base_env(), {}, "program not found: '/no/such/dir/prog'"},
        {plain.string(), base_env(), {}, "program not found: '" + plain.string() + "'"},
        // Only the child's PATH counts: sh is not in /nonexistent.
        {"sh", {{"PATH", "/nonexistent"}}, {}, "program not found: 'sh'"},
        {"sh", base_env(), dir.path() / "missing",
         "working directory not found: '" + (dir.path() / "missing").string() + "'"},
        {"sh", {{"A=B", "1"}, {"PATH", "/bin"}}, {}, "invalid environment variable name: 'A=B'"},
    };
    for (const auto& c : cases) {
        ProcessSpec process_spec;
        process_spec.program = c.program;
        process_spec.env = c.env;
        process_spec.cwd = c.cwd;
        auto child = base::spawn(io.get_executor(), process_spec);
        // Must be an ASSERT: the next line reads error(), which needs a failed result.
        ASSERT_FALSE(child) << c.program;
        EXPECT_EQ(child.error().display(), c.expected);
    }
}

TEST_F(Spawn, ExitCodesAndSignalsAreReported) {
    struct Case {
        std::string script;
        ExitStatus expected;
    };
    // `$$` is the shell's own pid, so the shell itself dies from the signal instead of reporting a
    // command that did. 255 is the largest code a wait status can carry in its 8 bits.
    const Case cases[] = {
        {"exit 0", ExitStatus::exited(0)},
        {"exit 3", ExitStatus::exited(3)},
        {"exit 255", ExitStatus::exited(255)},
        {"kill -TERM $$", ExitStatus::signalled(SIGTERM)},
        {"kill -KILL $$", ExitStatus::signalled(SIGKILL)},
        {"kill -SEGV $$", ExitStatus::signalled(SIGSEGV)},
    };
    for (const auto& c : cases) {
        auto child = start(sh(c.script));
        EXPECT_EQ(wait(child), c.expected) << c.script;
        // The status stays readable from the Child after the wait. A zombie would still have its
        // /proc entry, so the nullopt below shows that the process was really collected.
        EXPECT_EQ(child.exit_status(), c.expected);
        EXPECT_TRUE(child.reaped());
        EXPECT_EQ(proc_info(child.pid()), std::nullopt) << "not reaped: " << c.script;
    }
    EXPECT_EQ(ExitStatus::signalled(SIGKILL).describe(), "signal 9 (SIGKILL)");
    EXPECT_EQ(ExitStatus::exited(3).describe(), "exit code 3");
    EXPECT_FALSE(ExitStatus::signalled(SIGTERM).success());
}

TEST_F(Spawn, TryWaitReapsOnlyAfterTheEnd) {
    // stdin is /dev/null by default, so `read` fails at once; poll until it has ended.
    auto child = start(sh("read x"));
    ASSERT_TRUE(proc_test::eventually([&] {
        // Two layers: the outer result is empty on an error, the inner optional while the child is
        // still running. Only a status in both ends the polling.
        auto st = child.try_wait();
        return st && st->has_value();
    }));
    EXPECT_TRUE(child.reaped());
    EXPECT_EQ(child.exit_status(), ExitStatus::exited(1));

    ProcessSpec running = sh("read x");
    // The Child holds the write end of this pipe, so `read` blocks and try_wait must find the
    // process running.
    running.stdin_mode = Stdio::Pipe;
    auto c2 = start(running);
    auto st = c2.try_wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, std::nullopt);
    EXPECT_FALSE(c2.reaped());
    c2.take_stdin().reset();  // end of file ends `read`
    EXPECT_EQ(wait(c2), ExitStatus::exited(1));
}

TEST_F(Spawn, ChildLeadsItsOwnGroupUnlessAskedNotTo) {
    auto leader = start(sh("sleep 100"));
    // Asks the kernel, while the next two lines compare what the Child and its group handle
    // recorded. There is no polling, so the group must already exist when spawn returns.
    EXPECT_EQ(::getpgid(leader.pid()), leader.pid());
    EXPECT_EQ(leader.pgid(), leader.pid());
    EXPECT_EQ(leader.group().pgid(), leader.pid());

    // exec: dash forks for a lone command, and a forked sleep would outlive the killed shell in
    // our own group, holding the test's output open for its 100 s.
    auto process_spec = sh("exec sleep 100");
    process_spec.new_process_group = false;
    auto member = start(process_spec);
    EXPECT_EQ(::getpgid(member.pid()), ::getpgrp());
    // 0 stands for "no group of its own". Passed on to killpg it would mean the caller's group,
    // this test included, hence the EINVAL below.
    EXPECT_EQ(member.pgid(), 0);
    // Never killpg our own group.
    EXPECT_EQ(member.signal_group(SIGKILL), SignalOutcome::from_errno(EINVAL));
    EXPECT_TRUE(member.signal(SIGKILL).sent());
    EXPECT_EQ(wait(member), ExitStatus::signalled(SIGKILL));

    EXPECT_TRUE(leader.signal_group(SIGKILL).sent());
    EXPECT_EQ(wait(leader), ExitStatus::signalled(SIGKILL));
    // The leader has to be waited for first: group_gone reaps only adopted orphans such as the
    // forked sleep, and a zombie leader would keep the group in existence until the polling gives
    // up.
    EXPECT_TRUE(proc_test::group_gone(leader.pid()));
}

TEST_F(Spawn, ANewSessionLeadsItsGroupWithoutATerminal) {
    auto process_spec = sh("exec sleep 100");
    process_spec.new_session = true;
    process_spec.new_process_group = false;  // a session leader leads its group all the same
    auto leader = start(process_spec);
    // A new session's leader has one number as its process, group and session id. Because of the
    // `exec`, killing that group leaves no orphan to collect.
    EXPECT_EQ(::getsid(leader.pid()), leader.pid());
    EXPECT_EQ(::getpgid(leader.pid()), leader.pid());
    EXPECT_EQ(leader.pgid(), leader.pid());
    EXPECT_TRUE(leader.signal_group(SIGKILL).sent());
    EXPECT_EQ(wait(leader), ExitStatus::signalled(SIGKILL));
}

TEST_F(Spawn, SignalsAreRefusedOnceTheLeaderIsReaped) {
    auto child = start(sh("exit 0"));
    // Taken before the reaping and used after it, to show that a separate group handle learns of
    // it too.
    auto group = child.group();
    // Exited but not reaped: the zombie keeps the ids, signals are still delivered.
    auto ended = run_io(io, child.wait_exit());
    ASSERT_TRUE(ended);
    EXPECT_EQ(proc_info(child.pid())->state, 'Z');
    // Signal 0 delivers nothing; it only checks that the target exists and may be signalled.
    EXPECT_TRUE(child.signal(0).sent());
    EXPECT_TRUE(group.signal(0).sent());
    EXPECT_FALSE(group.leader_reaped());

    EXPECT_EQ(wait(child), ExitStatus::exited(0));
    // Once reaped, the pid is free for the kernel to give to another process, so a late SIGKILL
    // could hit a stranger. The refusal looks like the kernel's own answer for a missing process.
    auto refused = SignalOutcome::from_errno(ESRCH);
    EXPECT_EQ(child.signal(SIGKILL), refused);
    EXPECT_EQ(child.signal_group(SIGKILL), refused);
    EXPECT_EQ(group.signal(SIGKILL), refused);
    EXPECT_TRUE(group.leader_reaped());
    EXPECT_EQ(refused.error_name(), "ESRCH");
    EXPECT_EQ(refused.describe(), "ESRCH: No such process");
    EXPECT_EQ(SignalOutcome::from_errno(EPERM).kind, SignalOutcome::Kind::PermissionDenied);
    EXPECT_EQ(base::signal_name(SIGTERM), "SIGTERM");
}

TEST_F(Spawn, SignalStateIsResetInTheChild) {
    // This process ignores SIGPIPE and blocks SIGUSR1; the child must start with neither.
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old_mask;
    // A blocked mask and ignored signals both survive fork and exec, so the child would inherit
    // them if spawn did not reset them. The spawn has to happen before the old state is restored
    // below.
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    ProcessSpec process_spec;
    process_spec.program = "sleep";
    process_spec.args = {"100"};
    process_spec.env = base_env();
    auto child = start(process_spec);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, old_pipe);

    // Read the masks once exec has replaced the spawn helper.
    std::string status;
    ASSERT_TRUE(proc_test::eventually([&] {
        status = proc_test::read_file("/proc/" + std::to_string(child.pid()) + "/status");
        return status.find("Name:\tsleep") != std::string::npos;
    }));
    // Bit n-1 of these hexadecimal masks stands for signal n. With SIGUSR1 as 10, an inherited
    // block would show as 0000000000000200; with SIGPIPE as 13, an inherited ignore as
    // 0000000000001000.
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
    child.signal_group(SIGKILL);
    wait(child);
}

TEST_F(Spawn, DroppedChildIsReapedInTheBackground) {
    pid_t running_pid = 0;
    pid_t ended_pid = 0;
    {
        auto running = start(sh("sleep 0.3"));
        running_pid = running.pid();
        // This one must be gone as soon as the block ends, which is checked without polling, while
        // the sleeping one must still be running then.
        auto ended = start(sh("exit 0"));
        ended_pid = ended.pid();
        ASSERT_TRUE(run_io(io, ended.wait_exit()));  // a zombie when dropped
    }
    // Dropping neither kills nor leaves a zombie.
    EXPECT_EQ(proc_info(ended_pid), std::nullopt);
    auto info = proc_info(running_pid);
    ASSERT_TRUE(info);
    EXPECT_NE(info->state, 'Z');
    // Nothing runs io during this polling, so the reaping cannot depend on the caller's event
    // loop.
    EXPECT_TRUE(proc_test::eventually([&] { return !proc_info(running_pid); }));

    // A moved-into Child hands its previous process over the same way.
    auto a = start(sh("sleep 0.2"));
    pid_t first = a.pid();
    a = start(sh("exit 0"));
    EXPECT_EQ(wait(a), ExitStatus::exited(0));
    EXPECT_TRUE(proc_test::eventually([&] { return !proc_info(first); }));
}

}  // namespace
