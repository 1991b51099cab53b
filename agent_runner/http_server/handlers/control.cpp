// Status, stop and cancel of a project's agent, and the health check. Stop and cancel are
// idempotent: whatever state the agent is in, a valid request is answered with success.
#include <chrono>

#include "agent_runner/http_server/extract.hpp"
#include "agent_runner/http_server/handlers/handlers.hpp"
#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/http_result.hpp"

namespace agent_runner::http_server {

namespace asio = boost::asio;
using agent_abstraction::session::CancelResult;
using agent_abstraction::session::SessionCancelRequest;
using base::log::escape_control;
using shared_types::HttpResult;

namespace {

// The validation answer, or nullopt when both ids are given.
std::optional<Response> validate(const std::string& user_id, const std::string& project_id) {
    // user_id is tested first, so a request with both ids empty is told only about user_id.
    const char* message = user_id.empty()      ? "user_id is required"
                          : project_id.empty() ? "project_id is required"
                                               : nullptr;
    if (!message)
        return std::nullopt;
    return Response::from(shared_types::http_result_json_response(
        400, HttpResult<std::string>::error("VALIDATION_ERROR", message)));
}

// The agent was started by another user's chat: only they may stop or cancel it.
Response refuse_other_user(const std::string& project_id) {
    MLOG_WARN(kHandlersLog, "⚠️  [HTTP] Agent 属于其他用户，拒绝操作: project_id={}",
              escape_control(project_id));
    return Response::from(shared_types::http_result_json_response(
        403, HttpResult<std::string>::error(std::string(kCodeForbidden),
                                            std::string(kOtherUsersAgentText))));
}

// T is deduced from the argument, so a handler passes its bare record and gets it back in the
// envelope with status 200. The answers for an agent that was not found go through here too.
template <class T>
Response success(T data) {
    return Response::from(
        shared_types::json_response(200, HttpResult<T>::success(std::move(data))));
}

// ChannelClosed is what was seen before trying to send; NotSent is a send that was tried and
// failed. The stop handler ignores the value, and the cancel handler tests only for ChannelClosed.
enum class SignalOutcome { ChannelClosed, Sent, NotSent };

// Puts a cancel request for `session_id` on the agent's channel without waiting for its answer.
asio::awaitable<SignalOutcome> send_cancel_signal(CancelSender cancel_tx, std::string session_id) {
    // This early return writes no log line, unlike the two outcomes after it, which is why the
    // cancel handler reports it.
    if (cancel_tx.is_closed())
        co_return SignalOutcome::ChannelClosed;
    // The request has to carry a reply sender, but reply_rx is never awaited and goes away when
    // this coroutine returns, so the agent's answer has no reader.
    auto [reply_tx, reply_rx] = base::oneshot<CancelResult>();
    shared_types::acp::CancelNotification notification;
    // Copied rather than moved, since the log lines after the send still name the session.
    notification.session_id = session_id;
    SessionCancelRequest request{std::move(notification), std::move(reply_tx)};
    // The only suspension point here. The registry may change while the send waits, so a caller
    // must not rely afterwards on a lookup it made before.
    auto sent = co_await cancel_tx.send(std::move(request));
    if (sent) {
        MLOG_INFO(kHandlersLog, "✅ [HTTP] 取消信号已发送: session_id={}",
                  escape_control(session_id));
        co_return SignalOutcome::Sent;
    }
    MLOG_WARN(kHandlersLog, "⚠️  [HTTP] 发送取消信号失败: session_id={}, error={}",
              escape_control(session_id), sent.error().display());
    co_return SignalOutcome::NotSent;
}

// time_point_cast changes the tick but neither the clock nor the epoch: a time 1.5 s after the
// epoch becomes 1,500,000,000 ns after it.
shared_types::UtcTime utc(base::SystemTime t) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

}  // namespace

asio::awaitable<Response> handle_computer_status(StatePtr state, Request req) {
    auto body = json_body<ComputerAgentStatusRequest>(req);
    if (!body)
        co_return std::move(body.error());
    MLOG_INFO(kHandlersLog, "🔍 [HTTP] Computer Agent 状态查询: user_id={}, project_id={}",
              escape_control(body->user_id), escape_control(body->project_id));
    if (auto refused = validate(body->user_id, body->project_id))
        co_return std::move(*refused);

    // The two ids are echoed whether or not an agent is found. Without one, the remaining fields
    // keep the record's defaults and the answer is still a success.
    shared_types::ComputerAgentStatusResponse data;
    data.user_id = body->user_id;
    data.project_id = body->project_id;
    // Being in the registry is what counts as alive here; the agent's own status is reported but
    // does not affect is_alive.
    if (auto agent = state->context->registry->get_by_project(body->project_id)) {
        MLOG_INFO(kHandlersLog, "✅ [HTTP] Agent 状态: project_id={}, is_alive=true, session_id={}",
                  escape_control(body->project_id), escape_control(agent->session()));
        data.is_alive = true;
        data.session_id = agent->session();
        data.status = std::string(to_string(agent->status));
        data.last_activity = utc(agent->last_activity);
        data.created_at = utc(agent->created_at);
    } else {
        MLOG_WARN(kHandlersLog, "⚠️  [HTTP] Agent 不存在: project_id={}",
                  escape_control(body->project_id));
    }
    co_return success(std::move(data));
}

// Ownership is settled before anything is sent or removed, so a 403 leaves the agent as it was.
// After that the cancel signal goes out first and the registry entry is removed second.
asio::awaitable<Response> handle_computer_stop(StatePtr state, Request req) {
    auto body = json_body<ComputerAgentStopRequest>(req);
    if (!body)
        co_return std::move(body.error());
    // Escaped once for the log lines. The registry lookups and the answer use the raw
    // body->project_id, because an escaped id could differ from the registered key.
    const std::string project = escape_control(body->project_id);
    MLOG_INFO(kHandlersLog, "🛑 [HTTP] Computer Agent 停止请求: user_id={}, project_id={}",
              escape_control(body->user_id), project);
    if (auto refused = validate(body->user_id, body->project_id))
        co_return std::move(*refused);

    AgentRegistry& registry = *state->context->registry;
    std::string message;
    if (auto agent = registry.get_by_project(body->project_id)) {
        if (owned_by_other_user(*agent, body->user_id))
            co_return refuse_other_user(body->project_id);
        // The session id and the sender are copied out while the agent is still held, since
        // reset() below ends access to it.
        std::string session_id = agent->session();
        CancelSender cancel_tx = agent->cancel_tx;
        agent.reset();  // the copy holds a lifecycle reference: never keep it across the send
        // The outcome is not looked at: a closed channel or a failed send must not keep the agent
        // registered, so the removal below runs in all three cases.
        co_await send_cancel_signal(std::move(cancel_tx), std::move(session_id));
        // Another party may have removed the entry while the send was suspended. That shows as
        // false here, and the client still gets success with only the message differing.
        if (registry.remove_by_project(body->project_id)) {
            MLOG_INFO(kHandlersLog, "✅ [HTTP] Agent 已停止: project_id={}", project);
            message = "Agent stopped successfully";
        } else {
            MLOG_INFO(kHandlersLog, "ℹ️  [HTTP] Agent 已被清理: project_id={}", project);
            message = "Agent stopped (already cleaned up)";
        }
    } else {
        MLOG_INFO(kHandlersLog, "ℹ️  [HTTP] Agent 不存在,幂等返回成功: project_id={}",
                  project);
        message = "Agent not found (already stopped)";
    }
    co_return success(shared_types::ComputerAgentStopResponse{.success = true,
                                                              .message = std::move(message),
                                                              .user_id = body->user_id,
                                                              .project_id = body->project_id});
}

asio::awaitable<Response> handle_computer_cancel(StatePtr state, Request req) {
    auto params = query<ComputerAgentCancelRequest>(req);
    if (!params)
        co_return std::move(params.error());
    const std::string project = escape_control(params->project_id);
    MLOG_INFO(kHandlersLog,
              "🚫 [HTTP] Computer Agent 取消请求: user_id={}, project_id={}, session_id={}",
              escape_control(params->user_id), project,
              shared_types::json::quote_optional(params->session_id));
    if (auto refused = validate(params->user_id, params->project_id))
        co_return std::move(*refused);

    AgentRegistry& registry = *state->context->registry;
    auto answer = [](std::string session_id) {
        return success(shared_types::ComputerAgentCancelResponse{
            .success = true, .session_id = std::move(session_id)});
    };
    std::string target;
    // A session id from the client is used as given; otherwise the project's agent supplies it.
    // Say project p has an agent on session s1. With no session_id the target is s1. With
    // session_id=s2 the target is s2, yet the signal still goes to p's agent, because the channel
    // is found by project.
    if (params->session_id) {
        target = *params->session_id;
    } else if (auto agent = registry.get_by_project(params->project_id)) {
        if (owned_by_other_user(*agent, params->user_id))
            co_return refuse_other_user(params->project_id);
        target = agent->session();
    } else {
        MLOG_INFO(kHandlersLog, "ℹ️  [HTTP] Agent 不存在,幂等返回成功: project_id={}",
                  project);
        // With no agent and no session id from the client there is nothing to name, so the success
        // carries an empty session_id.
        co_return answer(std::string());
    }

    // Needed because a session id from the client has had no lookup and no ownership test so far.
    // When the target came from the agent, both are repeated on whatever is registered now.
    auto agent = registry.get_by_project(params->project_id);
    if (!agent) {
        MLOG_INFO(kHandlersLog, "ℹ️  [HTTP] Agent 不存在,幂等返回成功: session_id={}",
                  escape_control(target));
        co_return answer(std::move(target));
    }
    if (owned_by_other_user(*agent, params->user_id))
        co_return refuse_other_user(params->project_id);
    CancelSender cancel_tx = agent->cancel_tx;
    // Released before the send for the reason given in the stop handler; cancel_tx had to be
    // copied out first.
    agent.reset();
    // target is passed as a copy because the log line and the answer still need it. Whatever the
    // outcome, the client is answered with success.
    if (co_await send_cancel_signal(std::move(cancel_tx), target) == SignalOutcome::ChannelClosed)
        MLOG_INFO(kHandlersLog,
                  "ℹ️  [HTTP] Agent 已停止,cancel channel 已关闭: session_id={}",
                  escape_control(target));
    co_return answer(std::move(target));
}

// In the format string the doubled braces are fmt's escape for literal ones, so the lone {} is the
// only placeholder and takes the timestamp.
Response health_check() {
    // Written directly: nothing in it needs escaping, and this is the path a monitor polls.
    return Response::json(
        200, fmt::format(R"({{"status":"healthy","timestamp":"{}","service":"agent-runner"}})",
                         shared_types::format_rfc3339_utc(shared_types::utc_now())));
}

}  // namespace agent_runner::http_server
