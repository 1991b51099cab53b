#pragma once
// The request context of a runner: project id -> id of the latest request that reached its agent.
// Written by the prompt task, pruned with the agent by the idle cleanup; one per RunnerContext.
#include <string>

#include "base/util/sharded_map.hpp"

namespace agent_runner {

using RequestContextMap = base::ShardedMap<std::string, std::string>;

}  // namespace agent_runner
