/*
 * Lets the session manager read and change a runner's agent registry through the SessionStore
 * interface. The class keeps no records of its own: it converts entries on the way out and in, and
 * adds one mutex that orders competing creations.
 */
#pragma once
// The session manager's view of a runner's registry (agent_abstraction cannot see the registry).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_abstraction/session/session_store.hpp"
#include "agent_runner/service/agent_registry.hpp"

namespace agent_runner {

class RegistrySessionStore final : public agent_abstraction::session::SessionStore {
  public:
    explicit RegistrySessionStore(std::shared_ptr<AgentRegistry> registry);

    std::optional<agent_abstraction::session::SessionRecord> get_by_project(
        const std::string& project_id) const override;
    std::optional<agent_abstraction::session::SessionRecord> get_by_session(
        const std::string& session_id) const override;
    // Stores the record if the project has no entry, or if the entry still matches `replaceable`;
    // otherwise the existing agent stays and is returned. An admission whose entry has gone gets
    // Gone.
    agent_abstraction::session::StoreResult store_new_session(
        agent_abstraction::session::SessionRecord record,
        const std::optional<agent_abstraction::session::ReplaceableEntry>& replaceable) override;
    bool remove_if_session(const std::string& project_id, const std::string& session_id) override;
    agent_abstraction::session::HandOver hand_over_prompt(
        const std::string& project_id, const std::string& session_id, std::uint64_t admission,
        shared_types::acp::PromptRequest& prompt) override;

    const std::shared_ptr<AgentRegistry>& registry() const { return registry_; }

  private:
    std::shared_ptr<AgentRegistry> registry_;
    // Taken by store_new_session() alone; the other methods rely on the registry's own locking.
    std::mutex store_mutex_;
};

agent_abstraction::session::SessionRecord to_session_record(const AgentInfo& info);

}  // namespace agent_runner
