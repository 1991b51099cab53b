/*
 * Logs each event an agent reports and hands it to the inner notifier, whose result goes back to
 * the caller unchanged. The two ends of a turn differ in when the status moves: a start writes
 * Active before the inner call, while an end or an error passes a callback down, so that Idle is
 * written in the middle of the inner call's work. Both writes reach the registry through the inner
 * notifier's cache, and the class keeps no state besides its pointer to that notifier.
 */
#include "agent_runner/service/state_aware_notifier.hpp"

#include "base/log/log.hpp"
#include "shared_types/json/text_forms.hpp"

namespace agent_runner {

namespace asio = boost::asio;
namespace acp = shared_types::acp;

// The views point at string literals, so a caller may keep them without copying. Every int32 value
// gets an answer, because codes outside the list fall to the default.
std::string_view error_code_name(std::int32_t code) {
    switch (code) {
        case acp::error_code::kParseError:
            return "Parse error";
        case acp::error_code::kInvalidRequest:
            return "Invalid request";
        case acp::error_code::kMethodNotFound:
            return "Method not found";
        case acp::error_code::kInvalidParams:
            return "Invalid params";
        case acp::error_code::kInternalError:
            return "Internal error";
        case acp::error_code::kAuthRequired:
            return "Authentication required";
        case acp::error_code::kResourceNotFound:
            return "Resource not found";
        default:
            return "Unknown error";
    }
}

StateAwareNotifier::StateAwareNotifier(std::shared_ptr<agent_runner::SessionNotifier> inner)
    : inner_(std::move(inner)) {}

std::function<void()> StateAwareNotifier::idle_once_queued(const std::string& project_id,
                                                           const std::string& session_id) const {
    // The callback holds its own copies of the ids and a registry handle, not this notifier or
    // references to the caller's strings, so it depends on neither when it runs.
    return [registry = inner_->cache().registry_handle(), project_id, session_id] {
        registry->update_agent_status(project_id, AgentStatus::Idle, session_id);
    };
}

asio::awaitable<base::Result<>> StateAwareNotifier::notify_prompt_start(
    std::string project_id, std::string session_id, std::optional<std::string> request_id) {
    MLOG_INFO(kNotifierLog, "📨 项目[{}]发送 SessionPromptStart 通知, session_id={}, request_id={}",
              project_id, session_id, shared_types::json::quote_optional(request_id));
    // This must come before the forward, which moves both ids away. It also makes the project
    // count as busy before the client can hear of the start. The result is ignored: false means
    // only that nothing changed, and the event is sent anyway.
    registry().update_agent_status(project_id, AgentStatus::Active, session_id);
    co_return co_await inner_->notify_prompt_start(std::move(project_id), std::move(session_id),
                                                   std::move(request_id));
}

// The ids are copied into the inner call, not moved as in notify_prompt_start, because
// idle_once_queued reads them in the same argument list. The order of evaluation there is
// unspecified, so a move could leave the callback with empty ids.
asio::awaitable<base::Result<>> StateAwareNotifier::notify_prompt_end(
    std::string project_id, std::string session_id, acp::StopReason stop_reason,
    std::optional<std::string> error_message, std::optional<std::string> request_id) {
    MLOG_INFO(kNotifierLog,
              "✅ 项目[{}]发送 SessionPromptEnd 通知, session_id={}, stop_reason={}, request_id={}",
              project_id, session_id, shared_types::stop_reason_name(stop_reason),
              shared_types::json::quote_optional(request_id));
    // Idle once the end is queued and before the client is woken for it: a chat admitted on Idle
    // never gets this turn's tail, and a client that reads the end and sends the next chat at once
    // is admitted.
    co_return co_await inner_->notify_prompt_end(project_id, session_id, stop_reason,
                                                 std::move(error_message), std::move(request_id),
                                                 idle_once_queued(project_id, session_id));
}

asio::awaitable<base::Result<>> StateAwareNotifier::notify_prompt_error(
    std::string project_id, std::string session_id, acp::ProtocolError error,
    std::optional<std::string> request_id) {
    MLOG_ERROR(kNotifierLog,
               "❌ 项目[{}]发送 SessionPromptError 通知, session_id={}, error_code={}, "
               "error_message={}, request_id={}",
               project_id, session_id, error_code_name(error.code), error.message,
               shared_types::json::quote_optional(request_id));
    // The error can be moved here because the log above has already read its code and message. The
    // ids stay copies, as in notify_prompt_end.
    co_return co_await inner_->notify_prompt_error(project_id, session_id, std::move(error),
                                                   std::move(request_id),
                                                   idle_once_queued(project_id, session_id));
}

asio::awaitable<base::Result<>> StateAwareNotifier::notify_session_update(
    std::string project_id, std::string session_id, acp::SessionUpdate update,
    std::optional<std::string> request_id) {
    MLOG_DEBUG(kNotifierLog, "🔄 项目[{}]发送 SessionUpdate 通知, session_id={}", project_id,
               session_id);
    // No callback needs the ids here, so everything can be moved.
    co_return co_await inner_->notify_session_update(std::move(project_id), std::move(session_id),
                                                     std::move(update), std::move(request_id));
}

asio::awaitable<base::Result<>> StateAwareNotifier::notify_text_chunk(std::string project_id,
                                                                      acp::TextChunkLine chunk) {
    // The session id travels inside the chunk, so it has to be read before the chunk is moved on.
    MLOG_DEBUG(kNotifierLog, "🔄 项目[{}]发送 SessionUpdate 通知, session_id={}", project_id,
               chunk.session_id);
    co_return co_await inner_->notify_text_chunk(std::move(project_id), std::move(chunk));
}

void StateAwareNotifier::stop_pacing(const std::string& session_id) {
    inner_->stop_pacing(session_id);
}

}  // namespace agent_runner
