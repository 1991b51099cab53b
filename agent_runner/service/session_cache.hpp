#pragma once
// Progress messages per agent session: a runner's SessionCache maps a session id to its
// SessionData, which keeps the last 1,000 messages and relays them to the one live progress client.
//
// Messages that no client has received yet stay queued: a client that attaches gets that backlog
// first, then the live messages, with nothing lost or repeated in between (backlog and live
// messages are one queue, taken under one lock). A message taken by a client is not delivered
// again. Heartbeats are forwarded live only, never stored.
//
// While a client is attached, at most `buffer_size` messages (and kSessionRingBytes) wait for it:
// a paced send() then waits for the client to take some, which slows the agent's output reader
// down to the client's pace instead of dropping the client. Only the agent's updates are paced:
// the session loop's own reports (prompt start, end, error) go in at once behind what is queued,
// so a stalled client never holds a turn's end back, and once a cancel was sent or the agent is
// going away (stop_pacing) its remaining output drains past the client's bound until the next
// turn starts. Without a client the ring keeps its bounds and drops the oldest.
//
// The backlog never spans turns: a new turn's start drops what is left undelivered of the older
// ones when no client is reading, and a client that attaches for a newer request than the one
// whose turn has ended in the backlog does not get that turn. The error of a prompt that never
// got its turn (its agent went away first) is a turn of its own, its request's. A client that
// attaches once the turn is over takes its backlog with take_undelivered.
//
//   auto data = cache.get_or_create(session_id);
//   auto [feed, token] = data->create_new_connection();  // replaces (and ends) an older client
//   while (auto msg = co_await feed.recv()) …            // nullopt: replaced, closed or ended
//   co_await data->send(message);                        // waits while the client is behind
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_runner/service/agent_registry.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/detail/wait_queue.hpp"
#include "base/result.hpp"
#include "base/util/sharded_map.hpp"
#include "shared_types/model/agent_session_notify.hpp"

namespace agent_runner {

inline constexpr std::string_view kSessionCacheLog = "agent_runner::service::session_cache";

// Messages kept per session, and how many may wait for a reading client.
inline constexpr std::size_t kSessionRingSize = 1000;
inline constexpr std::size_t kClientChannelSize = 1000;
// Bytes of undelivered messages a session keeps (one larger message still fits when none waits).
inline constexpr std::size_t kSessionRingBytes = 32u << 20;

// How a message enters the relay.
enum class Delivery {
    Paced,   // an agent update: waits while the live client is behind
    Report,  // the session loop's own report: at once, never dropped for the client's bound
};

using shared_types::SessionNotifyMessage;

// "text" for a JSON text, compact JSON otherwise; its secrets masked, then cut to 50 characters +
// "... (truncated)".
std::string truncate_for_log(const nlohmann::json& data);
// The same for a message's data.
std::string truncate_for_log(const SessionNotifyMessage& message);

namespace detail {

// The ring and the live client of one session, shared by its SessionData and the client's feed.
// Delivered messages are only counted (the ring is never read back); undelivered ones wait in
// `pending`, oldest first, so a flush starts at the first undelivered message.
struct SessionRelay {
    struct Pending {
        SessionNotifyMessage message;
        bool stored;  // false for a heartbeat: forwarded, not kept
        std::size_t bytes;
    };

    SessionRelay(std::size_t max, std::size_t max_bytes) : max_size(max), max_bytes(max_bytes) {}

    std::mutex mutex;
    const std::size_t max_size;
    const std::size_t max_bytes;  // of `pending`
    std::deque<Pending> pending;
    std::size_t pending_stored = 0;  // entries of `pending` that count as stored
    std::size_t pending_bytes = 0;
    bool paced = true;               // cleared by stop_pacing, set again by the next turn's start
    std::size_t delivered = 0;       // delivered messages the ring still counts
    std::uint64_t client = 0;        // id of the live client; 0: none
    std::uint64_t last_client = 0;
    std::size_t client_bound = 1;  // messages that may wait for the live client
    std::optional<base::CancellationToken> token;
    bool client_lost = false;  // the client went away by itself: reported at the next message
    bool ended = false;        // the SessionData is gone
    // The turn the ring ends with: its request (from its start message) and whether it ended.
    std::optional<std::string> turn_request_id;
    bool turn_ended = false;
    base::detail::WaitQueue readers;  // the client waiting for messages
    base::detail::WaitQueue writers;  // senders waiting for the client to catch up

    std::size_t stored() const { return delivered + pending_stored; }
    bool has_room() const {
        return client == 0 || ended || !paced ||
               (pending.size() < client_bound && pending_bytes < max_bytes);
    }

    // Under the lock: stores (unless a heartbeat) and queues the message for the client.
    void push_locked(SessionNotifyMessage message, Delivery delivery, base::detail::Wakeups& wakes);
    // Under the lock: the oldest undelivered message is lost.
    void drop_oldest_locked();
    // Under the lock: the live client is gone; its heartbeats are dropped, waiters rechecked.
    void detach_locked(base::detail::Wakeups& wakes);
    // Under the lock: the undelivered messages count as delivered from now on.
    void forget_pending_locked();
    // Under the lock: forgets the backlog of an ended turn that is not `current_request`'s
    // (nothing when the current request is unknown).
    void drop_stale_turn_locked(const std::optional<std::string>& current_request);
};

struct FeedState;

}  // namespace detail

// The live client's end of a session: the undelivered messages, in order, each taken once.
// Copies share one client; when the last copy goes the client is detached from the session.
class ClientFeed {
  public:
    enum class Status { Some, Empty, Ended };
    struct Taken {
        Status status;
        unsigned signals;  // bits given to signal() since the last take, now cleared
    };

    ClientFeed() = default;

    // Moves up to `max` waiting messages, oldest first, onto `out`; they count as delivered.
    // Ended once the client was replaced or closed, or its session's record went away and
    // nothing is left for it. Never waits.
    Taken take(std::vector<SessionNotifyMessage>& out, std::size_t max) const;
    // Completes when take() may give messages, an end or signals. Takes nothing, so it can be
    // cancelled at any point.
    boost::asio::awaitable<void> ready() const;
    // Leaves `bits` for the next take() and makes a waiting ready() complete (any thread).
    void signal(unsigned bits) const;

    // One message at a time: nullopt at the end.
    boost::asio::awaitable<std::optional<SessionNotifyMessage>> recv() const;
    std::expected<SessionNotifyMessage, base::RecvFailure> try_recv() const;

    // A handle that does not keep the client attached (for its heartbeat task).
    std::weak_ptr<detail::FeedState> weak() const { return state_; }
    static ClientFeed from(std::shared_ptr<detail::FeedState> state);

  private:
    std::shared_ptr<detail::FeedState> state_;
};

class SessionData {
  public:
    struct Connection {
        ClientFeed receiver;
        base::CancellationToken token;
    };

    static std::shared_ptr<SessionData> create(std::size_t max_size = kSessionRingSize,
                                               std::size_t max_bytes = kSessionRingBytes);
    ~SessionData();
    SessionData(const SessionData&) = delete;
    SessionData& operator=(const SessionData&) = delete;

    // Attaches a new live client, cancelling and closing the previous one. The client's feed
    // holds the undelivered backlog at once, then every later message; at most `buffer_size`
    // wait for it before send() waits. A backlog that holds an ended turn of a request other
    // than `current_request` (the project's latest, when known) is dropped.
    Connection create_new_connection(std::size_t buffer_size = kClientChannelSize,
                                     const std::optional<std::string>& current_request = {});
    // For a client that attaches after the turn: the undelivered backlog, now delivered.
    std::vector<SessionNotifyMessage> take_undelivered();
    // Cancels and closes the live client, if any; messages are still stored.
    void close_connection();
    // Stored messages.
    boost::asio::awaitable<std::size_t> message_count() const;
    // Stores and relays the message; a paced one first waits while the live client is behind.
    // False when the record has ended. Messages of one sender keep their order.
    boost::asio::awaitable<bool> send(SessionNotifyMessage message,
                                      Delivery delivery = Delivery::Paced) const;
    // Queues one of the session loop's reports (never waits) and runs `then` right after, before
    // the waiting client is woken for it; `then` runs all the same when the record has ended
    // (false).
    bool send_report(SessionNotifyMessage message, const std::function<void()>& then) const;
    // The same without waiting (for callers outside the runtime): past the client's bound the
    // ring's own bounds apply and the oldest undelivered message is lost.
    bool push(SessionNotifyMessage message) const;
    // Paced sends stop waiting for the client until the next turn starts: the agent's remaining
    // output after a cancel, or while it goes away, must not hold its reader.
    void stop_pacing() const;
    // Bytes of the undelivered messages.
    std::size_t pending_bytes() const;
    bool has_client() const;

    explicit SessionData(std::shared_ptr<detail::SessionRelay> relay) : relay_(std::move(relay)) {}

  private:
    std::shared_ptr<detail::SessionRelay> relay_;
};

class SessionCache {
  public:
    explicit SessionCache(std::shared_ptr<AgentRegistry> registry);

    std::shared_ptr<SessionData> get(const std::string& session_id) const;
    // The entry of the session, created when missing; one creation per id even under
    // concurrent calls. `created` tells which.
    std::shared_ptr<SessionData> get_or_create(const std::string& session_id,
                                               bool* created = nullptr);
    std::shared_ptr<SessionData> remove(const std::string& session_id);
    bool contains(const std::string& session_id) const;
    std::vector<std::string> keys() const;
    std::size_t size() const;

    // Keeps the project's session mapping current; closes and removes the previous session's
    // entry when the project moved to `session_id`. Returns 1 when an entry was closed, else 0.
    std::size_t ensure_project_session(const std::string& project_id,
                                       const std::string& session_id);
    boost::asio::awaitable<void> push_session_update(const std::string& session_id,
                                                     shared_types::SessionEvent event,
                                                     Delivery delivery = Delivery::Paced);
    // The notifiers' entry point; always succeeds, failures are only logged.
    boost::asio::awaitable<base::Result<>> push_session_update_with_project(
        std::string project_id, std::string session_id, shared_types::SessionEvent event,
        Delivery delivery = Delivery::Paced);
    // A report of the session loop with a step that must be done before a client can read it
    // (SessionData::send_report).
    void push_report_with_project(const std::string& project_id, const std::string& session_id,
                                  shared_types::SessionEvent event,
                                  const std::function<void()>& then);

    AgentRegistry& registry() const { return *registry_; }
    const std::shared_ptr<AgentRegistry>& registry_handle() const { return registry_; }

  private:
    // The session's entry (made when missing) and the event as its message, logged.
    std::pair<std::shared_ptr<SessionData>, SessionNotifyMessage> prepare_push(
        const std::string& session_id, shared_types::SessionEvent event);
    // ensure_project_session with its log line.
    void follow_project_session(const std::string& project_id, const std::string& session_id);

    std::shared_ptr<AgentRegistry> registry_;
    base::ShardedMap<std::string, std::shared_ptr<SessionData>> map_;
};

}  // namespace agent_runner
