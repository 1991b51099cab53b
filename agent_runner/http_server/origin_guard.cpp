/*
 * Compares the lowered Origin with this server's two loopback names, port included.
 */
#include "agent_runner/http_server/origin_guard.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace agent_runner::http_server {

bool is_allowed_origin(std::optional<std::string_view> origin, std::uint16_t port) {
    if (!origin)
        return true;
    std::string lowered(*origin);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string suffix = ":" + std::to_string(port);
    // The whole text must match: for port 8080, a missing port, another port or a trailing slash
    // is refused.
    return lowered == "http://127.0.0.1" + suffix || lowered == "http://localhost" + suffix;
}

}  // namespace agent_runner::http_server
