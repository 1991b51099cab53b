#pragma once
// Agents left over from an earlier run of the runner. Normally an agent's guard takes it down
// with the runner; when the guard itself was killed too (an OOM kill of the group's leader), the
// agent runs on. Every agent carries the id of the runner's run in its environment, and each run
// records its id beside the projects, so the next start can find and end what its dead
// predecessors left, and nothing else: only processes of our own user whose environment names a
// recorded run whose runner is gone.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/proc.hpp"

namespace agent_abstraction::launcher {

// Set in every agent's environment: the id of the run that launched it.
inline constexpr std::string_view kRunIdVariable = "MIREL_AGENT_RUN_ID";

// Kills the leftover processes of recorded runs whose runner is gone, then records this run
// (`run_id`, this process) in `record_file` in place of those runs. Returns how many processes
// were killed. Blocking: /proc is read whole.
std::size_t reap_leftover_agents(const std::filesystem::path& record_file,
                                 std::string_view run_id);

// The two halves of the kill: the leftover processes of the runs recorded in `record_file` and
// what runs below them (base::find_own_processes), held from the moment they are found (an id
// another process took since is never signalled), and their end (SIGKILL; how many got it; one
// that could not be signalled is logged). Blocking.
std::vector<base::HeldProcess> find_leftover_agents(const std::filesystem::path& record_file);
std::size_t end_leftover_agents(const std::vector<base::HeldProcess>& agents);

}  // namespace agent_abstraction::launcher
