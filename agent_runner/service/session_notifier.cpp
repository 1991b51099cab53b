/*
 * Wraps the reports of a session's turn in events and hands them to the shared session cache,
 * which stores and relays them. Start, updates and text chunks await the cache's coroutine, so an
 * update or chunk can suspend its caller while a client is behind. End and error use a plain call
 * instead, which queues the report and runs `then` with no suspension point in between. The cache
 * pointer is the only state, so the order of a turn's messages is the order in which callers await
 * these methods.
 */
#include "agent_runner/service/session_notifier.hpp"

#include <nlohmann/json.hpp>

#include "shared_types/model/secret_mask.hpp"

namespace agent_runner {

namespace asio = boost::asio;
using namespace shared_types;

namespace {

// Built outside the coroutines: g++ 12 may destroy a braced temporary in a coroutine twice.
SessionEvent start_event(const std::string& session_id, std::optional<std::string> request_id) {
    return SessionPromptStartEvent{session_id, std::move(request_id)};
}

SessionEvent end_event(const std::string& session_id, acp::StopReason stop_reason,
                       std::optional<std::string> error_message,
                       std::optional<std::string> request_id) {
    return SessionPromptEndEvent{session_id, stop_reason, std::move(error_message),
                                 std::move(request_id)};
}

SessionEvent error_event(const std::string& session_id, acp::ProtocolError error,
                         std::optional<std::string> request_id) {
    // The agent's error may quote what it was given (a registry, a key); the client sees it.
    error.message = base::mask_secrets_in_line(error.message);
    // The data is masked in place, before the error is moved into the event, so the queued message
    // holds only the masked form.
    if (error.data)
        mask_json(*error.data);
    return SessionPromptErrorEvent{session_id, std::move(error), std::move(request_id)};
}

SessionEvent text_chunk_event(acp::TextChunkLine chunk) {
    return SessionTextChunkEvent{std::move(chunk)};
}

}  // namespace

SessionNotifier::SessionNotifier(std::shared_ptr<SessionCache> cache) : cache_(std::move(cache)) {}

asio::awaitable<base::Result<>> SessionNotifier::notify_prompt_start(
    std::string project_id, std::string session_id, std::optional<std::string> request_id) {
    SessionEvent event = start_event(session_id, std::move(request_id));
    // The event already holds its own copy of the session id, so the id can be moved here;
    // building the event after this move would give it an emptied id.
    co_return co_await cache_->push_session_update_with_project(
        std::move(project_id), std::move(session_id), std::move(event), Delivery::Report);
}

asio::awaitable<base::Result<>> SessionNotifier::notify_prompt_end(
    std::string project_id, std::string session_id, acp::StopReason stop_reason,
    std::optional<std::string> error_message, std::optional<std::string> request_id,
    std::function<void()> then) {
    SessionEvent event =
        end_event(session_id, stop_reason, std::move(error_message), std::move(request_id));
    cache_->push_report_with_project(project_id, session_id, std::move(event), then);
    // The push returns nothing, so this success doesn't tell the caller whether the session's
    // record had already ended.
    co_return base::Result<>{};
}

asio::awaitable<base::Result<>> SessionNotifier::notify_prompt_error(
    std::string project_id, std::string session_id, acp::ProtocolError error,
    std::optional<std::string> request_id, std::function<void()> then) {
    SessionEvent event = error_event(session_id, std::move(error), std::move(request_id));
    cache_->push_report_with_project(project_id, session_id, std::move(event), then);
    co_return base::Result<>{};
}

asio::awaitable<base::Result<>> SessionNotifier::notify_session_update(
    std::string project_id, std::string session_id, acp::SessionUpdate update,
    std::optional<std::string> request_id) {
    SessionEvent event =
        make_session_update_event(session_id, std::move(update), std::move(request_id));
    // Delivery is left at its paced default: with a client bound of 1000, an update that finds
    // 1000 messages waiting suspends here until the client takes some or pacing stops.
    co_return co_await cache_->push_session_update_with_project(
        std::move(project_id), std::move(session_id), std::move(event));
}

asio::awaitable<base::Result<>> SessionNotifier::notify_text_chunk(std::string project_id,
                                                                   acp::TextChunkLine chunk) {
    // Copied out first, because the chunk that owns the id is moved into the event on the next
    // line.
    std::string session_id = chunk.session_id;
    SessionEvent event = text_chunk_event(std::move(chunk));
    co_return co_await cache_->push_session_update_with_project(
        std::move(project_id), std::move(session_id), std::move(event));
}

void SessionNotifier::stop_pacing(const std::string& session_id) {
    // Uses get, not get_or_create, so an unknown session is a no-op and leaves no empty entry
    // behind.
    if (auto data = cache_->get(session_id))
        data->stop_pacing();
}

}  // namespace agent_runner
