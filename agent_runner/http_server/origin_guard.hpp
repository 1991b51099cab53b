#pragma once
// The API runs agent work on this computer and listens on 127.0.0.1, which any web page in a
// local browser can address (cross-site form posts, DNS rebinding). Browsers name the page's
// origin in the `Origin` header; a request that carries one from anywhere but this server itself
// is refused. Programs (the platform's tunnel, curl, tests) send no `Origin` and pass.
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_runner::http_server {

inline constexpr std::string_view kForeignOriginText = "Forbidden: cross-origin request refused";

// True when the request may proceed: no `Origin` header, or exactly
// "http://127.0.0.1:<port>" / "http://localhost:<port>" (scheme and host case-insensitive).
bool is_allowed_origin(std::optional<std::string_view> origin, std::uint16_t port);

}  // namespace agent_runner::http_server
