#pragma once
// One bounded HTTP exchange with libcurl (blocking: run it on the blocking pool). Used by the
// updater's downloads and the page's platform calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace zudad {

struct HttpExchange {
    std::string url;
    std::optional<std::string> post_json;  // set: POST with this JSON body
    bool follow_redirects = false;         // https targets only
    bool fail_on_http_error = false;       // a 4xx/5xx answer is a failure
    std::chrono::milliseconds timeout{15'000};
    std::uint64_t max_body_bytes = 1 << 20;
    // Called once, before the first body byte, with the announced length if any.
    std::function<void(std::optional<std::uint64_t>)> on_started;
    // Receives the body; false stops the transfer.
    std::function<bool(const char*, std::size_t)> sink;
};

// The answer's status; fails with the transport's error text, or when the body is too large.
base::Result<long> http_exchange(HttpExchange& x);

// https, or http to a loopback host (127.0.0.0/8, localhost, [::1]); no user part.
bool url_is_https_or_loopback(std::string_view url);

}  // namespace zudad
