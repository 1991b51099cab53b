#pragma once
// The notifier an agent's connection is given: keeps the agent's state in the registry current
// (Active at prompt start, Idle once the turn's end or error is queued; updates never change it)
// and pushes every event through the inner SessionNotifier. State changes touch only the entry of
// the reporting session, so a previous agent's late events never move its successor.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_abstraction/session/session_notifier.hpp"
#include "agent_runner/service/agent_registry.hpp"
#include "agent_runner/service/session_notifier.hpp"

namespace agent_runner {

inline constexpr std::string_view kNotifierLog = "agent_runner::service::state_aware_notifier";

// JSON-RPC name of an error code: "Parse error" ... "Resource not found", else "Unknown error".
std::string_view error_code_name(std::int32_t code);

class StateAwareNotifier final : public agent_abstraction::session::SessionNotifier {
  public:
    // Moves the states in the registry of `inner`'s cache (`inner` not null).
    explicit StateAwareNotifier(std::shared_ptr<agent_runner::SessionNotifier> inner);

    boost::asio::awaitable<base::Result<>> notify_prompt_start(
        std::string project_id, std::string session_id,
        std::optional<std::string> request_id) override;
    boost::asio::awaitable<base::Result<>> notify_prompt_end(
        std::string project_id, std::string session_id, shared_types::acp::StopReason stop_reason,
        std::optional<std::string> error_message, std::optional<std::string> request_id) override;
    boost::asio::awaitable<base::Result<>> notify_prompt_error(
        std::string project_id, std::string session_id, shared_types::acp::ProtocolError error,
        std::optional<std::string> request_id) override;
    boost::asio::awaitable<base::Result<>> notify_session_update(
        std::string project_id, std::string session_id, shared_types::acp::SessionUpdate update,
        std::optional<std::string> request_id) override;
    // The chunk's text passes to the progress message unchanged.
    boost::asio::awaitable<base::Result<>> notify_text_chunk(
        std::string project_id, shared_types::acp::TextChunkLine chunk) override;
    void stop_pacing(const std::string& session_id) override;

  private:
    AgentRegistry& registry() const { return inner_->cache().registry(); }
    // Sets the session's agent Idle (run by the cache once the turn's last report is queued).
    std::function<void()> idle_once_queued(const std::string& project_id,
                                           const std::string& session_id) const;

    std::shared_ptr<agent_runner::SessionNotifier> inner_;
};

}  // namespace agent_runner
