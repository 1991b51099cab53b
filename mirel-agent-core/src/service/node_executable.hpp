#pragma once
// Where the sidecars find `node`.
#include <optional>
#include <string>

#include "base/process/env.hpp"

namespace mirel_agent_core {

// The directory holding `node`: the first piece of MIREL_APP_RUNTIME_PATH (trimmed, empty skipped)
// that holds an entry `node`, else the first PATH entry that does (empty entries skipped: the
// answer leads a child's PATH, and the working directory there is not ours). Debug
// "[Service] Node 解析命中 MIREL_APP_RUNTIME_PATH: {}" / "... PATH: {}".
std::optional<std::string> resolve_node_executable(
    const base::EnvTable& env = base::process_env());

}  // namespace mirel_agent_core
