#pragma once
// Turns one chat request into one prompt queued on the project's agent session: prompts, data
// sources, MCP servers, resume decision, session from the SessionManager, `_meta.request_id`.
// Returns as soon as the prompt is queued; its events flow through the session's notifier.
//
//   auto worker = std::make_shared<AcpAgentWorker>(manager, session_files);
//   auto result = co_await worker->process_message(msg, provider, content, uuid);
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_abstraction/session/prompt_message.hpp"
#include "agent_abstraction/session/session_file_watcher.hpp"
#include "agent_abstraction/session/session_manager.hpp"
#include "base/result.hpp"
#include "shared_types/acp/content.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_abstraction::session {

inline constexpr std::string_view kAcpWorkerLog = "agent_abstraction::session::acp_worker";

// Copies of a new session's channels and lifecycle (what the prompt task registers and waits on).
struct SessionHandles {
    PromptSender prompt_tx;
    CancelSender cancel_tx;
    std::shared_ptr<launcher::AgentLifecycle> lifecycle;
};

struct WorkerResult {
    std::string project_id;
    std::string session_id;
    std::optional<std::string> error;       // absent on success
    std::optional<std::string> request_id;  // always present
    std::optional<SessionHandles> handles;  // new sessions only
    RunnerServiceType service_type = RunnerServiceType::Drovik;
    bool is_new_session = false;
};

class AcpAgentWorker {
  public:
    // Resumes a session only when `session_files` finds its file.
    AcpAgentWorker(std::shared_ptr<SessionManager> manager,
                   std::shared_ptr<SessionFileLookup> session_files);

    boost::asio::awaitable<base::Result<WorkerResult>> process_message(
        PromptMessage message, std::optional<shared_types::ModelProviderConfig> model_provider,
        std::optional<std::vector<shared_types::acp::ContentBlock>> attachment_content,
        std::optional<std::string> service_uuid);

    const std::shared_ptr<SessionManager>& manager() const { return manager_; }

  private:
    std::shared_ptr<SessionManager> manager_;
    std::shared_ptr<SessionFileLookup> session_files_;
};

// Absolute (joined onto the current directory, or an empty base when it cannot be read), rebuilt
// component by component: "." dropped, ".." kept, repeated and trailing separators gone.
std::filesystem::path normalize_project_path(const std::filesystem::path& path);

// The prompts, MCP servers and options a message leads to, before any session exists.
struct PreparedPrompt {
    std::string prompt_text;  // user template applied, data sources appended
    SessionOptions options;   // without resume_session_id
};
PreparedPrompt prepare_prompt(const PromptMessage& message);

}  // namespace agent_abstraction::session
