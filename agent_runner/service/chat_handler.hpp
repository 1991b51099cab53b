#pragma once
// The core of one chat request: busy test and Pending mark (one atomic step per project), stale
// session cleanup, the prompt message, the model provider filing, and the hand-over to the
// runtime worker, whose prompt task answers with a receipt once the agent has the prompt.
//
//   ChatHandler handler(state.context, state.runtime);
//   ChatCoreResult r = co_await handler.handle_chat_core(std::move(core_request));
//
// The caller may stop awaiting at any point (client gone): before the request is queued the
// project's Pending mark is undone; once queued, the request runs on and the prompt task settles
// the mark.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_abstraction/session/prompt_message.hpp"
#include "agent_runner/agent_runtime/agent_runtime.hpp"
#include "agent_runner/service/runner_context.hpp"
#include "shared_types/computer_agent_types.hpp"
#include "shared_types/model/attachment.hpp"
#include "shared_types/model/model_provider.hpp"

namespace agent_runner {

inline constexpr std::string_view kChatHandlerLog = "agent_runner::service::chat_handler";

inline constexpr std::string_view kCodeAgentBusy = "9010";
inline constexpr std::string_view kCodeServiceUnavailable = "SERVICE_UNAVAILABLE";
inline constexpr std::string_view kCodeInternalServerError = "INTERNAL_SERVER_ERROR";
inline constexpr std::string_view kAgentBusyText =
    "Agent 正在执行任务，请等待当前任务完成后再发送新请求";
inline constexpr std::string_view kWorkerUnavailableText =
    "Agent Worker 不可用，正在重启，请稍后重试";

struct ChatCoreRequest {
    std::optional<shared_types::ChatAgentConfig> agent_config;
    std::string user_id;  // empty: not checked against the agent's owner
    std::string project_id;
    std::filesystem::path project_path;
    // The caller has just made `project_path` (the HTTP handler does, on the blocking pool), so
    // the handler need not look at the disk again.
    bool project_dir_ready = false;
    std::string prompt;
    std::string request_id;
    std::vector<shared_types::Attachment> attachments;
    std::vector<std::string> data_source_attachments;
    std::optional<std::string> session_id;
    std::optional<shared_types::ModelProviderConfig> model_provider;
    std::optional<std::string> system_prompt;
    std::optional<std::string> user_prompt;
    RunnerServiceType service_type = RunnerServiceType::ComputerAgentRunner;
    bool unlimited_slots = false;
    // What the request gave that no log may show (shared_types::request_secrets), held by
    // whoever still handles the request.
    std::shared_ptr<const base::SecretHold> secrets;
};

struct ChatCoreResult {
    std::string project_id;
    std::string session_id;  // empty when no session is known
    std::optional<std::string> error;
    std::optional<std::string> code;  // absent when the receipt said "0000"
    bool success = false;
};

// The internal chat prompt between the core request and the agent's PromptMessage.
struct ChatPrompt {
    std::optional<shared_types::ChatAgentConfig> agent_config;
    std::string project_id;
    std::filesystem::path project_path;
    std::string prompt;
    std::vector<shared_types::Attachment> attachments;
    std::vector<std::string> data_source_attachments;
    std::optional<std::string> session_id;
    std::optional<std::string> request_id;
    std::optional<shared_types::ModelProviderConfig> model_provider;
    std::optional<std::string> system_prompt;
    std::optional<std::string> user_prompt;
    RunnerServiceType service_type = RunnerServiceType::ComputerAgentRunner;
    std::shared_ptr<const base::SecretHold> secrets;
};

// Field by field; a missing request id becomes a new 32-digit UUID.
PromptMessage to_prompt_message(ChatPrompt prompt);

class ChatHandler {
  public:
    // Admits into the registry of `context` and files providers in its tables; hands the
    // requests to `runtime`'s worker.
    ChatHandler(std::shared_ptr<RunnerContext> context, std::shared_ptr<AgentRuntime> runtime);

    // Always a result; failures carry `code` and `error`.
    boost::asio::awaitable<ChatCoreResult> handle_chat_core(ChatCoreRequest request);

  private:
    std::shared_ptr<RunnerContext> context_;
    std::shared_ptr<AgentRuntime> runtime_;
};

}  // namespace agent_runner
