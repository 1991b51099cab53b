/*
 * Hands out one process-wide map, built on first use and never destroyed.
 */
#include "agent_runner/service/request_context.hpp"

namespace agent_runner {

RequestContextMap& SESSION_REQUEST_CONTEXT() {
    static auto* map = new RequestContextMap();
    return *map;
}

}  // namespace agent_runner
