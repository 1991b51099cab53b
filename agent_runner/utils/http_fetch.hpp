#pragma once
// One bounded HTTP(S) GET for attachment content. Blocking: call it on the blocking pool.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace agent_runner {

// The runner's request body limit; no attachment is allowed to be larger than a whole request.
inline constexpr std::size_t kMaxAttachmentBytes = 52'428'800;

struct FetchLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
    std::size_t max_body_bytes = kMaxAttachmentBytes;
    long max_redirects = 5;
};

struct FetchedBody {
    long status = 0;
    std::string content_type;  // of the final answer; empty when it had none
    std::string body;
};

// GET `url`, following at most `max_redirects` redirects. Only http and https are fetched, also as
// redirect targets. Fails on a transfer error, a time limit, a body over the cap and any final
// status outside 2xx; the error text never contains the URL (it may carry credentials).
base::Result<FetchedBody> fetch_url(std::string_view url, const FetchLimits& limits);

}  // namespace agent_runner
