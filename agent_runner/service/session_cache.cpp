#include "agent_runner/service/session_cache.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/util/utf8.hpp"

namespace agent_runner {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = kSessionCacheLog;
constexpr std::size_t kLogDataChars = 50;

using Stopwatch = std::chrono::steady_clock;

std::string elapsed(Stopwatch::time_point since) {
    auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(Stopwatch::now() - since);
    return fmt::format("{:.3f}µs", static_cast<double>(us.count()) / 1000.0);
}

// A worker spawned from inside some task must not be chained to that task's strand.
asio::any_io_executor unwrap_strand(asio::any_io_executor ex) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>())
        return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor();
    return ex;
}

}  // namespace

std::string truncate_for_log(const nlohmann::json& data) {
    std::string text = data.is_string() ? data.get<std::string>() : data.dump();
    // Count characters, not bytes: cut after the 50th code point.
    const std::size_t cut = base::utf8_chars_prefix(text, kLogDataChars);
    if (cut < text.size())
        return text.substr(0, cut) + "... (truncated)";
    return text;
}

namespace detail {

void SessionRelay::drop_sender_locked(const SessionNotifyMessage& failed) {
    MLOG_WARN(kLog,
              "⚠️ SSE sender 发送失败，关闭实时推送: message_type={}, sub_type={}, "
              "data={}",
              failed.message_type, failed.sub_type, truncate_for_log(failed.data));
    sender.reset();
}

void SessionRelay::flush_locked() {
    if (!sender)
        return;
    for (auto& [seq, message] : ring) {
        if (seq < undelivered_from)
            continue;
        if (!sender->try_send(message)) {
            drop_sender_locked(message);  // stays undelivered for the next client
            return;
        }
        undelivered_from = seq + 1;
    }
}

void SessionRelay::drop_stale_turn_locked(const std::optional<std::string>& current_request) {
    if (current_request && turn_ended && turn_request_id != current_request)
        undelivered_from = next_seq;
}

void SessionRelay::push_locked(SessionNotifyMessage message) {
    using shared_types::SessionMessageType;
    const bool heartbeat = message.message_type == SessionMessageType::Heartbeat;
    if (message.message_type == SessionMessageType::SessionPromptStart) {
        // A new turn: what is left undelivered of older ones would only confuse its client.
        undelivered_from = next_seq;
        turn_ended = false;
        turn_request_id.reset();
        if (message.data.is_object()) {
            auto id = message.data.find("request_id");
            if (id != message.data.end() && id->is_string())
                turn_request_id = id->get<std::string>();
        }
    } else if (message.message_type == SessionMessageType::SessionPromptEnd) {
        turn_ended = true;
    }
    if (!heartbeat) {
        if (ring.size() >= max_size) {
            // Oldest first; an undelivered one is lost with it.
            if (undelivered_from <= ring.front().first)
                undelivered_from = ring.front().first + 1;
            ring.pop_front();
        }
        ring.emplace_back(next_seq++, message);
    }
    if (!sender) {
        MLOG_INFO(kLog,
                  "📭 SSE sender 不存在，跳过实时推送（消息已缓存到 ring buffer）: "
                  "message_type={}, sub_type={}, data={}",
                  message.message_type, message.sub_type, truncate_for_log(message.data));
        return;
    }
    flush_locked();
    if (heartbeat && sender && !sender->try_send(message))
        drop_sender_locked(message);
}

}  // namespace detail

void SessionWorker::spawn(asio::any_io_executor ex, base::Receiver<SessionCommand> commands,
                          std::shared_ptr<detail::SessionRelay> relay, std::size_t max_size) {
    const auto start = Stopwatch::now();
    MLOG_DEBUG(kLog, "⏱️ [SessionWorker::spawn] 开始创建SessionWorker，max_size={}",
               max_size);
    const auto spawn_start = Stopwatch::now();
    base::spawn(unwrap_strand(std::move(ex)), run(std::move(commands), std::move(relay)));
    MLOG_DEBUG(kLog, "⏱️ [SessionWorker::spawn] task spawn耗时: {}", elapsed(spawn_start));
    MLOG_DEBUG(kLog, "⏱️ [SessionWorker::spawn] 总spawn耗时: {}", elapsed(start));
}

asio::awaitable<void> SessionWorker::run(base::Receiver<SessionCommand> commands,
                                         std::shared_ptr<detail::SessionRelay> relay) {
    while (auto command = co_await commands.recv()) {
        if (auto* push = std::get_if<SessionPush>(&*command)) {
            std::lock_guard lock(relay->mutex);
            relay->push_locked(std::move(push->message));
        } else {
            auto& count = std::get<SessionMessageCount>(*command);
            std::size_t stored = 0;
            {
                std::lock_guard lock(relay->mutex);
                stored = relay->ring.size();
            }
            count.reply.send(stored);
        }
    }
    MLOG_DEBUG(kLog, "🔚 SessionWorker 结束运行");
    std::deque<std::pair<std::uint64_t, SessionNotifyMessage>> dropped;
    std::optional<base::Sender<SessionNotifyMessage>> client;
    {
        std::lock_guard lock(relay->mutex);
        dropped.swap(relay->ring);
        client = std::move(relay->sender);
        relay->sender.reset();
    }
}

std::shared_ptr<SessionData> SessionData::create(asio::any_io_executor ex, std::size_t max_size) {
    const auto start = Stopwatch::now();
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] 开始创建，max_size={}", max_size);
    auto [tx, rx] = base::unbounded_channel<SessionCommand>();
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] channel创建耗时: {}", elapsed(start));
    const auto record_start = Stopwatch::now();
    auto relay = std::make_shared<detail::SessionRelay>(max_size == 0 ? 1 : max_size);
    auto data = std::make_shared<SessionData>(std::move(tx), relay);
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] 共享记录创建耗时: {}",
               elapsed(record_start));
    const auto spawn_start = Stopwatch::now();
    SessionWorker::spawn(std::move(ex), std::move(rx), std::move(relay), max_size);
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] SessionWorker::spawn耗时: {}",
               elapsed(spawn_start));
    MLOG_DEBUG(kLog, "⏱️ [SessionData::new] 总创建耗时: {}", elapsed(start));
    return data;
}

std::vector<SessionNotifyMessage> SessionData::take_undelivered() {
    std::vector<SessionNotifyMessage> out;
    std::lock_guard lock(relay_->mutex);
    for (const auto& [seq, message] : relay_->ring) {
        if (seq >= relay_->undelivered_from)
            out.push_back(message);
    }
    relay_->undelivered_from = relay_->next_seq;
    return out;
}

SessionData::Connection SessionData::create_new_connection(
    std::size_t buffer_size, const std::optional<std::string>& current_request) {
    const auto start = Stopwatch::now();
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] 开始创建连接，buffer_size={}",
               buffer_size);
    const auto token_start = Stopwatch::now();
    base::CancellationToken token;
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] CancellationToken创建耗时: {}",
               elapsed(token_start));
    const auto channel_start = Stopwatch::now();
    auto [tx, rx] = base::channel<SessionNotifyMessage>(buffer_size == 0 ? 1 : buffer_size);
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] channel创建耗时: {}",
               elapsed(channel_start));

    const auto state_start = Stopwatch::now();
    std::optional<base::CancellationToken> old_token;
    std::optional<base::Sender<SessionNotifyMessage>> old_sender;
    {
        std::lock_guard lock(relay_->mutex);
        old_token = std::exchange(relay_->token, token);
        old_sender = std::exchange(relay_->sender, std::move(tx));
        relay_->drop_stale_turn_locked(current_request);
        relay_->flush_locked();
    }
    // Outside the lock: a cancel callback may do anything.
    if (old_token)
        old_token->cancel();
    old_sender.reset();
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] 连接状态设置耗时: {}",
               elapsed(state_start));
    MLOG_DEBUG(kLog, "⏱️ [create_new_connection] 总连接创建耗时: {}", elapsed(start));
    return Connection{std::move(rx), std::move(token)};
}

void SessionData::close_connection() {
    std::optional<base::CancellationToken> token;
    std::optional<base::Sender<SessionNotifyMessage>> sender;
    {
        std::lock_guard lock(relay_->mutex);
        token = std::exchange(relay_->token, std::nullopt);
        sender = std::exchange(relay_->sender, std::nullopt);
    }
    if (token) {
        MLOG_INFO(kLog, "🔌 [SessionData] 触发客户端 cancel_token，关闭 SSE 连接");
        token->cancel();
    }
    if (sender) {
        sender.reset();
        MLOG_INFO(kLog, "🔌 [SessionData] 显式关闭channel发送端，让接收端立即断开");
    }
}

asio::awaitable<std::size_t> SessionData::message_count() const {
    auto [reply_tx, reply_rx] = base::oneshot<std::size_t>();
    if (!command_sender_.try_send(SessionMessageCount{std::move(reply_tx)})) {
        MLOG_WARN(kLog, "⚠️ message_count 指令发送失败，worker 已退出");
        co_return 0;
    }
    auto count = co_await reply_rx.recv();
    co_return count.value_or(0);
}

bool SessionData::push(SessionNotifyMessage message) const {
    return command_sender_.try_send(SessionPush{std::move(message)}).has_value();
}

bool SessionData::has_client() const {
    std::lock_guard lock(relay_->mutex);
    return relay_->sender.has_value();
}

SessionCache::SessionCache(std::shared_ptr<AgentRegistry> registry)
    : registry_(std::move(registry)) {}

std::shared_ptr<SessionData> SessionCache::get(const std::string& session_id) const {
    return map_.get(session_id).value_or(nullptr);
}

std::shared_ptr<SessionData> SessionCache::get_or_create(asio::any_io_executor ex,
                                                         const std::string& session_id,
                                                         bool* created) {
    std::shared_ptr<SessionData> out;
    bool made = false;
    map_.upsert(
        session_id,
        [&] {
            made = true;
            return SessionData::create(ex, kSessionRingSize);
        },
        [&](std::shared_ptr<SessionData>& entry) { out = entry; });
    if (created)
        *created = made;
    return out;
}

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

asio::awaitable<std::size_t> SessionCache::ensure_project_session(std::string project_id,
                                                                  std::string session_id) {
    auto mapped = registry_->session_of_project(project_id);
    if (!mapped) {
        MLOG_INFO(kLog, "🆕 Project session 首次出现: project_id={}, session_id={}", project_id,
                  session_id);
        co_return 0;
    }
    if (*mapped == session_id) {
        MLOG_DEBUG(kLog, "📋 Project session映射未变化: project_id={}, session_id={}", project_id,
                   session_id);
        co_return 0;
    }
    // A late event of the project's previous agent must not tear down its successor: the
    // registered agent still names the mapped session, not this one.
    auto agent = registry_->get_by_project(project_id);
    if (agent && !agent->placeholder && agent->session() == *mapped) {
        MLOG_DEBUG(kLog, "📋 旧 session 的迟到消息，不改变映射: project_id={}, session_id={}",
                   project_id, session_id);
        co_return 0;
    }
    const std::string& old = *mapped;
    MLOG_INFO(kLog,
              "🔄 检测到Project session变化: project_id={}, old_session_id={}, new_session_id={}",
              project_id, old, session_id);
    std::size_t cleared = 0;
    if (auto removed = remove(old)) {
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
    co_return cleared;
}

asio::awaitable<void> SessionCache::push_session_update(std::string session_id,
                                                        shared_types::SessionEvent event) {
    bool created = false;
    auto data = get_or_create(co_await asio::this_coro::executor, session_id, &created);
    if (created) {
        MLOG_INFO(kLog, "📦 [push_session_update] SESSION_CACHE 自动创建: session_id={}",
                  session_id);
    }
    auto message = SessionNotifyMessage::from_event(std::move(event));
    MLOG_DEBUG(kLog, "📥 推送消息到缓存: session_id={}, message_type={}, sub_type={}", session_id,
               message.message_type, message.sub_type);
    if (!data->push(std::move(message)))
        MLOG_WARN(kLog, "⚠️ 推送消息失败，worker 已退出");
}

asio::awaitable<base::Result<>> SessionCache::push_session_update_with_project(
    std::string project_id, std::string session_id, shared_types::SessionEvent event) {
    std::size_t cleared = co_await ensure_project_session(project_id, session_id);
    if (cleared != 0) {
        MLOG_INFO(kLog,
                  "📝 [push_session_update_with_project] 检测到session变化，已清理 {} 条旧消息: "
                  "project_id={}, new_session_id={}",
                  cleared, project_id, session_id);
    }
    co_await push_session_update(session_id, std::move(event));
    co_return base::Result<>{};
}

}  // namespace agent_runner
