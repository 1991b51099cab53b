#pragma once
// SESSION_REQUEST_CONTEXT: project id -> id of the latest request that reached its agent. Written
// by the prompt task, pruned with the agent by the idle cleanup.
#include <string>

#include "base/util/sharded_map.hpp"

namespace agent_runner {

using RequestContextMap = base::ShardedMap<std::string, std::string>;

// Process-wide, created on first use and never destroyed.
RequestContextMap& SESSION_REQUEST_CONTEXT();

}  // namespace agent_runner
