/*
 * Translates between the registry's AgentInfo and the session manager's SessionRecord, and settles
 * which agent holds a project when a new one is stored. Lookups, removal and prompt hand-over go
 * straight to the registry. store_new_session() decides under store_mutex_ and the entry's own
 * access, then releases slots, updates the session mapping and drops the old agent after the mutex
 * is free.
 */
#include "agent_runner/service/registry_session_store.hpp"

#include <utility>

namespace agent_runner {

namespace session = agent_abstraction::session;

namespace {

// The new entry starts its life now: both times come from the registry's clock and the record's
// created_at is not used.
AgentInfo to_agent_info(session::SessionRecord record, base::SystemTime now) {
    AgentInfo info;
    info.project_id = std::move(record.project_id);
    info.session_id = std::move(record.session_id);
    info.status = record.pending ? AgentStatus::Pending : AgentStatus::Idle;
    info.model_provider = std::move(record.model_provider);
    info.prompt_tx = std::move(record.prompt_tx);
    info.cancel_tx = std::move(record.cancel_tx);
    info.lifecycle_handle = std::move(record.lifecycle);
    info.created_at = now;
    info.last_activity = now;
    return info;
}

// Tells whether the entry is still the one the caller meant to replace. The tests run from the
// most specific: an admission number, then a placeholder, then a session id. For a replaceable
// session s1, an entry that meanwhile runs s2 is not replaced.
bool may_replace(const AgentInfo& entry, const session::ReplaceableEntry& replaceable) {
    if (replaceable.admission != 0) {
        // The admission's own mark, whatever agent it sits on: the stale agent it was going to
        // replace may have ended and left the mark as a placeholder meanwhile.
        return entry.status == AgentStatus::Pending && entry.pending_owner == replaceable.admission;
    }
    if (replaceable.placeholder)
        return entry.placeholder && entry.status == AgentStatus::Pending;
    return !entry.placeholder && entry.session() == replaceable.session_id;
}

}  // namespace

session::SessionRecord to_session_record(const AgentInfo& info) {
    session::SessionRecord record;
    record.project_id = info.project_id;
    record.session_id = info.session_id;
    // Any status other than Pending reads as not pending.
    record.pending = info.status == AgentStatus::Pending;
    record.placeholder = info.placeholder;
    record.model_provider = info.model_provider;
    record.prompt_tx = info.prompt_tx;
    record.cancel_tx = info.cancel_tx;
    record.lifecycle = info.lifecycle_handle;
    record.created_at = info.created_at;
    return record;
}

RegistrySessionStore::RegistrySessionStore(std::shared_ptr<AgentRegistry> registry)
    : registry_(std::move(registry)) {}

std::optional<session::SessionRecord> RegistrySessionStore::get_by_project(
    const std::string& project_id) const {
    auto info = registry_->get_by_project(project_id);
    if (!info)
        return std::nullopt;
    return to_session_record(*info);
}

std::optional<session::SessionRecord> RegistrySessionStore::get_by_session(
    const std::string& session_id) const {
    auto info = registry_->get_by_session(session_id);
    if (!info)
        return std::nullopt;
    return to_session_record(*info);
}

session::StoreResult RegistrySessionStore::store_new_session(
    session::SessionRecord record, const std::optional<session::ReplaceableEntry>& replaceable) {
    // The names and the stored copy are taken first, because record and then info are moved from
    // below.
    const std::string project = record.project_id;
    const std::string new_session = record.session();
    AgentInfo info = to_agent_info(std::move(record), registry_->now());
    session::SessionRecord stored = to_session_record(info);

    // Declared outside the locked block, so that an old agent's record is not destroyed while the
    // mutex is held.
    std::optional<AgentInfo> replaced;
    std::optional<AgentInfo> kept;
    bool give_back_slot = false;
    {
        // Creations settle here one at a time; the only other writer that inserts into an empty
        // entry is an admission's placeholder.
        std::lock_guard lock(store_mutex_);
        // The callback moves info away only when it replaces the entry. If there is no entry it
        // does not run, and info is still whole for put_agent().
        const bool present = registry_->with_agent(project, [&](AgentInfo& entry) {
            if (!replaceable || !may_replace(entry, *replaceable)) {
                kept = entry;
                return;
            }
            // This must be read before the exchange overwrites the entry; the slot itself is given
            // back after the lock.
            give_back_slot = entry.holds_slot;
            info.user_id = entry.user_id;  // a rebuilt agent stays its owner's
            replaced.emplace(std::exchange(entry, std::move(info)));
        });
        // An admitted launch never fills an empty entry: its mark was removed by a stop.
        if (!present && replaceable && replaceable->admission != 0)
            return {session::StoreOutcome::Gone, std::move(stored), std::nullopt};
        if (!present)
            replaced = registry_->put_agent(std::move(info));
    }
    if (give_back_slot)
        registry_->release_slot();
    // The existing agent won: the mapping stays untouched, the caller gets that agent's record,
    // and the references to the new agent held here are dropped on return.
    if (kept)
        return {session::StoreOutcome::KeptExisting, to_session_record(*kept), std::nullopt};

    // The mapping changes only after the agent has been stored, so a refused launch cannot
    // redirect the project.
    registry_->update_session_mapping(project, new_session);
    session::StoreResult result{
        replaced ? session::StoreOutcome::Replaced : session::StoreOutcome::Inserted,
        std::move(stored), std::nullopt};
    if (replaced)
        result.replaced_session = replaced->session();
    replaced.reset();  // outside every lock: may be the old agent's last guard
    return result;
}

bool RegistrySessionStore::remove_if_session(const std::string& project_id,
                                             const std::string& session_id) {
    return registry_->remove_if_session(project_id, session_id).has_value();
}

session::HandOver RegistrySessionStore::hand_over_prompt(const std::string& project_id,
                                                         const std::string& session_id,
                                                         std::uint64_t admission,
                                                         shared_types::acp::PromptRequest& prompt) {
    return registry_->hand_over_prompt(project_id, session_id, admission, prompt);
}

}  // namespace agent_runner
