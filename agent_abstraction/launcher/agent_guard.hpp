#pragma once
// The guard process that owns each agent's process group (tools/agent_guard.cpp): the agent runs
// as the guard's child, and the guard kills the group when the runner dies, SIGKILL included.
#include <filesystem>
#include <optional>

#include "base/process/child.hpp"
#include "base/result.hpp"

namespace agent_abstraction::launcher {

// The guard program: "mirel-agent-guard" beside the running executable; nullopt (logged once)
// when it is not there, and agents then run without a guard.
std::optional<std::filesystem::path> agent_guard_program();

// Rewrites `process` to run under `guard`: the program is resolved on the child's PATH first, so
// an unknown program still fails here ("program not found: '…'") rather than in the guard.
base::Result<> run_under_guard(base::ProcessSpec& process, const std::filesystem::path& guard);

}  // namespace agent_abstraction::launcher
