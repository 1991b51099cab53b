#pragma once
// One chat request as the agent side sees it, handed from the chat handling through the runtime
// worker and the prompt task to the agent worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/util/known_secrets.hpp"
#include "shared_types/computer_agent_types.hpp"
#include "shared_types/model/attachment.hpp"

namespace agent_abstraction::session {

// Runner kind; selects the embedded default configuration.
enum class RunnerServiceType : std::uint8_t { Drovik = 0, ComputerAgentRunner = 1 };

// "DRovik", "ComputerAgentRunner".
std::string_view to_string(RunnerServiceType type);

inline bool uses_computer_config(RunnerServiceType type) {
    return type == RunnerServiceType::ComputerAgentRunner;
}

struct PromptMessage {
    std::optional<shared_types::ChatAgentConfig> agent_config_override;
    std::string prompt;
    std::string project_id;
    std::filesystem::path project_path;
    std::string request_id;  // never empty
    std::vector<shared_types::Attachment> attachments;
    std::vector<std::string> data_source_attachments;  // JSON texts or plain texts
    std::optional<std::string> session_id;             // the session the caller wants to continue
    std::optional<std::string> system_prompt;          // override
    std::optional<std::string> user_prompt;            // template override with "{user_prompt}"
    RunnerServiceType service_type = RunnerServiceType::Drovik;
    // The Pending mark of the request's admission (0: none): a session launched for it may only
    // take that mark's entry.
    std::uint64_t admission = 0;
    // What the request gave that no log may show, held while the request is handled (the agent
    // holds what it is given for its own life).
    std::shared_ptr<const base::SecretHold> secrets;
};

}  // namespace agent_abstraction::session
