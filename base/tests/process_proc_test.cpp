#include <unistd.h>

#include <algorithm>

#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "process_test_support.hpp"

namespace {

namespace fs = std::filesystem;

class ProcReaders : public proc_test::ProcessTest {};

// A program whose command name holds the characters the stat line is cut at, with an empty
// argument among its arguments, read while it runs and again once it is reaped.
TEST_F(ProcReaders, ReadARunningChildAndNothingOnceItIsGone) {
    proc_test::TempDir dir;
    const fs::path program = dir.path() / "x) 1 2 (y";
    fs::copy_file(base::which("sh").value(), program);
    base::ProcessSpec process_spec;
    process_spec.program = program.string();
    // "; :" keeps the shell itself running instead of exec'ing sleep.
    process_spec.args = {"-c", "sleep 600; :", "name", "", "last"};
    process_spec.env = base_env();
    process_spec.env.insert_or_assign("PROC_READER_MARK", "a=b c");
    process_spec.new_process_group = true;
    auto child = base::spawn(io.get_executor(), process_spec);
    ASSERT_TRUE(child) << child.error().display();
    const pid_t pid = child->pid();
    const std::vector<std::string> argv{program.string(), "-c", "sleep 600; :", "name", "", "last"};
    // The spawn returns once the exec has replaced the image, which can be before the kernel has
    // set up the new arguments.
    ASSERT_TRUE(proc_test::eventually([&] { return base::process_args(pid) == argv; }));

    const auto stat = base::read_proc_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, pid);
    EXPECT_EQ(stat->ppid, ::getpid());
    EXPECT_EQ(stat->pgrp, pid);
    EXPECT_NE(stat->state, 'Z');
    const auto self = base::read_proc_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_GE(stat->start_time, self->start_time);
    EXPECT_GT(self->start_time, 0u);
    EXPECT_TRUE(base::process_alive(pid));

    EXPECT_EQ(base::process_args(pid), argv);
    const auto environ = base::process_environ(pid);
    EXPECT_NE(std::find(environ.begin(), environ.end(), "PROC_READER_MARK=a=b c"), environ.end());
    // Whole entries only: a prefix of one, or its name alone, is no match.
    EXPECT_TRUE(base::process_environ_holds(pid, {"OTHER=1", "PROC_READER_MARK=a=b c"}));
    EXPECT_FALSE(base::process_environ_holds(pid, {"PROC_READER_MARK=a", "PROC_READER_MARK"}));
    EXPECT_FALSE(base::process_environ_holds(pid, {}));
    EXPECT_EQ(base::process_euid(pid), ::geteuid());
    EXPECT_EQ(base::process_executable(pid), fs::canonical(program));
    const auto all = base::list_processes();
    EXPECT_NE(std::find(all.begin(), all.end(), pid), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), ::getpid()), all.end());

    child->signal_group(SIGKILL);
    (void)proc_test::run_io(io, child->wait());
    EXPECT_TRUE(proc_test::group_gone(pid));
    EXPECT_FALSE(base::read_proc_stat(pid));
    EXPECT_FALSE(base::process_alive(pid));
    EXPECT_TRUE(base::process_args(pid).empty());
    EXPECT_TRUE(base::process_environ(pid).empty());
    EXPECT_FALSE(base::process_environ_holds(pid, {"PROC_READER_MARK=a=b c"}));
    EXPECT_FALSE(base::process_euid(pid));
    EXPECT_FALSE(base::process_executable(pid));
}

// A shell with a sleeping child and a subshell with its own sleeping child: three generations.
TEST_F(ProcReaders, DescendantsAreFoundDownTheTreeToTheDepthAsked) {
    auto child = base::spawn(io.get_executor(), sh("(sleep 600; :) & sleep 600; :"));
    ASSERT_TRUE(child) << child.error().display();
    const pid_t pid = child->pid();
    auto pids_below = [&](int depth) {
        std::vector<pid_t> out;
        for (const auto& stat : base::process_descendants({pid}, depth))
            out.push_back(stat.pid);
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_TRUE(proc_test::eventually([&] { return pids_below(32).size() == 3; }));
    const auto all = pids_below(32);
    EXPECT_EQ(std::count(all.begin(), all.end(), pid), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), ::getpid()), 0);
    EXPECT_EQ(pids_below(1).size(), 2u);
    EXPECT_TRUE(base::process_descendants({pid}, 0).empty());

    child->signal_group(SIGKILL);
    (void)proc_test::run_io(io, child->wait());
    EXPECT_TRUE(proc_test::group_gone(pid));
}

TEST(ProcReadersSelf, CurrentExecutableIsThisTestProgram) {
    const auto exe = base::current_executable();
    ASSERT_TRUE(exe) << exe.error().display();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), "base_tests");
    EXPECT_TRUE(base::is_executable_file(*exe));
    EXPECT_EQ(base::process_executable(::getpid()), *exe);
}

}  // namespace
