/*
 * Turns one incoming prompt message into a request delivered to an agent session, and reports
 * which session took it. The flow is project directory first, then prompt text and launch options,
 * then the check whether an earlier session can be resumed, then a session from the manager and
 * the hand-over of the request. The free helpers settle precedence between what the message
 * carries, the embedded agent configuration and built-in defaults, while the worker does the
 * waiting and error reporting. File system checks go through the runtime's blocking pool so the
 * coroutine does not stall on them. Success means the prompt was handed over, not that the agent
 * has answered.
 */
#include "agent_abstraction/session/acp_worker.hpp"

#include <system_error>
#include <utility>

#include <fmt/ranges.h>
#include "agent_abstraction/session/session_file_scanner.hpp"
#include "agent_config/config/mcp_servers.hpp"
#include "agent_config/config/prompt_templates.hpp"
#include "agent_config/config/servers_config.hpp"
#include "base/async/runtime.hpp"

#include "base/log/log.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace agent_abstraction::session {

namespace asio = boost::asio;
namespace acp = shared_types::acp;
namespace fs = std::filesystem;

namespace {

// An absent string and an empty one count the same, so an empty override in a message falls
// through to the next source.
bool non_empty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// First match wins: the message's own prompt, then the agent's template if its source is Custom
// and it is not empty, then the built-in one. `agent` may be null, which leads to the built-in
// prompt unless the message has its own.
std::string choose_system_prompt(const PromptMessage& message,
                                 const agent_config::AgentConfig* agent) {
    if (non_empty(message.system_prompt))
        return *message.system_prompt;
    // `enabled` deliberately plays no part here.
    if (agent && agent->system_prompt &&
        agent->system_prompt->source == agent_config::SystemPromptSource::Custom &&
        !agent->system_prompt->template_text.empty())
        return agent->system_prompt->template_text;
    return std::string(agent_config::builtin_system_prompt());
}

// Same precedence idea as for the system prompt, but here the agent's template does need
// `enabled`. Without a template the user's text goes out unchanged.
std::string render_prompt(const PromptMessage& message, const agent_config::AgentConfig* agent) {
    if (non_empty(message.user_prompt))
        return agent_config::render_user_prompt(*message.user_prompt, message.prompt);
    if (agent && agent->user_prompt && agent->user_prompt->enabled)
        return agent_config::render_user_prompt(agent->user_prompt->template_text, message.prompt);
    return message.prompt;
}

// An override replaces the configured servers as a whole; the two sets are not merged. With
// servers A and B configured and only C in the override, the result is C alone. An override with
// no servers means the configured set, so it cannot be used to switch all of them off.
agent_config::ContextServers context_servers(const PromptMessage& message,
                                             const agent_config::EmbeddedConfig& config) {
    const auto& override_config = message.agent_config_override;
    if (!override_config || override_config->context_servers.empty())
        return config.context_servers;
    agent_config::ContextServers servers;
    for (const auto& [name, server] : override_config->context_servers) {
        servers.emplace(
            name, agent_config::ContextServerConfig{server.source, server.enabled, server.command,
                                                    server.args, server.env});
    }
    return servers;
}

// Uses the non-throwing overload, so failure comes back as a value the coroutine can turn into an
// error result. A directory that someone else created in the meantime is not an error.
std::error_code create_project_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return ec;
}

}  // namespace

std::string_view to_string(RunnerServiceType type) {
    return type == RunnerServiceType::ComputerAgentRunner ? "ComputerAgentRunner" : "DRovik";
}

// Makes the path absolute and drops "." and empty components, so "/a/./b/" becomes "/a/b". It is
// purely lexical: ".." stays in place and symlinks are not resolved. An empty path yields the
// current directory.
fs::path normalize_project_path(const fs::path& path) {
    fs::path absolute = path;
    if (path.empty() || !path.string().starts_with('/')) {
        std::error_code ec;
        fs::path base = fs::current_path(ec);
        // If the current directory can't be read, the base is empty and the result stays relative.
        absolute = (ec ? fs::path() : base) / path;
    }
    fs::path out;
    for (const auto& part : absolute) {
        const std::string text = part.string();
        if (text.empty() || text == ".")
            continue;  // a trailing separator shows up as an empty component
        out /= part;
    }
    return out;
}

PreparedPrompt prepare_prompt(const PromptMessage& message) {
    const agent_config::EmbeddedConfig config =
        agent_config::load_embedded_config(uses_computer_config(message.service_type));

    const auto& override_config = message.agent_config_override;
    const std::string agent_id =
        override_config && override_config->agent_server
            ? std::string(override_config->agent_server->agent_id_or_default())
            : std::string(shared_types::kDefaultAgentId);
    MLOG_DEBUG(kAcpWorkerLog, "🎯 使用的 Agent ID: {}", agent_id);
    // May be null when no agent has this id; both helpers below accept that.
    const agent_config::AgentConfig* agent = config.find_agent(agent_id);

    PreparedPrompt prepared;
    std::string system_prompt = choose_system_prompt(message, agent);
    std::string rendered = render_prompt(message, agent);

    // These flags tell only whether the message itself brought a prompt. They are false when the
    // agent's configured template was used, so compare the lengths to see that.
    const bool has_override = non_empty(message.system_prompt);
    const bool has_template = non_empty(message.user_prompt);
    MLOG_INFO(kAcpWorkerLog,
              "📝 提示词处理 - 系统提示词: has_override={}, length={} | 用户提示词: "
              "has_template={}, original_len={}, final_len={}",
              has_override, system_prompt.size(), has_template, message.prompt.size(),
              rendered.size());
    MLOG_DEBUG(kAcpWorkerLog, "📝 系统提示词: has_override={}, length={}, content={}", has_override,
               system_prompt.size(), system_prompt);
    MLOG_DEBUG(kAcpWorkerLog,
               "📝 用户提示词: has_template={}, original_len={}, final_len={}, final_content={}",
               has_template, message.prompt.size(), rendered.size(), rendered);

    const agent_config::ContextServers servers = context_servers(message, config);
    MLOG_DEBUG(kAcpWorkerLog, "🔌 MCP 服务器配置: has_override={}, count={}",
               override_config.has_value(), servers.size());
    prepared.options.mcp_servers = agent_config::build_mcp_servers(servers);
    MLOG_DEBUG(kAcpWorkerLog, "🔌 转换后的 MCP 服务器数量: {}", prepared.options.mcp_servers.size());

    // Moved only now because the log lines above still read it.
    prepared.options.system_prompt = std::move(system_prompt);
    prepared.options.service_type = message.service_type;
    prepared.options.admission = message.admission;
    if (override_config && override_config->agent_server) {
        const auto& server = *override_config->agent_server;
        // Command and arguments can carry secrets, so they go through the mask before they reach
        // the log.
        MLOG_DEBUG(
            kAcpWorkerLog, "📝 使用用户指定的 Agent 服务器配置: command={}, args={}",
            server.command ? shared_types::mask_given_args({*server.command}).front() : "None",
            server.args
                ? fmt::format("{}", fmt::join(shared_types::mask_given_args(*server.args), " "))
                : "None");
        prepared.options.agent_server_override = server;
    }

    // Attachments are put around the already rendered text, so a template never sees the data
    // source block. This is the last use of `rendered`, which is why it can be moved.
    prepared.prompt_text =
        message.data_source_attachments.empty()
            ? std::move(rendered)
            : agent_config::build_data_sources_block(rendered, message.data_source_attachments);
    return prepared;
}

// Both pointers must be set: process_message dereferences them without a check.
AcpAgentWorker::AcpAgentWorker(std::shared_ptr<SessionManager> manager,
                               std::shared_ptr<SessionFileLookup> session_files)
    : manager_(std::move(manager)), session_files_(std::move(session_files)) {}

asio::awaitable<base::Result<WorkerResult>> AcpAgentWorker::process_message(
    PromptMessage message, std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::vector<acp::ContentBlock>> attachment_content,
    std::optional<std::string> service_uuid) {
    MLOG_INFO(kAcpWorkerLog, "📨 AcpAgentWorker 处理请求，project_id: {}", message.project_id);
    base::Runtime& rt = manager_->runtime();

    const fs::path project_path = normalize_project_path(message.project_path);
    MLOG_DEBUG(kAcpWorkerLog, "📂 路径规范化: {}", project_path.string());
    // Captures by reference: g++ 12 destroys by-copy captures of a lambda temporary in a co_await
    // expression twice. The caller waits, so the references stay valid.
    const bool exists = co_await rt.spawn_blocking([&project_path] {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as existing and no
        // directory is created over it. If the status can't be read the answer is false, and the
        // creation below then reports the actual error.
        return fs::exists(fs::symlink_status(project_path, ec));
    });
    if (!exists) {
        MLOG_INFO(kAcpWorkerLog, "Project path does not exist, creating: {}",
                  project_path.string());
        const std::error_code ec = co_await rt.spawn_blocking(
            [&project_path] { return create_project_dir(project_path); });
        if (ec) {
            const std::string text = fmt::format("{}: {}", ec.message(), project_path.string());
            MLOG_ERROR(kAcpWorkerLog, "❌ 创建项目目录失败: {}", text);
            co_return base::fail(text);
        }
    }

    PreparedPrompt prepared = prepare_prompt(message);

    // Resume is requested only if the session's file is found for this project path. Otherwise the
    // option stays unset, though the id is still passed to get_or_create_session below.
    if (message.session_id) {
        const std::string& sid = *message.session_id;
        const std::string path_text = project_path.string();
        SessionFileLookup& files = *session_files_;
        const bool found = co_await rt.spawn_blocking(
            [&files, &path_text, &sid] { return files.exists(path_text, sid); });
        if (found) {
            MLOG_INFO(kAcpWorkerLog, "✅ Session 文件存在，尝试 resume: {}", sid);
            prepared.options.resume_session_id = sid;
        } else {
            MLOG_WARN(kAcpWorkerLog,
                      "⚠️ Session 文件不存在，跳过 resume，将创建新会话: "
                      "session_id={}",
                      sid);
        }
    }

    acp::PromptRequest request;
    if (!attachment_content) {
        MLOG_DEBUG(kAcpWorkerLog, "📝 构建纯文本 Prompt 请求");
        request.prompt.emplace_back(acp::TextContent{std::move(prepared.prompt_text), {}, {}});
    } else {
        MLOG_DEBUG(kAcpWorkerLog, "📎 构建带附件的 Prompt 请求");
        request.prompt.reserve(attachment_content->size() + 1);
        // The text block goes first and the attachments follow in their given order. An empty
        // attachment list gives the same single block as no list.
        request.prompt.emplace_back(acp::TextContent{std::move(prepared.prompt_text), {}, {}});
        for (auto& block : *attachment_content)
            request.prompt.push_back(std::move(block));
    }
    request.meta = nlohmann::json{{"request_id", message.request_id}};
    MLOG_DEBUG(kAcpWorkerLog, "🔧 [build_prompt] 将 request_id={} 放入 PromptRequest.meta",
               message.request_id);

    // An admitted request hands its prompt to a reused agent together with its mark; an agent that
    // has ended before that leaves the mark for the agent a second round launches.
    std::optional<SessionLease> lease;
    // At most two rounds. For example, an admitted request gets a reused session in round 0, the
    // hand-over returns AgentEnded, and round 1 asks the manager again; if that session is new,
    // the prompt goes through send_prompt.
    for (int round = 0;; ++round) {
        auto got = co_await manager_->get_or_create_session(prepared.options, project_path,
                                                            message.session_id, model_provider,
                                                            service_uuid, message.project_id);
        if (!got) {
            MLOG_ERROR(kAcpWorkerLog, "❌ 获取或创建会话失败: {}", got.error().display());
            co_return std::unexpected(std::move(got.error()));
        }
        lease = std::move(*got);
        request.session_id = lease->record.session();
        MLOG_INFO(kAcpWorkerLog, "✅ 会话已准备，session_id: {}, is_new: {}", request.session_id,
                  lease->is_new);
        // A new session, or a request without an admission mark (0), takes the plain send. Moving
        // the request is fine here because this branch leaves the loop either way.
        if (lease->is_new || message.admission == 0) {
            auto sent = co_await manager_->send_prompt(message.project_id, std::move(request));
            if (!sent) {
                MLOG_ERROR(kAcpWorkerLog, "❌ 发送 Prompt 请求失败: {}", sent.error().display());
                co_return std::unexpected(std::move(sent.error()));
            }
            break;
        }
        // The request is passed without a move, since a second round may still need it.
        const HandOver handed =
            manager_->hand_over_prompt(message.project_id, message.admission, request);
        if (handed == HandOver::Sent)
            break;
        // Only the first AgentEnded is retried; a second one falls through and is reported as
        // "channel closed". Stopped and Full are never retried.
        if (handed == HandOver::AgentEnded && round == 0)
            continue;
        std::string cause =
            handed == HandOver::Stopped
                ? std::string(kAgentStoppedError)
                : fmt::format("发送 Prompt 请求失败: {}",
                              handed == HandOver::Full ? "channel full" : "channel closed");
        MLOG_ERROR(kAcpWorkerLog, "❌ 发送 Prompt 请求失败: {}", cause);
        co_return base::fail(std::move(cause));
    }
    const std::string session_id = lease->record.session();
    MLOG_INFO(kAcpWorkerLog, "✅ Prompt 请求已发送，project_id: {}", message.project_id);

    WorkerResult result;
    result.project_id = message.project_id;
    result.session_id = session_id;
    result.request_id = message.request_id;
    result.service_type = message.service_type;
    result.is_new_session = lease->is_new;
    // Channel and lifecycle handles are returned only for a session created by this call; for a
    // reused one the field keeps its default.
    if (lease->is_new) {
        result.handles = SessionHandles{lease->record.prompt_tx, lease->record.cancel_tx,
                                        lease->record.lifecycle};
    }
    co_return result;
}

}  // namespace agent_abstraction::session
