// A program's own processes: held from the moment they are found (through a pidfd, or by id and
// start time where the system refuses pidfds), and found by their mark, their program or a
// process of ours above them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log/capture.hpp"
#include "base/process/own_processes.hpp"
#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "process_test_support.hpp"

namespace {

namespace fs = std::filesystem;

class OwnProcesses : public proc_test::ProcessTest {
  protected:
    void TearDown() override {
        base::refuse_pidfds_for_tests(false);
        proc_test::ProcessTest::TearDown();
    }

    base::Child start(base::ProcessSpec process_spec) {
        process_spec.new_process_group = true;
        auto child = base::spawn(io.get_executor(), process_spec);
        EXPECT_TRUE(child) << child.error().display();
        return std::move(*child);
    }
    void end(base::Child& child) {
        child.signal_group(SIGKILL);
        (void)proc_test::run_io(io, child.wait());
        EXPECT_TRUE(proc_test::group_gone(child.pid()));
    }
};

TEST_F(OwnProcesses, AHoldReachesItsProcessUntilItEndsWithOrWithoutPidfds) {
    for (const bool pidfds : {true, false}) {
        SCOPED_TRACE(pidfds ? "pidfds" : "no pidfds");
        base::refuse_pidfds_for_tests(!pidfds);
        base::log::ScopedCapture said(base::log::LevelFilter::Warn, "base::process");
        auto child = start(sh("exec sleep 600"));
        const pid_t pid = child.pid();
        EXPECT_FALSE(base::HeldProcess::hold_if(pid, [](pid_t) { return false; }));
        auto held = base::HeldProcess::hold_if(pid, [](pid_t) { return true; });
        ASSERT_TRUE(held);
        EXPECT_FALSE(held->ended());
        EXPECT_EQ(held->signal(0), true);
        EXPECT_EQ(held->signal(SIGKILL), true);
        EXPECT_TRUE(held->wait_ended(std::chrono::seconds(20)));
        EXPECT_TRUE(held->ended());
        auto status = proc_test::run_io(io, child.wait());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
        // Reaped: nothing to reach, and nothing to hold.
        EXPECT_EQ(held->signal(SIGKILL), false);
        EXPECT_FALSE(base::HeldProcess::hold_if(pid, [](pid_t) { return true; }));
        // Said once, whatever refused it.
        EXPECT_EQ(said.records().size(), pidfds ? 0u : 1u);
        if (!pidfds) {
            EXPECT_TRUE(said.records().at(0).message.starts_with("[Process] 系统不支持 pidfd"));
        }
    }
}

// Each process of the table is found or not by the one rule it shows; the roots themselves are
// the caller's and never found.
TEST_F(OwnProcesses, FoundByTheirMarkTheirProgramOrOneOfOursAboveThem) {
    proc_test::TempDir dir;
    const auto sleep = base::which("sleep");
    ASSERT_TRUE(sleep);
    const fs::path program = dir.path() / "prog";
    fs::copy_file(*sleep, program);
    fs::permissions(program, fs::perms::owner_all);
    const std::string name = "MIREL_TEST_OWN_MARK";
    const std::string ours = fmt::format("ours-{}", ::getpid());
    const std::string theirs = fmt::format("theirs-{}", ::getpid());
    auto env = [&](std::optional<std::string> mark) {
        auto e = base_env();
        if (mark)
            e[name] = *mark;
        return e;
    };
    auto run = [&](const std::string& script, base::EnvMap e) {
        auto process_spec = sh(script);
        process_spec.env = std::move(e);
        return start(std::move(process_spec));
    };
    const std::string prog = program.string();

    auto marked = run("exec sleep 600", env(ours));
    auto another_runs_prog = run("exec " + prog + " 600", env(theirs));
    auto unmarked_runs_prog = run("exec " + prog + " 600", env(std::nullopt));
    auto look_alike = run("exec sleep 600", env(std::nullopt));
    // Its children: one without the mark (ours as its child), one with another's.
    auto parent =
        run(fmt::format("env -u {0} sleep 600 & env {0}={1} sleep 600 & wait", name, theirs),
            env(ours));
    auto root = run("sleep 600 & wait", env(std::nullopt));
    // Runs the program, but its environment is too long to be read whole: a mark may lie behind.
    auto cut = start([&] {
        auto process_spec = sh("exec " + prog + " 600");
        for (int i = 0; i < 9; ++i)
            process_spec.env[fmt::format("FILLER_{}", i)] = std::string(120 * 1024, 'f');
        return process_spec;
    }());
    // Every sleep in place (an exec shows its program a moment before its environment).
    auto sleeping_below = [&](const base::Child& of) {
        std::vector<pid_t> out;
        for (const auto& stat : base::process_descendants({of.pid()}))
            if (base::process_executable(stat.pid) == fs::canonical(*sleep))
                out.push_back(stat.pid);
        return out;
    };
    ASSERT_TRUE(proc_test::eventually(
        [&] { return sleeping_below(parent).size() == 2 && sleeping_below(root).size() == 1; }));
    pid_t unmarked_child = 0;
    for (pid_t pid : sleeping_below(parent)) {
        ASSERT_TRUE(proc_test::eventually([&] { return !base::process_environ(pid).empty(); }));
        if (base::process_mark_state(pid, {name, {ours}}) == base::MarkState::None)
            unmarked_child = pid;
    }
    ASSERT_NE(unmarked_child, 0);
    for (const auto* c : {&marked, &another_runs_prog, &unmarked_runs_prog, &look_alike, &cut})
        ASSERT_TRUE(
            proc_test::eventually([&] { return !base::process_environ(c->pid()).empty(); }));

    std::vector<pid_t> expected{marked.pid(), unmarked_runs_prog.pid(), parent.pid(),
                                unmarked_child, sleeping_below(root).at(0)};
    std::sort(expected.begin(), expected.end());
    for (const bool pidfds : {true, false}) {
        SCOPED_TRACE(pidfds ? "pidfds" : "no pidfds");
        base::refuse_pidfds_for_tests(!pidfds);
        base::OwnProcessQuery query;
        query.mark = {name, {ours}};
        query.programs = {program};
        query.roots = {root.pid()};
        auto found = base::find_own_processes(query);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(base::pids_of(*found), expected);
    }
    // Nothing to look for: none, without a look.
    auto none = base::find_own_processes({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    for (auto* c :
         {&marked, &another_runs_prog, &unmarked_runs_prog, &look_alike, &parent, &root, &cut})
        end(*c);
}

}  // namespace
