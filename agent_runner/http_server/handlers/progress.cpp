// GET /computer/progress/{session_id}: the server-sent-events stream of one session's progress.
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "agent_runner/http_server/handlers/handlers.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "shared_types/model/http_result.hpp"

namespace agent_runner::http_server {

namespace asio = boost::asio;
using base::log::escape_control;
using shared_types::SessionNotifyMessage;

namespace {

constexpr std::size_t kHeartbeatChannelSize = 10;

std::optional<SseEvent> heartbeat_event(const std::string& session_id) {
    auto json = SessionNotifyMessage::heartbeat(session_id, shared_types::utc_now()).to_json();
    if (!json) {
        MLOG_ERROR(kHandlersLog, "❌ [HTTP] 心跳消息序列化失败: {}", json.error().display());
        return std::nullopt;
    }
    return SseEvent{"ping", std::move(*json)};
}

// The two sources of one live stream, polled in alternation so neither starves the other.
struct LiveStream {
    base::Receiver<SessionNotifyMessage> messages;
    base::Receiver<SseEvent> heartbeats;
    bool heartbeat_first = true;  // the connection's first "ping" leads the stream
};

// An event from one source; nullopt when it has none now. Sets `ended` when the message channel
// is over (replaced, closed or given up by the session worker).
std::optional<SseEvent> take(LiveStream& s, bool heartbeat, bool& ended) {
    if (heartbeat) {
        if (auto e = s.heartbeats.try_recv())
            return std::move(*e);
        return std::nullopt;
    }
    auto m = s.messages.try_recv();
    if (m)
        return message_event(*m);
    if (m.error() == base::RecvFailure::Closed)
        ended = true;
    return std::nullopt;
}

asio::awaitable<std::optional<SseEvent>> next_live_event(std::shared_ptr<LiveStream> s) {
    for (;;) {
        const bool first = s->heartbeat_first;
        s->heartbeat_first = !first;
        bool ended = false;
        if (auto e = take(*s, first, ended))
            co_return e;
        if (auto e = take(*s, !first, ended))
            co_return e;
        if (ended)
            co_return std::nullopt;
        // Neither has an event: wait until one may (ready() consumes nothing, so no event is
        // lost when the server cancels this wait).
        co_await base::race(s->messages.ready(), s->heartbeats.ready());
    }
}

}  // namespace

SseEvent message_event(const SessionNotifyMessage& message) {
    auto json = message.to_json();
    if (!json) {
        MLOG_ERROR(kHandlersLog, "❌ [HTTP] 消息序列化失败: {}", json.error().display());
        return SseEvent{std::nullopt, "{}"};
    }
    return SseEvent{message.sub_type, std::move(*json)};
}

asio::awaitable<void> sse_heartbeat_task(std::string session_id, std::chrono::milliseconds period,
                                         base::Sender<SseEvent> events) {
    base::Interval interval(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await interval.tick();
        if (events.is_closed())
            co_return;
        auto event = heartbeat_event(session_id);
        if (!event)
            continue;
        if (!co_await events.send(std::move(*event)))
            co_return;
    }
}

asio::awaitable<Response> handle_computer_progress(StatePtr state, Request req) {
    std::string session_id(req.param("session_id"));
    const std::string logged = escape_control(session_id);
    MLOG_INFO(kHandlersLog, "📡 [HTTP] Computer Agent 进度流订阅: session_id={}", logged);

    AgentRuntime& runtime = *state->runtime;
    auto agent = state->context->registry->get_by_session(session_id);
    const bool busy_here =
        agent && agent->status != AgentStatus::Idle && agent->session() == session_id;
    std::optional<std::string> current_request;
    if (agent)
        current_request = state->context->request_context->get(agent->project_id);
    agent.reset();
    if (!busy_here) {
        MLOG_INFO(kHandlersLog,
                  "💤 [HTTP] Agent 处于 idle 状态，发送 SessionPromptEnd 并关闭: session_id={}",
                  logged);
        // A turn that ended before any client came: its messages first, then its end.
        std::vector<SseEvent> events;
        bool turn_ended = false;
        if (auto session = state->context->cache->get(session_id)) {
            for (const auto& message : session->take_undelivered()) {
                events.push_back(message_event(message));
                turn_ended = message.message_type ==
                             shared_types::SessionMessageType::SessionPromptEnd;
            }
        }
        if (turn_ended)
            co_return Response::event_stream(sse_from_events(std::move(events)));
        auto json = SessionNotifyMessage::idle_end(session_id, shared_types::utc_now()).to_json();
        std::string data;
        if (json) {
            data = std::move(*json);
        } else {
            MLOG_WARN(
                kHandlersLog,
                "⚠️ [HTTP] 序列化 SessionPromptEnd 消息失败: session_id={}, error={}",
                logged, json.error().display());
            nlohmann::ordered_json fixed;
            fixed["sessionId"] = session_id;
            fixed["messageType"] = "sessionPromptEnd";
            fixed["subType"] = "end_turn";
            fixed["data"]["reason"] = "EndTurn";
            fixed["data"]["description"] = "Agent 当前无在执行任务";
            data = shared_types::dump_compact(fixed);
        }
        events.push_back(SseEvent{"end_turn", std::move(data)});
        co_return Response::event_stream(sse_from_events(std::move(events)));
    }

    auto session = state->context->cache->get(session_id);
    if (!session) {
        MLOG_WARN(kHandlersLog, "⚠️  [HTTP] Session 不存在: session_id={}", logged);
        co_return Response::from(shared_types::http_result_json_response(
            404, shared_types::HttpResult<std::string>::error(
                     "SESSION_NOT_FOUND", fmt::format("Session {} not found", session_id))));
    }
    auto connection = session->create_new_connection(kClientChannelSize, current_request);
    session.reset();

    auto [hb_tx, hb_rx] = base::channel<SseEvent>(kHeartbeatChannelSize);
    // The first "ping" is queued before the answer goes out, so it always leads the stream.
    if (auto first = heartbeat_event(session_id))
        (void)hb_tx.try_send(std::move(*first));
    const auto period = state->config.progress_heartbeat;
    base::spawn(runtime.rt().executor(),
                [](std::string id, std::chrono::milliseconds p,
                   base::Sender<SseEvent> tx) -> asio::awaitable<void> {
                    co_await base::sleep(p);
                    co_await sse_heartbeat_task(std::move(id), p, std::move(tx));
                }(session_id, period, std::move(hb_tx)));

    MLOG_INFO(kHandlersLog, "✅ [HTTP] SSE 流已建立: session_id={}", logged);
    auto stream =
        std::make_shared<LiveStream>(LiveStream{std::move(connection.receiver), std::move(hb_rx)});
    co_return Response::event_stream([stream] { return next_live_event(stream); },
                                     std::move(connection.token));
}

}  // namespace agent_runner::http_server
