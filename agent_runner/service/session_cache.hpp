#pragma once
// Progress messages per agent session: a runner's SessionCache maps a session id to its
// SessionData, whose SessionWorker keeps the last 1,000 messages and forwards them to the one live
// progress client.
//
// Messages that no client has received yet stay queued in the ring: a client that attaches gets
// that backlog first, then the live messages, with nothing lost or repeated in between (the
// backlog is handed over under the same lock the worker forwards under). A message delivered to
// a client is not delivered again. Heartbeats are forwarded live only, never stored.
//
// The backlog never spans turns: a new turn's start drops what is left undelivered of the older
// ones, and a client that attaches for a newer request than the one whose turn has ended in the
// backlog does not get that turn. A client that attaches once the turn is over takes its backlog
// with take_undelivered.
//
//   auto data = co_await cache.get_or_create(ex, session_id);
//   auto [rx, token] = data->create_new_connection();   // replaces (and ends) an older client
//   while (auto msg = co_await rx.recv()) …               // nullopt: replaced, closed or ended
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_runner/service/agent_registry.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/result.hpp"
#include "base/util/sharded_map.hpp"
#include "shared_types/model/agent_session_notify.hpp"

namespace agent_runner {

inline constexpr std::string_view kSessionCacheLog = "agent_runner::service::session_cache";

// Messages kept per session, and the capacity of a live client's channel.
inline constexpr std::size_t kSessionRingSize = 1000;
inline constexpr std::size_t kClientChannelSize = 1000;

using shared_types::SessionNotifyMessage;

struct SessionPush {
    SessionNotifyMessage message;
};
struct SessionMessageCount {
    base::OneshotSender<std::size_t> reply;
};
using SessionCommand = std::variant<SessionPush, SessionMessageCount>;

// "text" for a JSON text, compact JSON otherwise; cut to 50 characters + "... (truncated)".
std::string truncate_for_log(const nlohmann::json& data);

namespace detail {

// The ring and the live client, shared by a SessionData and its worker under one lock.
struct SessionRelay {
    explicit SessionRelay(std::size_t max) : max_size(max) {}

    std::mutex mutex;
    const std::size_t max_size;
    std::deque<std::pair<std::uint64_t, SessionNotifyMessage>> ring;  // oldest first
    std::uint64_t next_seq = 0;
    std::uint64_t undelivered_from = 0;  // ring entries from this sequence on await a client
    std::optional<base::Sender<SessionNotifyMessage>> sender;
    std::optional<base::CancellationToken> token;
    // The turn the ring ends with: its request (from its start message) and whether it ended.
    std::optional<std::string> turn_request_id;
    bool turn_ended = false;

    // Under the lock: stores the message (not a heartbeat) and forwards everything undelivered.
    void push_locked(SessionNotifyMessage message);
    // Under the lock: hands the undelivered backlog to the client; drops a client that fails.
    void flush_locked();
    void drop_sender_locked(const SessionNotifyMessage& failed);
    // Under the lock: forgets the backlog of an ended turn that is not `current_request`'s
    // (nothing when the current request is unknown).
    void drop_stale_turn_locked(const std::optional<std::string>& current_request);
};

}  // namespace detail

class SessionWorker {
  public:
    // Starts the worker task of one session on a new strand of `ex`.
    static void spawn(boost::asio::any_io_executor ex, base::Receiver<SessionCommand> commands,
                      std::shared_ptr<detail::SessionRelay> relay, std::size_t max_size);

  private:
    static boost::asio::awaitable<void> run(base::Receiver<SessionCommand> commands,
                                            std::shared_ptr<detail::SessionRelay> relay);
};

class SessionData {
  public:
    struct Connection {
        base::Receiver<SessionNotifyMessage> receiver;
        base::CancellationToken token;
    };

    // Spawns the session's worker; the worker ends when the last pointer to this record goes.
    static std::shared_ptr<SessionData> create(boost::asio::any_io_executor ex,
                                               std::size_t max_size = kSessionRingSize);

    // Attaches a new live client, cancelling and closing the previous one. The client's channel
    // receives the undelivered backlog at once, then every later message. A backlog that holds
    // an ended turn of a request other than `current_request` (the project's latest, when
    // known) is dropped.
    Connection create_new_connection(std::size_t buffer_size = kClientChannelSize,
                                     const std::optional<std::string>& current_request = {});
    // For a client that attaches after the turn: the undelivered backlog, now delivered.
    std::vector<SessionNotifyMessage> take_undelivered();
    // Cancels and closes the live client, if any; the worker keeps storing.
    void close_connection();
    // Stored messages; 0 when the worker is gone.
    boost::asio::awaitable<std::size_t> message_count() const;
    // Queues the message for the worker; false when the worker has ended.
    bool push(SessionNotifyMessage message) const;
    bool has_client() const;

    SessionData(base::Sender<SessionCommand> commands, std::shared_ptr<detail::SessionRelay> relay)
        : command_sender_(std::move(commands)), relay_(std::move(relay)) {}

  private:
    base::Sender<SessionCommand> command_sender_;
    std::shared_ptr<detail::SessionRelay> relay_;
};

class SessionCache {
  public:
    explicit SessionCache(std::shared_ptr<AgentRegistry> registry);

    std::shared_ptr<SessionData> get(const std::string& session_id) const;
    // The entry of the session, created (and its worker spawned on `ex`) when missing; one
    // creation per id even under concurrent calls. `created` tells which.
    std::shared_ptr<SessionData> get_or_create(boost::asio::any_io_executor ex,
                                               const std::string& session_id,
                                               bool* created = nullptr);
    std::shared_ptr<SessionData> remove(const std::string& session_id);
    bool contains(const std::string& session_id) const;
    std::vector<std::string> keys() const;
    std::size_t size() const;

    // Keeps the project's session mapping current; closes and removes the previous session's
    // entry when the project moved to `session_id`. Returns 1 when an entry was closed, else 0.
    boost::asio::awaitable<std::size_t> ensure_project_session(std::string project_id,
                                                               std::string session_id);
    boost::asio::awaitable<void> push_session_update(std::string session_id,
                                                     shared_types::SessionEvent event);
    // The notifiers' entry point; always succeeds, failures are only logged.
    boost::asio::awaitable<base::Result<>> push_session_update_with_project(
        std::string project_id, std::string session_id, shared_types::SessionEvent event);

    AgentRegistry& registry() const { return *registry_; }

  private:
    std::shared_ptr<AgentRegistry> registry_;
    base::ShardedMap<std::string, std::shared_ptr<SessionData>> map_;
};

}  // namespace agent_runner
