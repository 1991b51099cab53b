#pragma once
#include <cstdint>

namespace mirel_agent_core {

// True when a TCP listener can be bound on 127.0.0.1 at `port` right now.
bool is_port_available(std::uint16_t port);

}  // namespace mirel_agent_core
