/*
 * Buffers each session's messages and relays them to at most one attached client. SessionCache
 * maps session ids to SessionData; a push finds or creates the session and queues the message in
 * its SessionRelay, from which the client's ClientFeed takes it. SessionData and the feeds share
 * the relay, whose mutex guards all queue and client state. Methods ending in _locked need that
 * mutex held. They collect wake-ups in a Wakeups object, which callers declare before the lock so
 * that it fires after the unlock. Connecting again displaces the earlier client.
 */
#include "agent_runner/service/session_cache.hpp"

#include <chrono>

#include "base/log/excerpt.hpp"
#include "base/log/log.hpp"

namespace agent_runner {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = kSessionCacheLog;
constexpr std::size_t kLogDataChars = 50;

using Stopwatch = std::chrono::steady_clock;

// Counts nanoseconds and prints microseconds with three decimals: 1234567 ns gives 1234.567.
std::string elapsed(Stopwatch::time_point since) {
    auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(Stopwatch::now() - since);
    return fmt::format("{:.3f}µs", static_cast<double>(us.count()) / 1000.0);
}

}  // namespace

namespace {

// An agent's text: masked before the cut, which could leave a password without its '@'.
std::string cut_for_log(std::string_view text) {
    return base::log::masked_excerpt(text, kLogDataChars, "... (truncated)",
                                     base::log::CutUnit::Chars);
}

}  // namespace

std::string truncate_for_log(const nlohmann::json& data) {
    // A JSON string is used as it is rather than dumped, so quotes and escapes do not take up part
    // of the 50 characters.
    return cut_for_log(data.is_string() ? data.get_ref<const std::string&>() : data.dump());
}

std::string truncate_for_log(const SessionNotifyMessage& message) {
    return cut_for_log(message.data_text());
}

namespace detail {

using base::detail::Wakeups;

// One attached client. The relay knows it by id only; the last copy of its feed going away
// detaches it.
struct FeedState {
    FeedState(std::shared_ptr<SessionRelay> r, std::uint64_t i) : relay(std::move(r)), id(i) {}
    ~FeedState() {
        // Destroyed after the lock, so the woken tasks do not run into a mutex that is still held.
        Wakeups wakes;
        std::lock_guard lock(relay->mutex);
        // If a newer connection has taken over, the ids differ and the newer client must stay
        // attached. Otherwise client_lost makes the next push log the loss once.
        if (relay->client == id) {
            relay->detach_locked(wakes);
            relay->client_lost = true;
        }
    }
    FeedState(const FeedState&) = delete;
    FeedState& operator=(const FeedState&) = delete;

    // Under the relay's lock.
    bool ready_locked() const {
        // True whenever take() would have something to report: displacement, signal bits, messages
        // or the end of the session.
        return relay->client != id || signals != 0 || !relay->pending.empty() || relay->ended;
    }

    const std::shared_ptr<SessionRelay> relay;
    const std::uint64_t id;
    unsigned signals = 0;  // under the relay's lock
};

// Leaves the stored messages for the next client and drops the heartbeats, which mean nothing to a
// later one. pending_stored needs no change because heartbeats were not counted in it. Readers
// wake to see that they are displaced, writers to test for room again.
void SessionRelay::detach_locked(Wakeups& wakes) {
    client = 0;
    std::erase_if(pending, [this](const Pending& p) {
        if (!p.stored)
            pending_bytes -= p.bytes;
        return !p.stored;
    });
    readers.wake_all(wakes);
    writers.wake_all(wakes);
}

// Frees the waiting messages but moves their count into `delivered`, so the sum of delivered and
// pending_stored stays the same.
void SessionRelay::forget_pending_locked() {
    delivered += pending_stored;
    pending_stored = 0;
    pending_bytes = 0;
    pending.clear();
}

// Removes messages from the front until one stored message has gone. Heartbeats ahead of it go
// too: from heartbeat, A, B only B is left.
void SessionRelay::drop_oldest_locked() {
    while (!pending.empty()) {
        const Pending& front = pending.front();
        const bool was_stored = front.stored;
        pending_bytes -= front.bytes;
        pending.pop_front();
        if (was_stored) {
            --pending_stored;
            return;
        }
    }
}

// Run when a client connects for a known request: the backlog goes if its turn is over and
// belonged to another request. A turn still running is kept, and so is everything when the client
// names no request.
void SessionRelay::drop_stale_turn_locked(const std::optional<std::string>& current_request) {
    if (current_request && turn_ended && turn_request_id != current_request)
        forget_pending_locked();
}

// Queues one message, in this order: follow the turn it starts or ends, settle what happens
// without a client, make room by count and then by bytes, append, wake the readers. It does not
// wait; send() does the waiting before it calls this.
void SessionRelay::push_locked(SessionNotifyMessage message, Delivery delivery, Wakeups& wakes) {
    using shared_types::SessionMessageType;
    const bool heartbeat = message.message_type == SessionMessageType::Heartbeat;
    // Gives nothing when the data is not an object or has no string request_id; such an end
    // message closes the current turn.
    const auto request_id = [&]() -> std::optional<std::string> {
        if (!message.data.is_object())
            return std::nullopt;
        auto id = message.data.find("request_id");
        if (id == message.data.end() || !id->is_string())
            return std::nullopt;
        return id->get<std::string>();
    };
    if (message.message_type == SessionMessageType::SessionPromptStart) {
        // Pacing lasts from here until stop_pacing(), beyond the end of the turn.
        paced = true;
        // A new turn: what is left undelivered of older ones would only confuse its client.
        // A reading client gets it all the same.
        if (client == 0)
            forget_pending_locked();
        turn_ended = false;
        turn_request_id = request_id();
    } else if (message.message_type == SessionMessageType::SessionPromptEnd) {
        // The error of a prompt that never got its turn (its agent went away first) is a turn of
        // its own: its request's client gets it instead of finding it dropped as an older turn.
        if (auto id = request_id(); id && id != turn_request_id) {
            if (client == 0)
                forget_pending_locked();
            turn_request_id = std::move(id);
        }
        turn_ended = true;
    }
    if (client == 0) {
        // The flag is cleared with the warning, so later messages without a client log at the info
        // level.
        if (client_lost) {
            client_lost = false;
            MLOG_WARN(kLog,
                      "⚠️ SSE sender 发送失败，关闭实时推送: message_type={}, "
                      "sub_type={}, "
                      "data={}",
                      message.message_type, message.sub_type, truncate_for_log(message));
        } else {
            MLOG_INFO(kLog,
                      "📭 SSE sender 不存在，跳过实时推送（消息已缓存到 ring buffer）: "
                      "message_type={}, sub_type={}, data={}",
                      message.message_type, message.sub_type, truncate_for_log(message));
        }
        // A heartbeat without a client is discarded; other messages wait in the queue for the next
        // one.
        if (heartbeat)
            return;
    }
    // A report is never lost for the bounds: it only goes past them, by a few messages a turn.
    const bool report = delivery == Delivery::Report;
    if (!heartbeat && stored() >= max_size) {
        // Oldest first: a delivered one while there is one, else the oldest undelivered.
        if (delivered > 0)
            --delivered;
        else if (!report)
            drop_oldest_locked();
    }
    // Measured before the message is moved into the queue.
    const std::size_t bytes = message.approx_bytes();
    // A paced client's backlog was bounded by the wait before this push.
    const bool bounded_here = client == 0 || !paced;
    // With a limit of 100 and 60 + 30 bytes waiting, a push of 50 drops the 60 and leaves 80. The
    // loop ends on an empty queue, so a single message larger than the limit is still queued.
    while (!report && bounded_here && !pending.empty() && pending_bytes + bytes > max_bytes)
        drop_oldest_locked();
    // A heartbeat adds to pending_bytes but not to pending_stored, and the removing code has to
    // keep the same split.
    pending.push_back(Pending{std::move(message), !heartbeat, bytes});
    pending_bytes += bytes;
    if (!heartbeat)
        ++pending_stored;
    readers.wake_all(wakes);
}

}  // namespace detail

using base::detail::Wakeups;
using detail::FeedState;
using detail::SessionRelay;

ClientFeed ClientFeed::from(std::shared_ptr<FeedState> state) {
    ClientFeed feed;
    feed.state_ = std::move(state);
    return feed;
}

// Moves up to max messages into out and reports the state of the feed. Messages come before the
// end: Ended is returned for a finished session once its queue is empty.
ClientFeed::Taken ClientFeed::take(std::vector<SessionNotifyMessage>& out, std::size_t max) const {
    if (!state_)
        return {Status::Ended, 0};
    SessionRelay& r = *state_->relay;
    Wakeups wakes;
    std::lock_guard lock(r.mutex);
    // Signal bits are read and cleared together, and are returned even when the feed has ended.
    const unsigned signals = std::exchange(state_->signals, 0u);
    // A displaced client takes nothing, since the waiting messages now belong to its successor.
    if (r.client != state_->id)
        return {Status::Ended, signals};
    if (r.pending.empty())
        return {r.ended ? Status::Ended : Status::Empty, signals};
    std::size_t stored = 0;
    for (std::size_t n = 0; n < max && !r.pending.empty(); ++n) {
        auto& front = r.pending.front();
        stored += front.stored ? 1 : 0;
        r.pending_bytes -= front.bytes;
        out.push_back(std::move(front.message));
        r.pending.pop_front();
    }
    // The taken messages move from waiting to delivered, then writers are woken because the
    // backlog has shrunk.
    r.pending_stored -= stored;
    r.delivered += stored;
    r.writers.wake_all(wakes);
    return {Status::Some, signals};
}

// Returns when the next take() may have something to say, at once for a feed without state. The
// caller must still check, since a wake-up can be due to a signal alone.
asio::awaitable<void> ClientFeed::ready() const {
    // This copy keeps the state alive while the coroutine is parked, which also keeps the raw
    // pointer in the predicate valid.
    auto s = state_;
    if (!s)
        co_return;
    {
        std::lock_guard lock(s->relay->mutex);
        if (s->ready_locked())
            co_return;
    }
    co_await base::detail::park(s, s->relay->mutex, s->relay->readers,
                                [raw = s.get()] { return raw->ready_locked(); });
}

void ClientFeed::signal(unsigned bits) const {
    if (!state_)
        return;
    Wakeups wakes;
    std::lock_guard lock(state_->relay->mutex);
    // Bits add up until the next take(): 1 followed by 2 is seen as 3.
    state_->signals |= bits;
    state_->relay->readers.wake_all(wakes);
}

// Signal bits are cleared here without being returned; a caller that needs them uses take().
std::expected<SessionNotifyMessage, base::RecvFailure> ClientFeed::try_recv() const {
    std::vector<SessionNotifyMessage> one;
    const Taken taken = take(one, 1);
    if (taken.status == Status::Some)
        return std::move(one.front());
    return std::unexpected(taken.status == Status::Ended ? base::RecvFailure::Closed
                                                         : base::RecvFailure::Empty);
}

asio::awaitable<std::optional<SessionNotifyMessage>> ClientFeed::recv() const {
    for (;;) {
        auto next = try_recv();
        if (next)
            co_return std::move(*next);
        if (next.error() == base::RecvFailure::Closed)
            co_return std::nullopt;
        // If ready() returned for a signal, the next try_recv() clears it and finds the queue
        // empty, so the loop parks again instead of spinning.
        co_await ready();
    }
}

std::shared_ptr<SessionData> SessionData::create(std::size_t max_size, std::size_t max_bytes) {
    const auto start = Stopwatch::now();
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] 开始创建，max_size={}", max_size);
    // A size of 0 becomes 1, so the queue can hold at least one message.
    auto relay = std::make_shared<SessionRelay>(max_size == 0 ? 1 : max_size, max_bytes);
    auto data = std::make_shared<SessionData>(std::move(relay));
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] 共享记录创建耗时: {}", elapsed(start));
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] 总创建耗时: {}", elapsed(start));
    return data;
}

// The relay outlives this object while a feed or a waiting send() holds it. Pushes that find
// `ended` set are refused.
SessionData::~SessionData() {
    // The client still takes what is waiting for it, then sees the end.
    {
        Wakeups wakes;
        std::lock_guard lock(relay_->mutex);
        relay_->ended = true;
        relay_->readers.wake_all(wakes);
        relay_->writers.wake_all(wakes);
    }
    MLOG_DEBUG(kLog, "🔚 SessionWorker 结束运行");
}

// Hands over the stored messages in order and discards the heartbeats. They then count as
// delivered, so message_count() does not change.
std::vector<SessionNotifyMessage> SessionData::take_undelivered() {
    std::vector<SessionNotifyMessage> out;
    std::lock_guard lock(relay_->mutex);
    for (auto& p : relay_->pending) {
        if (p.stored)
            out.push_back(std::move(p.message));
    }
    relay_->forget_pending_locked();
    return out;
}

// Attaches a new client and displaces the one before it, whose token is cancelled. Waiting stored
// messages pass to the new client unless they belong to another request's finished turn.
SessionData::Connection SessionData::create_new_connection(
    std::size_t buffer_size, const std::optional<std::string>& current_request) {
    const auto start = Stopwatch::now();
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] 开始创建连接，buffer_size={}",
               buffer_size);
    const auto token_start = Stopwatch::now();
    base::CancellationToken token;
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] CancellationToken创建耗时: {}",
               elapsed(token_start));

    const auto state_start = Stopwatch::now();
    std::optional<base::CancellationToken> old_token;
    // Declared outside the locked block because ~FeedState locks the same mutex.
    std::shared_ptr<FeedState> feed;
    {
        Wakeups wakes;
        std::lock_guard lock(relay_->mutex);
        old_token = std::exchange(relay_->token, token);
        if (relay_->client != 0)
            relay_->detach_locked(wakes);  // the older client ends at its next take
        // Every connection gets its own id, which is how an older feed notices that it is no
        // longer the client; 0 stands for no client.
        feed = std::make_shared<FeedState>(relay_, ++relay_->last_client);
        relay_->client = feed->id;
        relay_->client_bound = buffer_size == 0 ? 1 : buffer_size;
        relay_->client_lost = false;
        relay_->drop_stale_turn_locked(current_request);
        relay_->writers.wake_all(wakes);
    }
    // Outside the lock: a cancel callback may do anything.
    if (old_token)
        old_token->cancel();
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] 连接状态设置耗时: {}",
               elapsed(state_start));
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] 总连接创建耗时: {}", elapsed(start));
    return Connection{ClientFeed::from(std::move(feed)), std::move(token)};
}

// Disconnects the client but keeps the session and its stored messages. client_lost is cleared
// because this end is deliberate, so the next push does not warn about it.
void SessionData::close_connection() {
    std::optional<base::CancellationToken> token;
    bool had_client = false;
    {
        Wakeups wakes;
        std::lock_guard lock(relay_->mutex);
        token = std::exchange(relay_->token, std::nullopt);
        had_client = relay_->client != 0;
        if (had_client)
            relay_->detach_locked(wakes);
        relay_->client_lost = false;
    }
    if (token) {
        MLOG_INFO(kLog, "🔌 [SessionData] 触发客户端 cancel_token，关闭 SSE 连接");
        // Called after the unlock, as cancel callbacks may come back to this session.
        token->cancel();
    }
    if (had_client)
        MLOG_INFO(kLog, "🔌 [SessionData] 显式关闭channel发送端，让接收端立即断开");
}

asio::awaitable<std::size_t> SessionData::message_count() const {
    std::lock_guard lock(relay_->mutex);
    co_return relay_->stored();
}

// Waits until the relay has room, except for a report, which is queued at once. Returns false if
// the session has ended.
asio::awaitable<bool> SessionData::send(SessionNotifyMessage message, Delivery delivery) const {
    // The SessionData may be destroyed while this is parked, so from here on the coroutine uses
    // its own reference to the relay and not `this`.
    auto relay = relay_;
    for (;;) {
        {
            Wakeups wakes;
            std::lock_guard lock(relay->mutex);
            if (relay->ended)
                co_return false;
            // Tested again after each wake-up, since another sender may have used the room. The
            // message is moved only on the path that returns, so it is intact for the next round.
            if (delivery == Delivery::Report || relay->has_room()) {
                relay->push_locked(std::move(message), delivery, wakes);
                co_return true;
            }
        }
        co_await base::detail::park(relay, relay->mutex, relay->writers,
                                    [raw = relay.get()] { return raw->has_room(); });
    }
}

// Queues a report without waiting. `then` runs after the unlock, so it may use this session, and
// it runs even when the session has ended and nothing was queued.
bool SessionData::send_report(SessionNotifyMessage message,
                              const std::function<void()>& then) const {
    // Declared first, so the client is woken only once `then` has run.
    Wakeups wakes;
    bool queued = false;
    {
        std::lock_guard lock(relay_->mutex);
        if (!relay_->ended) {
            relay_->push_locked(std::move(message), Delivery::Report, wakes);
            queued = true;
        }
    }
    if (then)
        then();
    return queued;
}

// Takes no account of pacing: when the limits are reached, push_locked() discards old messages
// instead of making the caller wait.
bool SessionData::push(SessionNotifyMessage message) const {
    Wakeups wakes;
    std::lock_guard lock(relay_->mutex);
    if (relay_->ended)
        return false;
    relay_->push_locked(std::move(message), Delivery::Paced, wakes);
    return true;
}

// Lets waiting senders test for room again without pacing; the next SessionPromptStart turns
// pacing back on.
void SessionData::stop_pacing() const {
    Wakeups wakes;
    std::lock_guard lock(relay_->mutex);
    relay_->paced = false;
    relay_->writers.wake_all(wakes);
}

std::size_t SessionData::pending_bytes() const {
    std::lock_guard lock(relay_->mutex);
    return relay_->pending_bytes;
}

bool SessionData::has_client() const {
    std::lock_guard lock(relay_->mutex);
    return relay_->client != 0;
}

SessionCache::SessionCache(std::shared_ptr<AgentRegistry> registry)
    : registry_(std::move(registry)) {}

std::shared_ptr<SessionData> SessionCache::get(const std::string& session_id) const {
    return map_.get(session_id).value_or(nullptr);
}

// `out` is set in the second callback alone, so upsert must run it for a new entry as well as for
// an existing one.
std::shared_ptr<SessionData> SessionCache::get_or_create(const std::string& session_id,
                                                         bool* created) {
    std::shared_ptr<SessionData> out;
    bool made = false;
    map_.upsert(
        session_id,
        [&] {
            made = true;
            return SessionData::create(kSessionRingSize);
        },
        [&](std::shared_ptr<SessionData>& entry) { out = entry; });
    if (created)
        *created = made;
    return out;
}

// The caller gets the removed session, which ends when its last holder lets go of it.
std::shared_ptr<SessionData> SessionCache::remove(const std::string& session_id) {
    return map_.remove(session_id).value_or(nullptr);
}

bool SessionCache::contains(const std::string& session_id) const {
    return map_.contains(session_id);
}

std::vector<std::string> SessionCache::keys() const {
    std::vector<std::string> out;
    for (auto& [key, data] : map_.snapshot())
        out.push_back(key);
    return out;
}

std::size_t SessionCache::size() const {
    return map_.size();
}

// Moves the project to a new session and returns how many old sessions were dropped, 0 or 1. Say p
// is mapped to s1 and an event names s2: while the registered agent still runs s1 nothing changes;
// otherwise s1 is removed and p is mapped to s2. A project without a mapping is only logged.
std::size_t SessionCache::ensure_project_session(const std::string& project_id,
                                                 const std::string& session_id) {
    auto mapped = registry_->session_of_project(project_id);
    if (!mapped) {
        MLOG_INFO(kLog, "🆕 Project session 首次出现: project_id={}, session_id={}", project_id,
                  session_id);
        return 0;
    }
    if (*mapped == session_id) {
        MLOG_DEBUG(kLog, "📋 Project session映射未变化: project_id={}, session_id={}", project_id,
                   session_id);
        return 0;
    }
    // A late event of the project's previous agent must not tear down its successor: the
    // registered agent still names the mapped session, not this one.
    auto agent = registry_->get_by_project(project_id);
    if (agent && !agent->placeholder && agent->session() == *mapped) {
        MLOG_DEBUG(kLog, "📋 旧 session 的迟到消息，不改变映射: project_id={}, session_id={}",
                   project_id, session_id);
        return 0;
    }
    const std::string& old = *mapped;
    MLOG_INFO(kLog,
              "🔄 检测到Project session变化: project_id={}, old_session_id={}, new_session_id={}",
              project_id, old, session_id);
    std::size_t cleared = 0;
    if (auto removed = remove(old)) {
        // Destroying the session alone would let the client read the rest of its queue first;
        // closing disconnects it at once.
        removed->close_connection();
        MLOG_INFO(kLog, "🔌 [ensure_project_session] 已关闭旧 session SSE 连接: old_session_id={}",
                  old);
        removed.reset();
        cleared = 1;
    }
    registry_->update_session_mapping(project_id, session_id);
    if (cleared) {
        MLOG_INFO(
            kLog,
            "🧹 已清理旧session数据并更新映射: project_id={}, old_session_id={}, "
            "new_session_id={}, cleared_count={}",
            project_id, old, session_id, cleared);
    } else {
        MLOG_INFO(kLog,
                  "📝 已更新Project session映射: project_id={}, old_session_id={}, "
                  "new_session_id={}",
                  project_id, old, session_id);
    }
    return cleared;
}

std::pair<std::shared_ptr<SessionData>, SessionNotifyMessage> SessionCache::prepare_push(
    const std::string& session_id, shared_types::SessionEvent event) {
    bool created = false;
    auto data = get_or_create(session_id, &created);
    if (created) {
        MLOG_INFO(kLog, "📦 [push_session_update] SESSION_CACHE 自动创建: session_id={}",
                  session_id);
    }
    auto message = SessionNotifyMessage::from_event(std::move(event));
    MLOG_DEBUG(kLog, "📥 推送消息到缓存: session_id={}, message_type={}, sub_type={}", session_id,
               message.message_type, message.sub_type);
    return {std::move(data), std::move(message)};
}

// session_id is a reference and is used before the wait only. The local `data` keeps the session
// alive during it, even if the cache drops the entry.
asio::awaitable<void> SessionCache::push_session_update(const std::string& session_id,
                                                        shared_types::SessionEvent event,
                                                        Delivery delivery) {
    auto [data, message] = prepare_push(session_id, std::move(event));
    if (!co_await data->send(std::move(message), delivery))
        MLOG_WARN(kLog, "⚠️ 推送消息失败，worker 已退出");
}

void SessionCache::follow_project_session(const std::string& project_id,
                                          const std::string& session_id) {
    std::size_t cleared = ensure_project_session(project_id, session_id);
    if (cleared != 0) {
        MLOG_INFO(kLog,
                  "📝 [push_session_update_with_project] 检测到session变化，已清理 {} 条旧消息: "
                  "project_id={}, new_session_id={}",
                  cleared, project_id, session_id);
    }
}

// Takes the ids by value because the coroutine may stay parked long after the caller's strings
// have gone. A refused push is logged and still gives a success result.
asio::awaitable<base::Result<>> SessionCache::push_session_update_with_project(
    std::string project_id, std::string session_id, shared_types::SessionEvent event,
    Delivery delivery) {
    follow_project_session(project_id, session_id);
    co_await push_session_update(session_id, std::move(event), delivery);
    co_return base::Result<>{};
}

// The form for callers that cannot wait: the mapping is followed first, then the report is queued.
// `then` is run by send_report(), also when the report is refused.
void SessionCache::push_report_with_project(const std::string& project_id,
                                            const std::string& session_id,
                                            shared_types::SessionEvent event,
                                            const std::function<void()>& then) {
    follow_project_session(project_id, session_id);
    auto [data, message] = prepare_push(session_id, std::move(event));
    if (!data->send_report(std::move(message), then))
        MLOG_WARN(kLog, "⚠️ 推送消息失败，worker 已退出");
}

}  // namespace agent_runner
