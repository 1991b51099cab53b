/*
 * Runs chat requests for the runner: one loop takes them off a channel and starts a detached task
 * for each. A task converts attachments, lets the shared worker process the message, takes a
 * concurrency slot for a new session, registers the launched agent and answers through the
 * request's oneshot reply. On each path the Pending mark is settled before the receipt goes out,
 * either undone or committed. The task of a new session then stays behind, holding little more
 * than a cancellation token, to clear the registry when the agent ends. The registry in the shared
 * context ties the tasks together.
 */
#include "agent_runner/proxy_agent/acp_agent.hpp"

#include <utility>
#include <vector>

#include "agent_abstraction/session/session_manager.hpp"
#include "agent_runner/service/registry_session_store.hpp"
#include "agent_runner/service/session_notifier.hpp"
#include "agent_runner/service/state_aware_notifier.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/util/secret_text.hpp"
#include "shared_types/model/debug_form.hpp"

namespace agent_runner {

namespace asio = boost::asio;
namespace session = agent_abstraction::session;

namespace {

std::string agent_stopped_text() {
    return fmt::format("处理失败: {}", session::kAgentStoppedError);
}

std::string busy_text() {
    return fmt::format("系统繁忙：并发 Agent 会话数已达上限 ({} 个)，请稍后重试", MAX_AGENT_SLOTS);
}

// Sends the receipt; false (and the receipt logged under `failed_line`) when nobody waits.
bool deliver(base::OneshotSender<ChatPromptResponse>& reply, ChatPromptResponse receipt,
             std::string_view failed_line) {
    // Rendered before the send, because the send moves the receipt away and the failure line below
    // still needs its text.
    const std::string form = debug_form(receipt);
    if (reply.send(std::move(receipt)))
        return true;
    MLOG_ERROR(kAcpAgentLog, "{}{}", failed_line, form);
    return false;
}

// The request's Pending mark goes away without a receipt that accepts it: its own guard undoes
// exactly its mark; without one the registry clears whatever Pending mark the project has.
void clear_admission(RuntimeRequest& request, AgentRegistry& registry) {
    // Resetting destroys the guard, whose destructor releases the mark by its owner number; a mark
    // set since by another request has a different number and stays.
    if (request.admission)
        request.admission.reset();
    else
        registry.clear_pending_placeholder(request.message.project_id);
}

// Holds only the agent's cancellation token (and the request's provider filing, which the agent
// was launched with) until the agent ends; the registry entry is then the last holder of the
// lifecycle guard, so removing the entry stops the agent.
boost::asio::awaitable<void> await_agent_end(std::shared_ptr<AgentRegistry> registry,
                                             std::string project_id, std::string session_id,
                                             base::CancellationToken token, ProviderFiling filing) {
    MLOG_INFO(kAcpAgentLog, "🔄 [SACP] 新会话：等待 Agent 生命周期 - project_id={}, session_id={}",
              project_id, session_id);
    // Waits without a time limit. The registry entry stays in place all this while, so later
    // requests for the project can find the agent.
    co_await token.cancelled();
    // Only this agent's entry: a successor registered meanwhile keeps running, and a chat admitted
    // onto the ended agent keeps its mark for the agent it launches.
    auto removed = registry->remove_ended_agent(project_id, session_id);
    // The removed record carries the registry's share of the agent's handles. It is dropped before
    // the provider filing is given up, since the agent was launched with that filing.
    removed.reset();
    filing.release();
    MLOG_INFO(
        kAcpAgentLog,
        "🛑 [SACP] Agent 生命周期结束，已清理 Registry - project_id={}, session_id={}",
        project_id, session_id);
}

}  // namespace

std::string debug_form(const ChatPromptResponse& response) {
    using shared_types::DebugValue;
    auto text = [](const std::string& s) { return DebugValue::text(s); };
    DebugValue v = DebugValue::record("ChatPromptResponse");
    v.add("project_id", DebugValue::text(response.project_id));
    v.add("session_id", DebugValue::text(response.session_id));
    v.add("code", DebugValue::text(response.code));
    v.add("error", shared_types::debug_optional(response.error, text));
    v.add("request_id", shared_types::debug_optional(response.request_id, text));
    // An atom and not text, so the enumerator is printed without quotes.
    v.add("service_type", DebugValue::atom(std::string(session::to_string(response.service_type))));
    return v.render(false);
}

// Each early return follows the same order: give back what was taken, clear the admission, send
// the receipt. A caller that retries as soon as it has the answer then no longer meets this
// request's own Pending mark.
boost::asio::awaitable<void> run_prompt_task(base::Runtime& rt, RuntimeRequest request,
                                             std::shared_ptr<session::AcpAgentWorker> worker,
                                             std::shared_ptr<RunnerContext> context,
                                             RuntimeOptions options) {
    AgentRegistry& registry = *context->registry;
    // A reference into `request`, so the admission owner written below reaches the worker through
    // it as well.
    const PromptMessage& message = request.message;
    const std::string project_id = message.project_id;
    const std::string request_id = message.request_id;
    const auto service_type = message.service_type;
    MLOG_INFO(kAcpAgentLog, "🔵 [SACP] 开始处理请求 project_id={}, request_id={}", project_id,
              request_id);
    // Hands the worker the owner number of the Pending mark. The registry compares this number
    // when the prompt is handed over and refuses it if the mark has gone or belongs to another
    // request.
    if (request.admission)
        request.message.admission = request.admission->owner();

    auto content = co_await build_attachment_blocks(rt, options.content, message.attachments,
                                                    message.project_path.string());

    auto outcome = co_await worker->process_message(message, request.model_provider,
                                                    std::move(content), request.service_uuid);
    if (!outcome) {
        // The failure may carry the agent's stderr or its error messages: masked before the
        // answer takes it, as the log masks it.
        const std::string error = base::mask_secrets_in_line(outcome.error().display());
        MLOG_ERROR(kAcpAgentLog, "❌ Worker 处理失败: {}", error);
        clear_admission(request, registry);
        deliver(request.reply,
                ChatPromptResponse{project_id, "", std::string(kCodeAgentError),
                                   fmt::format("处理失败: {}", error), request_id, service_type},
                "❌ 发送错误响应失败（接收端已关闭）: ");
        co_return;
    }
    session::WorkerResult result = std::move(*outcome);

    // Goes into the registry record, so that whoever removes or replaces the record later knows
    // whether a slot has to be given back.
    bool holds_slot = false;
    // The slot is taken only after the worker has answered, because only its result tells a new
    // session from a reused one. In unlimited mode `holds_slot` stays false: nothing was counted,
    // so nothing may be released when the record goes.
    if (result.is_new_session) {
        if (request.unlimited_slots) {
            MLOG_INFO(kAcpAgentLog,
                      "⏭️ [原子槽位] 跳过限制（无限制模式）: project_id={}",
                      project_id);
        } else if (registry.try_acquire_slot()) {
            holds_slot = true;
            MLOG_INFO(kAcpAgentLog, "✅ [原子槽位] 成功获取槽位: {}/{} - project_id={}",
                      registry.active_slots(), MAX_AGENT_SLOTS, project_id);
        } else {
            MLOG_ERROR(
                kAcpAgentLog,
                "🛡️ [原子并发限制] Agent 会话槽位已满 ({}/{}), 拒绝新请求 - "
                "project_id={}, "
                "request_id={}",
                registry.active_slots(), MAX_AGENT_SLOTS, project_id, request_id);
            // No slot was acquired on this path, so only the mark is undone.
            clear_admission(request, registry);
            deliver(request.reply,
                    ChatPromptResponse{project_id, "", std::string(kCodeTooManyRequests),
                                       busy_text(), request_id, service_type},
                    "❌ 发送拒绝响应失败（接收端已关闭）: ");
            co_return;
        }
    } else {
        MLOG_DEBUG(kAcpAgentLog,
                   "♻️ 复用会话，无需获取新槽位（Agent 已占用槽位）");
    }

    // Handles come with an agent that was just launched. The record gets copies of them; the ones
    // in `result` are still needed below for the lifecycle token.
    if (result.handles) {
        MLOG_DEBUG(kAcpAgentLog, "🆕 新会话，注册到 AGENT_REGISTRY");
        const auto now = registry.now();
        AgentInfo info;
        info.project_id = project_id;
        info.session_id = std::make_shared<const std::string>(result.session_id);
        info.status = AgentStatus::Active;
        info.model_provider = request.model_provider;
        info.request_id = request_id;
        info.prompt_tx = result.handles->prompt_tx;
        info.cancel_tx = result.handles->cancel_tx;
        info.lifecycle_handle = result.handles->lifecycle;
        info.created_at = now;
        info.last_activity = now;
        info.holds_slot = holds_slot;
        info.user_id = request.user_id;
        // Succeeds only over a record of the same session that is still in the registry, so an
        // agent stopped in the meantime is not brought back.
        if (!registry.register_if_stored(std::move(info))) {
            // Stopped between its launch and now: the stop stands, and the agent goes with the
            // last copies of its handles, dropped here.
            if (holds_slot)
                registry.release_slot();
            clear_admission(request, registry);
            result.handles.reset();
            deliver(request.reply,
                    ChatPromptResponse{project_id, "", std::string(kCodeAgentError),
                                       agent_stopped_text(), request_id, service_type},
                    "❌ 发送错误响应失败（接收端已关闭）: ");
            co_return;
        }
        MLOG_INFO(kAcpAgentLog, "🔗 Agent 已注册到 AGENT_REGISTRY: project_id={}, session_id={}",
                  project_id, result.session_id);
    }

    // Accepted: the Pending mark stays for the session events (prompt start) to move on.
    if (request.admission) {
        // Commit has to come before the reset: destroying an uncommitted guard would release the
        // mark and put the project back to Idle while its prompt is being worked on.
        request.admission->commit();
        request.admission.reset();
    }
    // The code follows `result.error`: with an error set it is AGENT_ERROR, otherwise 0000.
    ChatPromptResponse receipt{result.project_id,
                               result.session_id,
                               std::string(result.error ? kCodeAgentError : kCodeAccepted),
                               result.error,
                               result.request_id,
                               result.service_type};
    if (deliver(request.reply, std::move(receipt), "❌ 发送回执失败: "))
        MLOG_INFO(kAcpAgentLog, "✅ 回执已发送，project_id: {}", project_id);

    if (!result.is_new_session) {
        // The running agent keeps the provider it was launched with; this request's filing is
        // not needed any more.
        request.provider_filing.release();
        MLOG_INFO(kAcpAgentLog, "🔵 [SACP] 复用会话：请求处理完成 - project_id={}, session_id={}",
                  project_id, result.session_id);
        co_return;
    }
    if (!result.handles)
        co_return;
    // Without a lifecycle guard there is no token to wait on, so the end of this agent could not
    // be noticed. The record is taken out at once, which also returns its slot.
    if (!result.handles->lifecycle) {
        MLOG_WARN(kAcpAgentLog, "⚠️ [SACP] 新会话缺少 lifecycle_handle - project_id={}",
                  project_id);
        registry.remove_if_session(project_id, result.session_id);
        co_return;
    }
    // The token is copied out first, then the handles are dropped. If this frame kept them, it
    // would hold the lifecycle guard for as long as it waits, and removing the registry entry
    // could not stop the agent.
    base::CancellationToken token = result.handles->lifecycle->cancel_token();
    result.handles.reset();
    // The wait can last as long as the agent does, so this task's share of the worker is given up
    // before it.
    worker.reset();
    co_await await_agent_end(context->registry, project_id, std::move(result.session_id),
                             std::move(token), std::move(request.provider_filing));
}

// The loop has no exit of its own; it ends through the cancellation token given to `spawn`. The
// mode is read again on each tick, so a switch to unlimited shows in the next line.
boost::asio::awaitable<void> worker_heartbeat(std::shared_ptr<RunnerContext> context,
                                              std::chrono::milliseconds interval) {
    base::Interval ticks(co_await asio::this_coro::executor, interval, base::MissedTick::Delay);
    for (;;) {
        co_await ticks.tick();
        if (context->unlimited_slots.load()) {
            MLOG_INFO(kAcpAgentLog, "💓 [Worker] 心跳 - 活跃会话: (无限制)");
        } else {
            // Counts registry records, Pending placeholders included, so the figure can differ
            // from the number of slots taken.
            MLOG_INFO(kAcpAgentLog, "💓 [Worker] 心跳 - 活跃会话: {}/{}",
                      context->registry->agent_count(), MAX_AGENT_SLOTS);
        }
    }
}

boost::asio::awaitable<void> agent_worker(base::Runtime& rt, base::Receiver<RuntimeRequest> rx,
                                          std::shared_ptr<AtomicState> state,
                                          std::shared_ptr<RunnerContext> context,
                                          RuntimeOptions options) {
    MLOG_INFO(kAcpAgentLog, "🚀 agent_worker 启动（SACP 版本，带心跳支持），开始监听请求...");
    auto notifier = std::make_shared<StateAwareNotifier>(
        std::make_shared<agent_runner::SessionNotifier>(context->cache));
    auto manager = std::make_shared<session::SessionManager>(
        rt, std::make_shared<RegistrySessionStore>(context->registry), notifier,
        options.acp_timings);
    auto worker = std::make_shared<session::AcpAgentWorker>(manager, context->session_files);
    // Set only once the worker exists, so Running means that requests can be processed.
    state->store(WorkerState::Running);
    MLOG_INFO(kAcpAgentLog, "✅ [Worker] SACP Worker 初始化完成，状态设置为 Running");

    base::CancellationToken heartbeat_stop;
    rt.spawn(worker_heartbeat(context, options.heartbeat_interval), heartbeat_stop);

    // An empty result means the channel is closed and drained; requests queued before the close
    // are still served.
    while (std::optional<RuntimeRequest> request = co_await rx.recv()) {
        MLOG_INFO(kAcpAgentLog, "📨 接收到请求，project_id: {}, request_id: {} - SACP 并发处理",
                  request->message.project_id, request->message.request_id);
        // Not awaited, so a slow prompt does not hold up the next request. Each task gets its own
        // shares of worker and context and may outlive this loop; `rt` is passed by reference and
        // has to outlive them all.
        rt.spawn(run_prompt_task(rt, std::move(*request), worker, context, options));
    }

    // The heartbeat never returns by itself and would keep logging after the worker has stopped.
    heartbeat_stop.cancel();
    MLOG_INFO(kAcpAgentLog, "🛑 agent_worker 停止");
}

}  // namespace agent_runner
