#pragma once
// A runner's record of agents: one AgentInfo per project, the project <-> session maps
// and the concurrency slot counter.
//
// Nothing handed out refers into the maps: lookups return copies, changes run under the entry's
// lock (with_agent) and removed records are dropped by the caller, outside every lock, so a
// lifecycle guard released with them never stops a process group while a shard is locked.
//
//   auto admitted = PendingGuard::acquire(context->registry, project);   // busy test + Pending
//   mark if (!admitted) return busy(admitted.error());                        // copy of the busy
//   entry
//   ... admitted->commit();
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/session_store.hpp"
#include "base/async/channel.hpp"
#include "base/util/sharded_map.hpp"
#include "base/util/time.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_runner {

inline constexpr std::string_view kRegistryLog = "agent_runner::service::agent_registry";

inline constexpr std::size_t MAX_AGENT_SLOTS = 10;
inline constexpr std::string_view kPendingSessionId = "pending";

enum class AgentStatus : std::uint8_t { Pending = 0, Active = 1, Idle = 2, Terminating = 3 };

// "Pending", "Active", "Idle", "Terminating".
std::string_view to_string(AgentStatus status);
// Pending and Active: the project takes no further chat.
inline bool is_busy(AgentStatus status) {
    return static_cast<std::uint8_t>(status) < 2;
}

// Chat, stop and cancel of a project whose agent another user's chat started are refused.
inline constexpr std::string_view kCodeForbidden = "FORBIDDEN";
inline constexpr std::string_view kOtherUsersAgentText = "该项目的 Agent 属于其他用户，拒绝操作";

using PromptSender = base::Sender<shared_types::acp::PromptRequest>;
using CancelSender = base::Sender<agent_abstraction::session::SessionCancelRequest>;
using RegistryClock = std::function<base::SystemTime()>;

struct AgentInfo {
    std::string project_id;
    std::shared_ptr<const std::string> session_id;
    AgentStatus status = AgentStatus::Idle;
    // The user whose chat created the project's agent; empty when unknown. Chats, stops and
    // cancels of other users are refused.
    std::string user_id;
    std::optional<shared_types::ModelProviderConfig> model_provider;
    std::optional<std::string> request_id;
    PromptSender prompt_tx;
    CancelSender cancel_tx;
    std::shared_ptr<agent_abstraction::launcher::AgentLifecycle> lifecycle_handle;
    base::SystemTime created_at{};
    base::SystemTime last_activity{};

    // Set by whoever took a concurrency slot for this record; only such records give one back.
    bool holds_slot = false;
    // Set once a session event changed the status, so a late registration keeps it.
    bool status_from_events = false;
    // The admission mark: the placeholder of a PendingGuard, or the guard that moved this agent
    // from Idle to Pending (with the activity time to restore when it is undone).
    bool placeholder = false;
    std::uint64_t pending_owner = 0;
    base::SystemTime pending_restore_activity{};
    // The marking request's prompt is queued on this agent (committed): from then on the prompt's
    // turn settles the mark, or the agent's end removes it with the entry.
    bool prompt_handed_over = false;

    const std::string& session() const { return *session_id; }
};

// The agent belongs to a user other than `user_id` (both known).
inline bool owned_by_other_user(const AgentInfo& info, std::string_view user_id) {
    return !user_id.empty() && !info.user_id.empty() && info.user_id != user_id;
}

// A copy of the placeholder a PendingGuard inserts: session "pending", Pending, senders of
// channels whose receivers are already gone.
AgentInfo make_placeholder(std::string project_id, base::SystemTime now);

class AgentRegistry {
  public:
    explicit AgentRegistry(RegistryClock clock = {});
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

    base::SystemTime now() const;

    // Lookups: copies.
    std::optional<AgentInfo> get_by_project(const std::string& project_id) const;
    std::optional<AgentInfo> get_by_session(const std::string& session_id) const;
    bool contains_project(const std::string& project_id) const;
    std::optional<std::string> session_of_project(const std::string& project_id) const;
    std::optional<std::string> project_of_session(const std::string& session_id) const;
    std::size_t agent_count() const;
    // (agent_info_map entries, project_to_session entries)
    std::pair<std::size_t, std::size_t> registry_counts() const;
    // Copies of all records, shard by shard.
    std::vector<std::pair<std::string, AgentInfo>> snapshot() const;

    // Runs fn(AgentInfo&) under the entry's lock; nullopt (false for void) without an entry. The
    // callback must not call back into the registry.
    template <class F>
    auto with_agent(const std::string& project_id, F&& fn) {
        return agents_.with(project_id, std::forward<F>(fn));
    }

    // Maps project <-> session and stores the record (Active for a new session). A status that
    // session events already set for the same session is kept; the replaced record's slot is
    // given back unless it is carried over to the same session's record.
    void register_agent(AgentInfo info);
    // register_agent for a session the session manager has stored: only while the project's
    // entry is still that session's (a stop in between removed it for good). False, and nothing
    // stored, otherwise.
    bool register_if_stored(AgentInfo info);
    // Stores the record in agent_info_map only (the session manager's replacement of a
    // placeholder or a rebuilt session), with the same slot rule. Returns the replaced record.
    std::optional<AgentInfo> put_agent(AgentInfo info);

    void update_session_mapping(const std::string& project_id, const std::string& session_id);

    // Sets the status and last_activity when it changes. With `expected_session`, only an entry
    // of that session is touched (an old agent's late events never move a newer entry). Idle never
    // ends a mark whose request has not handed its prompt over: no turn of that request has run
    // (the report is the agent's end). Returns whether the entry changed.
    bool update_agent_status(const std::string& project_id, AgentStatus status,
                             const std::optional<std::string>& expected_session = std::nullopt);

    // Removes the project's entry and mappings whatever they hold.
    std::optional<AgentInfo> remove_by_project(const std::string& project_id);
    // Removes the entry only while it still belongs to `session_id` (the end of an old agent must
    // not remove its successor); mappings only while they still point at it.
    std::optional<AgentInfo> remove_if_session(const std::string& project_id,
                                               const std::string& session_id);
    // The agent of `session_id` ended by itself: its entry goes like remove_if_session, except that
    // a chat admitted onto it that has not handed its prompt over yet keeps its Pending mark as a
    // placeholder of the same owner, which that chat's launch then takes (only a stop ends an
    // admitted chat). A chat whose prompt was queued on the agent holds no mark any more: its
    // turn's error reaches its client from the session's end. Returns the agent's record.
    std::optional<AgentInfo> remove_ended_agent(const std::string& project_id,
                                                const std::string& session_id);
    // Queues the prompt of admission `owner` on the agent of `session_id` and commits the mark, in
    // one step under the entry's lock (see SessionStore::hand_over_prompt).
    agent_abstraction::session::HandOver hand_over_prompt(const std::string& project_id,
                                                          const std::string& session_id,
                                                          std::uint64_t owner,
                                                          shared_types::acp::PromptRequest& prompt);
    // Removes the entry only while it is Idle with this very last_activity (idle cleanup).
    std::optional<AgentInfo> remove_if_idle_since(const std::string& project_id,
                                                  base::SystemTime last_activity);

    // The new count, or nullopt when all MAX_AGENT_SLOTS are taken.
    std::optional<std::size_t> try_acquire_slot();
    void release_slot();
    std::size_t active_slots() const { return active_slots_.load(); }

    // Request failed after admission without its guard at hand: removes a Pending placeholder,
    // puts a Pending agent back to Idle. Never removes or stops a real agent.
    void clear_pending_placeholder(const std::string& project_id);

  private:
    friend class PendingGuard;

    // Under the entry lock: the busy and owner tests and the Pending mark in one step.
    std::expected<std::uint64_t, AgentInfo> admit(const std::string& project_id,
                                                  const std::string& user_id);
    // Undoes the Pending mark of admission `owner` (any mark when nullopt) if the entry still
    // shows it: a placeholder is removed, an agent goes back to Idle.
    void release_pending(const std::string& project_id, std::optional<std::uint64_t> owner);
    std::optional<AgentInfo> replace_info(AgentInfo info, bool for_registration);
    // Under the entry's lock: `info` takes the entry's place (keeping what events and slots
    // already settled); returns the replaced record.
    AgentInfo merge_into(AgentInfo& entry, AgentInfo info, bool for_registration,
                         bool& give_back_slot);
    // Mappings of a record already taken out of agent_info_map, and its slot.
    void finish_conditional_removal(const AgentInfo& removed);

    RegistryClock clock_;
    base::ShardedMap<std::string, AgentInfo> agents_;
    base::ShardedMap<std::string, std::string> project_to_session_;
    base::ShardedMap<std::string, std::string> session_to_project_;
    std::atomic<std::size_t> active_slots_{0};
    std::atomic<std::uint64_t> next_owner_{1};
};

// The Pending mark of one request being admitted. Dropped uncommitted, it undoes only its own
// mark: its placeholder is removed, or its agent goes back to Idle, both only while the entry
// still shows this guard's mark.
class PendingGuard {
  public:
    // The guard, or a copy of the entry that refused admission: busy (Pending or Active), or
    // owned by a user other than `user_id` (an empty id is nobody in particular).
    static std::expected<PendingGuard, AgentInfo> acquire(std::shared_ptr<AgentRegistry> registry,
                                                          std::string project_id,
                                                          const std::string& user_id = {});

    PendingGuard(PendingGuard&& other) noexcept;
    PendingGuard& operator=(PendingGuard&&) = delete;
    PendingGuard(const PendingGuard&) = delete;
    ~PendingGuard();

    void commit() { committed_ = true; }
    bool committed() const { return committed_; }
    const std::string& project_id() const { return project_id_; }
    // Identifies this admission's mark (0: the entry was Terminating and left unmarked).
    std::uint64_t owner() const { return owner_; }

  private:
    PendingGuard(std::shared_ptr<AgentRegistry> registry, std::string project_id,
                 std::uint64_t owner)
        : project_id_(std::move(project_id)), registry_(std::move(registry)), owner_(owner) {}

    std::string project_id_;
    std::shared_ptr<AgentRegistry> registry_;
    std::uint64_t owner_ = 0;
    bool committed_ = false;
};

}  // namespace agent_runner
