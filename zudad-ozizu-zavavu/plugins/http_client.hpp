#pragma once
// The application's bounded HTTP exchanges (blocking: run them on the blocking pool): the
// updater's downloads and the page's platform calls. Addresses from outside must be https or
// loopback http, and a redirect may lead to https only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mirel-agent-core/src/utils/http_stream.hpp"

namespace zudad {

// Limits, redirects, body sink and progress: see the request's fields. The application sets the
// redirect schemes and its user agent itself.
using HttpExchange = mirel_agent_core::HttpStreamRequest;

// The answer's status; fails with the transport's error text, or when the body is too large.
base::Result<long> http_exchange(HttpExchange& x);
// The same with the body written to `target` (the exchange has no sink).
base::Result<long> http_exchange_to_file(HttpExchange& x, const std::filesystem::path& target);

// https, or http to a loopback host (127.0.0.0/8, localhost, [::1]); no user part.
bool url_is_https_or_loopback(std::string_view url);

}  // namespace zudad
