// Leftover agents of dead runs: found by their run id in /proc, killed, and the record file
// rewritten; agents of live runs and near-miss ids are left alone.
#include "agent_abstraction/launcher/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process/proc.hpp"
#include "base/tests/process_test_support.hpp"

namespace agent_abstraction::launcher {
namespace {

class Leftovers : public proc_test::ProcessTest {
  protected:
    base::Child agent(const std::string& run_id) {
        auto env = base_env();
        env.insert_or_assign(std::string(kRunIdVariable), run_id);
        return agent(std::move(env));
    }
    base::Child agent(base::EnvMap env) {
        base::ProcessSpec process_spec;
        process_spec.program = "sleep";
        process_spec.args = {"600"};
        process_spec.env = std::move(env);
        process_spec.new_process_group = true;
        auto child = base::spawn(io.get_executor(), process_spec);
        EXPECT_TRUE(child) << child.error().display();
        // The spawn returns once the exec has replaced the image, which can be before the
        // kernel has set up the new environment the reaper reads (entries in name order).
        const auto& [name, value] = *process_spec.env.begin();
        const std::string first = name + "=" + value;
        EXPECT_TRUE(proc_test::eventually([&] {
            const auto env = base::process_environ(child->pid());
            return !env.empty() && env.front() == first;
        }));
        return std::move(*child);
    }
};

TEST_F(Leftovers, OnlyAgentsOfDeadRunsAreKilledAndTheRecordKeepsTheLiveOnes) {
    proc_test::TempDir dir;
    // Unique ids: other programs of this user on the machine must never match.
    const std::string tag = fmt::format("{}-{}", ::getpid(), ::time(nullptr));
    const std::string gone = "gone-" + tag, reused = "reused-" + tag, live = "live-" + tag;
    const auto self = base::read_proc_stat(::getpid());
    ASSERT_TRUE(self);
    const auto record = dir.path() / "runs";
    std::ofstream(record) << gone << " 2147483646 1\n"              // no such process
                          << reused << " " << ::getpid() << " 1\n"  // pid reused
                          << live << " " << ::getpid() << " " << self->start_time << "\n";

    base::Child of_gone = agent(gone);
    base::Child of_reused = agent(reused);
    base::Child of_live = agent(live);
    base::Child near_miss = agent(gone + "x");
    // The same near miss in an environment that the reader's limit cuts right after the dead
    // run's id.
    base::Child cut_near_miss = agent(proc_test::env_cut_after(
        std::string(kRunIdVariable) + "=" + gone, "x", base_env()));

    EXPECT_EQ(reap_leftover_agents(record, "now-" + tag), 2u);
    for (base::Child* killed : {&of_gone, &of_reused}) {
        auto status = proc_test::run_io(io, killed->wait());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
    }
    EXPECT_TRUE(base::process_alive(of_live.pid()));
    EXPECT_TRUE(base::process_alive(near_miss.pid()));
    EXPECT_TRUE(base::process_alive(cut_near_miss.pid()));
    EXPECT_EQ(proc_test::read_file(record),
              fmt::format("{} {} {}\nnow-{} {} {}\n", live, ::getpid(), self->start_time, tag,
                          ::getpid(), self->start_time));

    for (base::Child* left : {&of_live, &near_miss, &cut_near_miss}) {
        left->signal_group(SIGKILL);
        (void)proc_test::run_io(io, left->wait());
    }
}

// The reaper finds the agents of dead runs, then kills them: an agent that ends in between leaves
// its id to the next process, which the kill must not reach, whether the agent is held through a
// pidfd or, where the system refuses pidfds, by its id and start time. Run in a PID namespace of
// its own, where the id of a new process can be chosen.
TEST_F(Leftovers, AnIdTakenBetweenTheLookAndTheKillIsLeftAlone) {
    if (!proc_test::in_own_pid_namespace())
        return;
    proc_test::TempDir dir;
    const auto record = dir.path() / "runs";
    std::ofstream(record) << "gone 2147483646 1\n";
    for (const bool pidfds : {true, false}) {
        SCOPED_TRACE(pidfds ? "pidfds" : "no pidfds");
        base::refuse_pidfds_for_tests(!pidfds);
        base::Child of_gone = agent("gone");
        const pid_t pid = of_gone.pid();
        const auto found = find_leftover_agents(record);
        ASSERT_EQ(base::pids_of(found), std::vector<pid_t>{pid});

        of_gone.signal_group(SIGKILL);
        (void)proc_test::run_io(io, of_gone.wait());
        auto newcomer = proc_test::spawn_with_pid(io.get_executor(), pid, sh("exec sleep 600"));
        ASSERT_TRUE(newcomer);
        ASSERT_EQ(newcomer->pid(), pid);
        EXPECT_EQ(end_leftover_agents(found), 0u);
        // Ended by this signal, not by one the reaper sent before.
        newcomer->signal(SIGTERM);
        auto status = proc_test::run_io(io, newcomer->wait());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGTERM);
    }
    base::refuse_pidfds_for_tests(false);
}

}  // namespace
}  // namespace agent_abstraction::launcher
