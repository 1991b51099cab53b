// GET /computer/progress/{session_id}: the server-sent-events stream of one session's progress.
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

// Signals of a live stream's feed.
constexpr unsigned kPingDue = 1;
// Separate bits, so one take can report both signals: a mask of 3 means a ping is due and the
// stream is to stop.
constexpr unsigned kStopNow = 2;
// Messages taken from the session per poll; they go out in one write with the ready pings.
constexpr std::size_t kTakeBatch = 64;

// nullopt when the heartbeat cannot be written as JSON; the callers then skip this ping and the
// stream goes on.
std::optional<SseEvent> heartbeat_event(const std::string& session_id) {
    auto json = SessionNotifyMessage::heartbeat(session_id, shared_types::utc_now()).to_json();
    if (!json) {
        MLOG_ERROR(kHandlersLog, "❌ [HTTP] 心跳消息序列化失败: {}", json.error().display());
        return std::nullopt;
    }
    return SseEvent{"ping", std::move(*json)};
}

}  // namespace

// "ping"s made at their ticks, waiting for the stream; at most as many as its heartbeat channel
// held.
struct PendingPings {
    static constexpr std::size_t kMax = 10;
    std::mutex mutex;
    std::vector<SseEvent> events;

    // False when full: the tick waits for the next one.
    bool add(SseEvent event) {
        // The mutex guards events in both methods. With 10 pings waiting, an 11th is dropped
        // rather than queued, so a stream that is not being read holds a bounded number of them.
        std::lock_guard lock(mutex);
        if (events.size() >= kMax)
            return false;
        events.push_back(std::move(event));
        return true;
    }
    std::vector<SseEvent> take() {
        std::lock_guard lock(mutex);
        // Hands over the whole queue and leaves an empty one behind, so the caller formats the
        // events after the lock is released.
        return std::exchange(events, {});
    }
};

namespace {

// One live progress stream: the session's feed of messages and the connection's "ping"s. Pings
// that are due go first, then the messages in their order.
class LiveSource final : public SseSource {
  public:
    LiveSource(ClientFeed feed, std::shared_ptr<PendingPings> pings)
        : feed_(std::move(feed)), pings_(std::move(pings)) {}

    // Appends to out and reports Data if anything was added. Otherwise the result is End once the
    // feed has ended or a stop was signalled, and Empty if the caller should wait on ready().
    Poll poll(std::string& out, std::size_t limit) override {
        const std::size_t start = out.size();
        bool pings_due = first_poll_;
        first_poll_ = false;
        // The feed is asked for more only when the last batch is fully written. Signals arrive
        // with that take, so a ping or a stop raised in the meantime waits until the held messages
        // have gone out.
        if (next_ == held_.size() && !ended_) {
            held_.clear();
            next_ = 0;
            const ClientFeed::Taken taken = feed_.take(held_, kTakeBatch);
            pings_due = pings_due || (taken.signals & kPingDue) != 0;
            // Messages that came with this same take are still written below; End follows only on
            // a poll that adds nothing.
            if (taken.status == ClientFeed::Status::Ended || (taken.signals & kStopNow) != 0)
                ended_ = true;
        }
        // Once the stream is ending, waiting pings are left unsent.
        if (pings_due && !ended_) {
            for (const SseEvent& ping : pings_->take())
                append_sse_event(out, ping);
        }
        // The limit is tested before each message, so the last one may run past it, and pings
        // written above count towards it. With a limit of 100 and messages of 60 bytes, two are
        // written, 120 bytes in all, and the rest stay in held_ for the next poll.
        while (next_ < held_.size() && out.size() - start < limit)
            append_message_event(out, held_[next_++]);
        if (out.size() > start)
            return Poll::Data;
        return ended_ ? Poll::End : Poll::Empty;
    }

    asio::awaitable<void> ready() override {
        // In these cases poll() has work or an end to report without the feed. Waiting on the feed
        // here could leave held messages, or the first ping, unsent until something new arrived.
        if (next_ < held_.size() || ended_ || first_poll_)
            co_return;
        co_await feed_.ready();
    }

    // Goes through the feed instead of setting ended_, so it also wakes a ready() that is waiting
    // there. poll() sees the bit at its next take.
    void stop() override { feed_.signal(kStopNow); }

  private:
    ClientFeed feed_;
    std::shared_ptr<PendingPings> pings_;
    std::vector<SessionNotifyMessage> held_;  // taken, not yet written
    std::size_t next_ = 0;
    bool first_poll_ = true;  // the connection's first "ping" leads the stream
    bool ended_ = false;
};

}  // namespace

SseEvent message_event(const SessionNotifyMessage& message) {
    auto json = message.to_json();
    if (!json) {
        MLOG_ERROR(kHandlersLog, "❌ [HTTP] 消息序列化失败: {}", json.error().display());
        return SseEvent{std::nullopt, "{}"};
    }
    return SseEvent{message.sub_type, std::move(*json)};
}

void append_message_event(std::string& out, const SessionNotifyMessage& message) {
    // Written in place: the compact JSON is one line, so the event is its name and one field.
    const std::size_t start = out.size();
    out += "event: ";
    // A line break in the name would end the event line early, so it is dropped: a sub-type "a",
    // newline, "b" is sent as "ab".
    for (const char c : message.sub_type) {
        if (c != '\n' && c != '\r')
            out += c;
    }
    out += "\ndata: ";
    const std::size_t data_at = out.size();
    // Searches only from data_at on, because the text before it already contains the newline that
    // ends the event line.
    const auto holds = [&](char c) {
        return std::memchr(out.data() + data_at, c, out.size() - data_at) != nullptr;
    };
    if (message.append_json(out) && !holds('\n') && !holds('\r')) {
        out += "\n\n";
        return;
    }
    // Cuts off whatever was appended, including JSON that may be half written, before the event is
    // built the slower way. Without this the client would receive a broken event ahead of the good
    // one.
    out.resize(start);
    append_sse_event(out, message_event(message));
}

asio::awaitable<void> sse_heartbeat_task(std::string session_id, std::chrono::milliseconds period,
                                         std::weak_ptr<PendingPings> pings,
                                         std::weak_ptr<service_detail::FeedState> feed) {
    base::Interval interval(co_await asio::this_coro::executor, period);
    co_await interval.tick();  // the first ping was made with the connection
    for (;;) {
        co_await interval.tick();
        // The weak pointers are locked only after the tick and released at the end of each round,
        // so this task does not keep a closed stream alive while it sleeps. It ends at the first
        // tick after the stream has gone.
        auto queue = pings.lock();
        auto alive = feed.lock();
        if (!queue || !alive)
            co_return;  // the stream has gone
        // The ping is queued before the signal is raised, so a poll woken by the signal finds it.
        // A ping that did not fit raises no signal.
        if (auto event = heartbeat_event(session_id); event && queue->add(std::move(*event)))
            ClientFeed::from(std::move(alive)).signal(kPingDue);
    }
}

asio::awaitable<Response> handle_computer_progress(StatePtr state, Request req) {
    std::string session_id(req.param("session_id"));
    const std::string logged = escape_control(session_id);
    MLOG_INFO(kHandlersLog, "📡 [HTTP] Computer Agent 进度流订阅: session_id={}", logged);

    AgentRuntime& runtime = *state->runtime;
    auto agent = state->context->registry->get_by_session(session_id);
    // The session must be the one the agent is working on now: an idle agent, or one that has
    // moved to another session, counts as not busy and leads to the short answer below.
    const bool busy_here =
        agent && agent->status != AgentStatus::Idle && agent->session() == session_id;
    std::optional<std::string> current_request;
    std::string project_id;
    if (agent) {
        current_request = state->context->request_context->get(agent->project_id);
        project_id = agent->project_id;
    }
    // What is needed later has been copied out, so the agent is released before the stream is set
    // up.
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
                // Assigned for each message, so after the loop it tells whether the last one was
                // the end of a turn. An end followed by another message leaves it false, and an
                // idle end is then appended below.
                turn_ended =
                    message.message_type == shared_types::SessionMessageType::SessionPromptEnd;
            }
        }
        // The stored messages already close the turn, so a second end event is not added.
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
            // Built by hand so that the client gets its closing event even when the regular
            // message cannot be written. The ordered type keeps the keys in the order they are
            // set.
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
    // current_request was read from the agent's project above, before the agent was released.
    // connection holds both the receiver and a token, and the two part ways below.
    auto connection = session->create_new_connection(kClientChannelSize, current_request);
    session.reset();
    auto pings = std::make_shared<PendingPings>();
    if (auto first = heartbeat_event(session_id))
        pings->add(std::move(*first));
    // Written from the agent's loop, heartbeats included: nothing of the stream crosses threads.
    base::LoopLease loop = runtime.rt().place(project_id);
    // The task gets only weak references to the pings and the feed. They must be taken here,
    // because the receiver and pings are moved into the LiveSource below, which then owns them.
    base::spawn(loop.executor(),
                sse_heartbeat_task(session_id, state->config.progress_heartbeat, pings,
                                   connection.receiver.weak()));
    MLOG_INFO(kHandlersLog, "✅ [HTTP] SSE 流已建立: session_id={}", logged);
    Response answer = Response::event_stream(
        std::make_shared<LiveSource>(std::move(connection.receiver), std::move(pings)),
        std::move(connection.token));
    // The lease is moved into the answer only after loop.executor() was used for the heartbeat;
    // from here on it belongs to the stream.
    answer.sse->loop = std::move(loop);
    co_return answer;
}

}  // namespace agent_runner::http_server
