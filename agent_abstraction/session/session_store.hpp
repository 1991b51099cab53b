#pragma once
// What the session manager needs of a runner's agent registry, which lives a layer above:
// copies of a project's session, an insertion that settles concurrent creations under one entry
// lock, and a removal that only takes an agent's own entry. Implemented over AgentRegistry in
// agent_runner/service/registry_session_store.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "agent_abstraction/session/acp_connection.hpp"
#include "base/async/channel.hpp"
#include "base/util/time.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_abstraction::session {

using PromptSender = base::Sender<shared_types::acp::PromptRequest>;
using CancelSender = base::Sender<SessionCancelRequest>;

// A copy of a project's registry entry as the session manager sees it.
struct SessionRecord {
    std::string project_id;
    std::shared_ptr<const std::string> session_id;
    // Status Pending: an admission mark, a placeholder, or a new session before its first prompt.
    bool pending = false;
    // The admission placeholder ("pending", closed channels, no agent behind it).
    bool placeholder = false;
    std::optional<shared_types::ModelProviderConfig> model_provider;
    PromptSender prompt_tx;
    CancelSender cancel_tx;
    std::shared_ptr<launcher::AgentLifecycle> lifecycle;
    base::SystemTime created_at{};

    const std::string& session() const { return *session_id; }
    // The connection task still takes prompts.
    bool is_open() const { return !prompt_tx.is_closed(); }
};

// The entry a creator saw when it decided to launch; only that one may be replaced.
struct ReplaceableEntry {
    // An admission placeholder that is still Pending.
    bool placeholder = false;
    // Otherwise the entry of this session (a stale agent being rebuilt).
    std::string session_id;
    // The admission the launch serves (0: none). With one, only the entry that admission marked
    // may be replaced, and a missing entry is not filled: a stop removed the mark.
    std::uint64_t admission = 0;
};

// Gone: the launch's admission mark was removed meanwhile; nothing was stored.
enum class StoreOutcome { Inserted, Replaced, KeptExisting, Gone };

struct StoreResult {
    StoreOutcome outcome;
    // The project's entry afterwards: the new session, or the one that was kept.
    SessionRecord current;
    // Session id of the replaced entry (Replaced only).
    std::optional<std::string> replaced_session;
};

// What became of an admitted request's prompt (SessionStore::hand_over_prompt).
enum class HandOver {
    Sent,        // queued on the agent, and the admission's mark committed with it
    AgentEnded,  // the marked agent has ended: nothing queued, the mark waits for a new agent
    Stopped,     // the mark is gone (a stop removed it): nothing queued
    Full,        // the agent's prompt channel is full: nothing queued
};

class SessionStore {
  public:
    virtual ~SessionStore() = default;

    virtual std::optional<SessionRecord> get_by_project(const std::string& project_id) const = 0;
    // Through the session -> project map.
    virtual std::optional<SessionRecord> get_by_session(const std::string& session_id) const = 0;

    // Under the project's entry lock: inserts `record` (stored Pending) when the project has no
    // entry, replaces the entry when it matches `replaceable`, else keeps the entry. A stored
    // record also gets its project <-> session mappings. The replaced record is dropped outside
    // every lock (its lifecycle reference may be the agent's last).
    virtual StoreResult store_new_session(SessionRecord record,
                                          const std::optional<ReplaceableEntry>& replaceable) = 0;

    // Removes the project's entry only while it belongs to `session_id` (an old agent's end never
    // removes its successor). Returns whether an entry was removed.
    virtual bool remove_if_session(const std::string& project_id,
                                   const std::string& session_id) = 0;

    // Under the project's entry lock: queues `prompt` on the agent of `session_id` while that
    // entry still carries the mark of `admission`, and commits the mark with it, so the agent's
    // end either finds the mark uncommitted (its request launches a new agent) or its prompt
    // queued (the prompt's turn reports the end). `prompt` is moved from only when Sent.
    virtual HandOver hand_over_prompt(const std::string& project_id, const std::string& session_id,
                                      std::uint64_t admission,
                                      shared_types::acp::PromptRequest& prompt) = 0;
};

}  // namespace agent_abstraction::session
