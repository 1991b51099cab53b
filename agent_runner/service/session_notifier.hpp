#pragma once
// The inner notifier: turns each agent report into a SessionEvent and pushes it to the session's
// cache entry (the session loop's reports at once, updates paced by the live client). No state
// changes; StateAwareNotifier adds those, the end's and the error's through `then`, which runs
// once the report is queued and before the client is woken for it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_runner/service/session_cache.hpp"
#include "base/result.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/acp/session_update.hpp"

namespace agent_runner {

class SessionNotifier {
  public:
    // Pushes to `cache` (not null).
    explicit SessionNotifier(std::shared_ptr<SessionCache> cache);

    boost::asio::awaitable<base::Result<>> notify_prompt_start(
        std::string project_id, std::string session_id, std::optional<std::string> request_id);
    boost::asio::awaitable<base::Result<>> notify_prompt_end(
        std::string project_id, std::string session_id, shared_types::acp::StopReason stop_reason,
        std::optional<std::string> error_message, std::optional<std::string> request_id,
        std::function<void()> then = nullptr);
    boost::asio::awaitable<base::Result<>> notify_prompt_error(
        std::string project_id, std::string session_id, shared_types::acp::ProtocolError error,
        std::optional<std::string> request_id, std::function<void()> then = nullptr);
    boost::asio::awaitable<base::Result<>> notify_session_update(
        std::string project_id, std::string session_id, shared_types::acp::SessionUpdate update,
        std::optional<std::string> request_id);
    boost::asio::awaitable<base::Result<>> notify_text_chunk(
        std::string project_id, shared_types::acp::TextChunkLine chunk);

    void stop_pacing(const std::string& session_id);

    SessionCache& cache() const { return *cache_; }

  private:
    std::shared_ptr<SessionCache> cache_;
};

}  // namespace agent_runner
