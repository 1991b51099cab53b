#pragma once
// The request context of a runner: project id -> id of the project's latest admitted request.
// Written by the chat handling at admission, pruned with the agent by the idle cleanup; one per
// RunnerContext.
#include <string>

#include "base/util/sharded_map.hpp"

namespace agent_runner {

using RequestContextMap = base::ShardedMap<std::string, std::string>;

}  // namespace agent_runner
