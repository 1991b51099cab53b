#pragma once
// At most one live agent session per project: reuse the project's session, rebuild a dead or
// outdated one, or launch a new agent, and record it in the registry (through SessionStore)
// before any prompt is queued on it. A launch for an admitted request takes only the entry its
// admission marked: when a stop removed the mark meanwhile, the new agent is stopped again.
//
//   SessionManager manager(rt, store, notifier);
//   auto lease = co_await manager.get_or_create_session(opts, path, hint, provider, uuid, project);
//   if (lease) co_await manager.send_prompt(project, std::move(request));
//   // or, for an admitted request on a reused agent:
//   manager.hand_over_prompt(project, admission, request);
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/prompt_message.hpp"
#include "agent_abstraction/session/session_notifier.hpp"
#include "agent_abstraction/session/session_store.hpp"
#include "base/result.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/computer_agent_types.hpp"
#include "shared_types/model/model_provider.hpp"

namespace base {
class Runtime;
}

namespace agent_abstraction::session {

inline constexpr std::string_view kSessionManagerLog =
    "agent_abstraction::session::session_manager";

// What a new session is launched with.
struct SessionOptions {
    std::optional<nlohmann::json> meta;  // further `_meta` entries of session/new
    std::optional<std::uint64_t> new_session_timeout_secs;
    std::vector<shared_types::acp::McpServer> mcp_servers;
    std::optional<std::string> system_prompt;  // appended to the agent's own
    std::optional<std::string> resume_session_id;
    std::optional<shared_types::ChatAgentServerConfig> agent_server_override;
    RunnerServiceType service_type = RunnerServiceType::Drovik;
    std::uint64_t admission = 0;  // see PromptMessage::admission
};

// The error of a launch whose admission was undone (the project stopped) while it started.
inline constexpr std::string_view kAgentStoppedError = "Agent 已被停止";

struct SessionLease {
    SessionRecord record;  // a copy of the project's entry
    bool is_new = false;   // launched by this call
};

class SessionManager {
  public:
    // `rt` must outlive the manager; agent tasks run on its executor.
    SessionManager(base::Runtime& rt, std::shared_ptr<SessionStore> store,
                   std::shared_ptr<SessionNotifier> notifier, AcpTimings timings = {});

    boost::asio::awaitable<base::Result<SessionLease>> get_or_create_session(
        SessionOptions options, std::filesystem::path project_path,
        std::optional<std::string> session_id_hint,
        std::optional<shared_types::ModelProviderConfig> model_provider,
        std::optional<std::string> service_uuid, std::string project_id);

    // Launches an agent; the record is not stored.
    boost::asio::awaitable<base::Result<SessionRecord>> create_session(
        SessionOptions options, std::filesystem::path project_path,
        std::optional<shared_types::ModelProviderConfig> model_provider,
        std::optional<std::string> service_uuid, std::string project_id);

    // Queues the request on the project's prompt channel (waits for room). Errors:
    // "Session not found: <project>", "发送 Prompt 请求失败: <cause>".
    boost::asio::awaitable<base::Result<>> send_prompt(std::string project_id,
                                                       shared_types::acp::PromptRequest request);
    // For an admitted request on a reused agent: queues the prompt together with the commit of the
    // admission's mark (SessionStore::hand_over_prompt); `request` is moved from only when Sent.
    HandOver hand_over_prompt(const std::string& project_id, std::uint64_t admission,
                              shared_types::acp::PromptRequest& request);

    base::Runtime& runtime() const { return rt_; }
    const std::shared_ptr<SessionStore>& store() const { return store_; }

  private:
    base::Runtime& rt_;
    std::shared_ptr<SessionStore> store_;
    std::shared_ptr<SessionNotifier> notifier_;
    AcpTimings timings_;
};

// Model change as the manager counts it: presence differs, or both present with other `id`s.
bool model_changed(const std::optional<shared_types::ModelProviderConfig>& requested,
                   const std::optional<shared_types::ModelProviderConfig>& current);

}  // namespace agent_abstraction::session
