#pragma once
// Helpers of the sidecar starts (the starts themselves are ServiceManager members).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace mirel_agent_core {

// The host without surrounding white space and one leading "https://" or "http://".
std::string strip_url_scheme(std::string_view host);

// The MCP servers configuration for logs: the values of every server's `env` and `headers`
// replaced by "****" (they carry tokens). Text that is not JSON is logged escaped.
std::string redact_mcp_config(std::string_view config_json);

// Connects to host:port until a connection opens (each attempt within `attempt`, `interval`
// apart); fails with "host:port" once `total` has passed.
boost::asio::awaitable<base::Result<>> wait_for_port(std::string host, std::uint16_t port,
                                                     std::chrono::milliseconds total,
                                                     std::chrono::milliseconds attempt,
                                                     std::chrono::milliseconds interval);

}  // namespace mirel_agent_core
