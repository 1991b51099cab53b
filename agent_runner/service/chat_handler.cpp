/*
 * Carries one chat from admission to the receipt that answers it. Refusals come first: an agent
 * found through the session id in another project, then the project's own entry, which
 * PendingGuard tests and marks in one step. Preparation follows under that mark: the session
 * cache, the project directory, the prompt message and the provider filing. The guard and the
 * filing are locals until both move into the RuntimeRequest, so each early return before that
 * point drops them here. After the send, this code only waits on a oneshot channel and turns the
 * receipt into a ChatCoreResult.
 */
#include "agent_runner/service/chat_handler.hpp"

#include <system_error>
#include <utility>

#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"
#include "base/util/private_dirs.hpp"
#include "base/util/uuid.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/mask_url.hpp"

namespace agent_runner {

namespace {

// Builds each failed result from the request's own ids, so a refusal never reveals the session of
// the agent that caused it. An absent session id becomes an empty string.
ChatCoreResult failure(const std::string& project_id, const std::optional<std::string>& session_id,
                       std::string_view code, std::string error) {
    return ChatCoreResult{project_id, session_id.value_or(std::string()), std::move(error),
                          std::string(code), false};
}

// Makes the project directory unless something is there already. Runs on the blocking pool;
// the error code, never an exception.
std::error_code create_project_dir(const std::filesystem::path& path) {
    std::error_code ec;
    // A stat that fails also yields false, so creation is tried and its error is the one reported;
    // the error left in ec is dropped. A plain file at the path counts as present too.
    if (std::filesystem::exists(path, ec))
        return {};
    return base::create_private_directories(path);
}

}  // namespace

PromptMessage to_prompt_message(ChatPrompt prompt) {
    // Logged before the moves below, which leave the prompt's fields empty. The model provider is
    // only reported here and does not enter the message: handle_chat_core passes nullopt for it
    // and sends the provider separately in the RuntimeRequest.
    MLOG_INFO(kChatHandlerLog,
              "[agent_abstraction] Converting ChatPrompt to PromptMessage, project_id={}, "
              "session_id={}, has_model_provider={}, has_agent_config_override={}",
              prompt.project_id, shared_types::json::quote_optional(prompt.session_id),
              prompt.model_provider.has_value(), prompt.agent_config.has_value());
    PromptMessage message;
    message.agent_config_override = std::move(prompt.agent_config);
    message.prompt = std::move(prompt.prompt);
    message.project_id = std::move(prompt.project_id);
    message.project_path = std::move(prompt.project_path);
    message.attachments = std::move(prompt.attachments);
    message.data_source_attachments = std::move(prompt.data_source_attachments);
    message.session_id = std::move(prompt.session_id);
    message.system_prompt = std::move(prompt.system_prompt);
    message.user_prompt = std::move(prompt.user_prompt);
    message.service_type = prompt.service_type;
    message.secrets = std::move(prompt.secrets);
    // Only an absent id is replaced. One that is present but empty is kept, and handle_chat_core
    // always passes one, so the new UUID serves other callers.
    message.request_id =
        prompt.request_id ? std::move(*prompt.request_id) : base::Uuid::new_v4().simple();
    return message;
}

ChatHandler::ChatHandler(std::shared_ptr<RunnerContext> context,
                         std::shared_ptr<AgentRuntime> runtime)
    : context_(std::move(context)), runtime_(std::move(runtime)) {}

// A member coroutine that reaches its state through `this`, so the handler must outlive the
// awaited call. The request is taken by value and lives in the coroutine frame across each
// suspension.
boost::asio::awaitable<ChatCoreResult> ChatHandler::handle_chat_core(ChatCoreRequest request) {
    // Copies, because parts of the request are moved away further down while these ids are still
    // needed for logs and failure results.
    const std::string project_id = request.project_id;
    const std::optional<std::string> session_id = request.session_id;
    const std::string request_id = request.request_id;
    AgentRegistry& registry = *context_->registry;

    MLOG_INFO(kChatHandlerLog,
              "[ChatHandler] 开始处理请求: project_id={}, session_id={}, prompt_len={}, "
              "has_model_config={}",
              project_id, shared_types::json::quote_optional(session_id), request.prompt.size(),
              request.model_provider.has_value());

    // The agent named by the session may belong to another project; its business then decides.
    std::optional<AgentInfo> other_project_agent;
    // Only an agent of a different project is kept for the tests below; one of this project is
    // left to PendingGuard. For example, a chat for project A naming a session of project B is
    // refused with 9010 while B's agent is Active, even if A has no agent at all.
    if (session_id) {
        MLOG_INFO(kChatHandlerLog, "[ChatHandler] 通过 session_id 查找 Agent: session_id={}",
                  *session_id);
        auto found = registry.get_by_session(*session_id);
        if (found && found->project_id != project_id)
            other_project_agent = std::move(found);
        else if (!found)
            MLOG_INFO(kChatHandlerLog, "[ChatHandler] 通过 project_id 查找 Agent: project_id={}",
                      project_id);
    } else {
        MLOG_INFO(kChatHandlerLog, "[ChatHandler] 通过 project_id 查找 Agent: project_id={}",
                  project_id);
    }
    auto busy = [&](AgentStatus status) {
        MLOG_INFO(kChatHandlerLog,
                  "[ChatHandler] Agent Busy，返回 9010 错误: project_id={}, status={}, "
                  "session_id={}",
                  project_id, to_string(status), shared_types::json::quote_optional(session_id));
        return failure(project_id, session_id, kCodeAgentBusy, std::string(kAgentBusyText));
    };
    auto other_users = [&] {
        MLOG_WARN(kChatHandlerLog,
                  "[ChatHandler] Agent 属于其他用户，拒绝请求: project_id={}, user_id={}",
                  project_id, base::log::escape_control(request.user_id));
        return failure(project_id, session_id, kCodeForbidden, std::string(kOtherUsersAgentText));
    };
    // Ownership is tested before business, so a chat from another user gets FORBIDDEN and not the
    // 9010 that invites a retry. This looks at a copy and marks nothing in the other project,
    // whose status may change right after.
    if (other_project_agent && owned_by_other_user(*other_project_agent, request.user_id))
        co_return other_users();
    if (other_project_agent && is_busy(other_project_agent->status))
        co_return busy(other_project_agent->status);
    // The copy shares ownership of that agent's lifecycle handle, so it is dropped now and not
    // held across the waits below.
    other_project_agent.reset();

    // The busy and owner tests and the Pending mark are one step under the project's entry
    // lock, so two chats for one project can never both be admitted.
    auto admitted = PendingGuard::acquire(context_->registry, project_id, request.user_id);
    // The error is a copy of the entry that refused, and either reason may apply, so the same
    // order is used: owner first, then busy.
    if (!admitted) {
        if (owned_by_other_user(admitted.error(), request.user_id))
            co_return other_users();
        co_return busy(admitted.error().status);
    }
    // Held by pointer so that it can move into the RuntimeRequest later. Until then, leaving this
    // function by any path destroys the uncommitted guard and frees the project for the next chat.
    auto guard = std::make_unique<PendingGuard>(std::move(*admitted));
    MLOG_INFO(kChatHandlerLog, "[ChatHandler] 创建 PendingGuard: project_id={}", project_id);
    // The admitted request is the project's current one from now on: a progress client that
    // attaches while it is still pending must not be handed the previous turn.
    context_->request_context->insert(project_id, request_id);

    // Runs only after admission, so a refused chat leaves the cache alone. A session id the
    // registry does not map to a project loses its cache entry, yet it still goes into the message
    // as the request gave it.
    if (session_id) {
        if (registry.project_of_session(*session_id)) {
            MLOG_INFO(kChatHandlerLog, "[ChatHandler] 复用已存在的 session: session_id={}",
                      *session_id);
        } else if (context_->cache->remove(*session_id)) {
            MLOG_INFO(kChatHandlerLog,
                      "[ChatHandler] session 不存在，移除无效 session: session_id={}", *session_id);
        }
    }

    MLOG_INFO(kChatHandlerLog, "[ChatHandler] 项目工作目录: {}, service_type={}",
              request.project_path.string(),
              agent_abstraction::session::to_string(request.service_type));
    if (!request.project_dir_ready) {
        // On the blocking pool: a stat on a slow or hung disk must not hold the event loop.
        // A named job: g++ 12 destroys a capturing lambda temporary of a co_await expression
        // twice.
        auto job = [path = request.project_path] { return create_project_dir(path); };
        std::error_code ec = co_await runtime_->rt().spawn_blocking(std::move(job));
        if (ec) {
            MLOG_ERROR(kChatHandlerLog, "[ChatHandler] 创建项目目录失败: {}", ec.message());
            co_return failure(project_id, session_id, kCodeInternalServerError,
                              fmt::format("创建项目目录失败: {}", ec.message()));
        }
    }

    // Taken out before the message is built, since the provider travels beside the message and not
    // inside it.
    std::optional<shared_types::ModelProviderConfig> model_provider =
        std::move(request.model_provider);
    // Positional initialisation in the field order of ChatPrompt. Session id and request id are
    // neighbours of compatible types, as are the system and user prompts, so a swap would compile
    // unnoticed. The user id and slot flag stay in the request for the RuntimeRequest below.
    PromptMessage message = to_prompt_message(ChatPrompt{
        std::move(request.agent_config), request.project_id, std::move(request.project_path),
        std::move(request.prompt), std::move(request.attachments),
        std::move(request.data_source_attachments), request.session_id, request.request_id,
        std::nullopt, std::move(request.system_prompt), std::move(request.user_prompt),
        request.service_type, request.secrets});

    std::optional<std::string> service_uuid;
    ProviderFiling filing;
    // Each request with a provider gets a fresh service UUID. The filing must happen before the
    // provider is moved into the RuntimeRequest; without a provider, the UUID stays absent and the
    // filing stays default-constructed. Only the masked URL is logged.
    if (model_provider) {
        service_uuid = base::Uuid::new_v4().hyphenated();
        const std::string masked_base_url = shared_types::mask_url(model_provider->base_url);
        MLOG_DEBUG(kChatHandlerLog,
                   "[ChatHandler] 使用模型配置: provider={}, model={}, base_url={}, "
                   "api_protocol={}, requires_openai_auth={}, service_uuid={}",
                   model_provider->name, model_provider->default_model, masked_base_url,
                   shared_types::json::quote_optional(model_provider->api_protocol),
                   model_provider->requires_openai_auth, *service_uuid);
        filing = ProviderFiling::file(context_->api_configs, context_->project_service_uuids,
                                      project_id, *service_uuid, *model_provider);
        MLOG_INFO(kChatHandlerLog,
                  "[ChatHandler] 已存储 API 配置: service_uuid={}, provider_name={}, base_url={}",
                  *service_uuid, model_provider->name, masked_base_url);
    } else {
        MLOG_WARN(kChatHandlerLog, "[ChatHandler] 未提供模型配置，将使用环境变量或默认配置");
    }

    // A snapshot that spares a wait on a worker known to be down. Starting is let through, as the
    // request can wait in the queue. A worker that stops after this test shows up as a failed send
    // or a missing receipt.
    switch (runtime_->state()->load()) {
        case WorkerState::Starting:
            MLOG_WARN(kChatHandlerLog, "[ChatHandler] Agent Worker 正在启动，请求可能会延迟");
            break;
        case WorkerState::Running:
            break;
        case WorkerState::Stopping:
        case WorkerState::Stopped:
            MLOG_ERROR(kChatHandlerLog, "[ChatHandler] Agent Worker 不可用");
            co_return failure(project_id, session_id, kCodeServiceUnavailable,
                              std::string(kWorkerUnavailableText));
    }

    // From here on the mark and the filing travel with the request: whoever ends up holding the
    // request settles them, so abandoning this call cannot undo a prompt already queued.
    auto [reply_tx, reply_rx] = base::oneshot<ChatPromptResponse>();
    // The guard pointer is null here once this is built, so nothing below may use it or undo the
    // mark.
    RuntimeRequest item{std::move(message),  std::move(model_provider), service_uuid,
                        std::move(reply_tx), context_->api_configs,     request.unlimited_slots,
                        request.user_id,     std::move(guard),          std::move(filing)};
    auto sent = co_await runtime_->request_tx().send(std::move(item));
    if (!sent) {
        constexpr std::string_view kClosed = "Worker 已关闭";
        MLOG_ERROR(kChatHandlerLog, "[ChatHandler] 发送任务失败: {}", kClosed);
        co_return failure(project_id, session_id, kCodeInternalServerError,
                          fmt::format("发送任务失败: {}", kClosed));
    }

    // Empty when the reply sender went away without answering. The request had already been queued
    // by then, so this failure does not prove that the prompt never ran.
    std::optional<ChatPromptResponse> receipt = co_await reply_rx.recv();
    if (!receipt) {
        constexpr std::string_view kLost = "channel closed";
        MLOG_ERROR(kChatHandlerLog, "[ChatHandler] Chat 失败: {}", kLost);
        co_return failure(project_id, session_id, kCodeInternalServerError,
                          fmt::format("处理请求失败: {}", kLost));
    }
    const bool success = !receipt->error.has_value();
    MLOG_INFO(kChatHandlerLog, "[ChatHandler] Chat 完成: success={}, session_id={}", success,
              receipt->session_id);
    MLOG_DEBUG(kChatHandlerLog,
               "🛡️ [PendingGuard] 提交成功，保留 Pending 状态: project_id={}",
               project_id);
    ChatCoreResult result;
    // The ids come from the receipt and not from the request, so a chat sent without a session id
    // returns the one the receipt carries.
    result.project_id = std::move(receipt->project_id);
    result.session_id = std::move(receipt->session_id);
    result.error = std::move(receipt->error);
    // Code and success are set independently: success follows the error alone, while the code is
    // copied unless it is the accepted one.
    if (receipt->code != kCodeAccepted)
        result.code = std::move(receipt->code);
    result.success = success;
    co_return result;
}

}  // namespace agent_runner
