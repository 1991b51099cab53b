#pragma once
// One bounded HTTP exchange with libcurl whose body is streamed to the caller (or to a file) as
// it arrives: the Node.js download, the updater's manifest and package, the page's platform calls.
// Blocking: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mirel_agent_core {

struct HttpStreamRequest {
    std::string url;                       // http or https
    std::optional<std::string> post_json;  // set: POST with this JSON body
    std::string user_agent;                // empty: none sent
    bool follow_redirects = false;         // else a redirect is the answer
    long max_redirects = 5;
    std::string redirect_protocols = "https";  // the schemes a redirect may lead to
    bool fail_on_http_error = false;           // a final 4xx/5xx answer is a failure
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{15'000};
    // Refused as soon as it is announced or received, whether or not a length was sent.
    std::uint64_t max_body_bytes = 1 << 20;
    // Called once, before the first body byte (or after an empty body), with the announced length.
    std::function<void(std::optional<std::uint64_t>)> on_started;
    // Receives the body; false stops the transfer (a Transfer error).
    std::function<bool(const char*, std::size_t)> sink;
    // After each chunk the sink took: bytes so far and the announced length.
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress;
};

struct HttpStreamError {
    enum class Kind {
        NoClient,   // libcurl could not make a handle
        TooLarge,   // the body passes max_body_bytes
        FileWrite,  // http_download's file could not be opened or written (error_number)
        Transfer,   // connection, time limit, protocol, refused redirect or HTTP error (detail)
    };
    Kind kind;
    std::string detail{};  // libcurl's text (Transfer)
    int error_number = 0;  // errno (FileWrite)
};

// The final answer's status.
std::expected<long, HttpStreamError> http_stream(const HttpStreamRequest& request);

// The same with the body written to `target` (created or truncated); the request has no sink.
// On failure `target` may hold part of the body.
std::expected<long, HttpStreamError> http_download(HttpStreamRequest request,
                                                   const std::filesystem::path& target);

}  // namespace mirel_agent_core
