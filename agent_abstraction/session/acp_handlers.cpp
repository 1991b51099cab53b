/*
 * Turns what an agent sends unasked into notifier calls or an answer. A session update can come in
 * two ways: handle_text_chunk_line tries the raw line first, and what it leaves reaches
 * handle_session_update as a parsed message. Both end in a SessionNotifier call that is awaited,
 * and a failed push is logged without disturbing the connection. Permission requests take a
 * separate path: an outcome is picked from the offered options and sent through the Responder. The
 * functions keep no state between messages.
 */
#include "agent_abstraction/session/acp_handlers.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "shared_types/acp/read.hpp"

namespace agent_abstraction::session {

namespace acp = shared_types::acp;
namespace sj = shared_types::json;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Invalid UTF-8 is replaced instead of throwing, so logging a malformed message cannot break its
// handling.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Owns its project id and notifier, but `message` is a reference that must outlive the await on
// the notifier. A notification that cannot be read is still Handled: it is logged and dropped, and
// no later handler sees it.
asio::awaitable<JsonRpcConnection::Dispatch> handle_session_update(
    std::string project_id, std::shared_ptr<SessionNotifier> notifier,
    const IncomingMessage& message) {
    using Dispatch = JsonRpcConnection::Dispatch;
    if (message.is_request())
        co_return Dispatch::NotHandled;
    if (message.method != "session/update") {
        MLOG_DEBUG(kAcpLogTarget, "[SACP] 跳过非 session/update 通知 method={}", message.method);
        co_return Dispatch::NotHandled;
    }
    static const json kNull = nullptr;
    // Absent params are read as JSON null, so they go through the same reader and the same error
    // path as malformed ones. The reference binds without copying the tree.
    const json& params = message.params ? *message.params : kNull;
    auto read = sj::read_from_json<acp::SessionNotification>(params);
    std::string err;
    if (!read) {
        err = read.error().display();
    } else if (const auto* unknown = std::get_if<acp::UnknownUpdate>(&read->update);
               unknown && !acp::is_protocol_update_kind(unknown->kind)) {
        err = fmt::format("unknown variant `{}` of SessionUpdate", unknown->kind);
    }
    if (!err.empty()) {
        MLOG_WARN(kAcpLogTarget,
                  "[SACP] SessionNotification 解析失败，跳过此消息但保持连接 err={} method={} "
                  "params={}",
                  err, message.method, dump(params));
        co_return Dispatch::Handled;
    }
    acp::SessionNotification notification = std::move(*read);
    auto request_id = acp::request_id_from_meta(notification.meta);
    // Logged before the push, because the update is moved into the notifier call below.
    MLOG_DEBUG(kAcpLogTarget, "[SACP] SessionNotification: project_id={}, session_id={}, update={}",
               project_id, notification.session_id,
               fmt::format("{} {}", acp::session_update_kind(notification.update),
                           dump(acp::to_protocol_json(notification.update))));
    const std::string session_id = notification.session_id;
    auto pushed = co_await notifier->notify_session_update(
        project_id, session_id, std::move(notification.update), std::move(request_id));
    if (!pushed) {
        MLOG_ERROR(kAcpLogTarget, "[SACP] 推送会话更新失败: project_id={}, session_id={}, error={}",
                   project_id, session_id, pushed.error().display());
    }
    co_return Dispatch::Handled;
}

asio::awaitable<JsonRpcConnection::Dispatch> handle_text_chunk_line(
    const std::string& project_id, const std::shared_ptr<SessionNotifier>& notifier,
    std::string_view line) {
    using Dispatch = JsonRpcConnection::Dispatch;
    auto chunk = acp::read_text_chunk_line(line);
    if (!chunk)
        co_return Dispatch::NotHandled;
    MLOG_DEBUG(kAcpLogTarget, "[SACP] SessionNotification: project_id={}, session_id={}, update={}",
               project_id, chunk->session_id,
               fmt::format("{} {}", chunk->kind, acp::text_chunk_protocol_json(*chunk)));
    // Copied because the whole chunk is moved into the call, while the error log afterwards still
    // needs the id.
    const std::string session_id = chunk->session_id;
    auto pushed = co_await notifier->notify_text_chunk(project_id, std::move(*chunk));
    if (!pushed) {
        MLOG_ERROR(kAcpLogTarget, "[SACP] 推送会话更新失败: project_id={}, session_id={}, error={}",
                   project_id, session_id, pushed.error().display());
    }
    co_return Dispatch::Handled;
}

acp::SessionUpdate to_session_update(const acp::TextChunkLine& chunk) {
    acp::TextContent text;
    // The literal came from the line reader: valid JSON.
    text.text = json::parse(chunk.text_json).get<std::string>();
    acp::ContentChunk body{std::move(text), std::nullopt};
    if (chunk.kind == "user_message_chunk")
        return acp::UserMessageChunk{std::move(body)};
    if (chunk.kind == "agent_thought_chunk")
        return acp::AgentThoughtChunk{std::move(body)};
    // Any kind other than the two tested above ends up as an agent message.
    return acp::AgentMessageChunk{std::move(body)};
}

asio::awaitable<base::Result<>> SessionNotifier::notify_text_chunk(std::string project_id,
                                                                   acp::TextChunkLine chunk) {
    // Built before session_id and request_id are moved out of the chunk.
    acp::SessionUpdate update = to_session_update(chunk);
    co_return co_await notify_session_update(std::move(project_id), std::move(chunk.session_id),
                                             std::move(update), std::move(chunk.request_id));
}

// Each preference is a full pass over the list, so kind outweighs position: with AllowOnce first
// and AllowAlways second, the second is chosen. Among options of equal kind the earlier one wins.
acp::RequestPermissionOutcome choose_permission_outcome(
    const std::vector<acp::PermissionOption>& options) {
    auto first_of = [&](acp::PermissionOptionKind kind) -> const acp::PermissionOption* {
        for (const auto& o : options)
            if (o.kind == kind)
                return &o;
        return nullptr;
    };
    const acp::PermissionOption* chosen = first_of(acp::PermissionOptionKind::AllowAlways);
    if (!chosen)
        chosen = first_of(acp::PermissionOptionKind::AllowOnce);
    if (!chosen && !options.empty())
        chosen = &options.front();
    if (!chosen)
        return acp::PermissionCancelled{};
    return acp::PermissionSelected{chosen->option_id, std::nullopt};
}

// Answers without asking anybody and without suspending. The result is that of queueing the
// answer, not of its delivery.
asio::awaitable<RpcResult<void>> handle_permission_request(acp::RequestPermissionRequest request,
                                                           Responder& responder) {
    MLOG_DEBUG(kAcpLogTarget, "[SACP] 权限请求: {}", dump(json(request)));
    acp::RequestPermissionResponse answer{choose_permission_outcome(request.options), std::nullopt};
    co_return responder.respond(json(answer));
}

}  // namespace agent_abstraction::session
