/*
 * Runs the agent runtime and its HTTP server in the calling process, cancels sessions and ends
 * agents at final shutdown. start() prepares the environment, then creates the runtime and spawns
 * its worker, and last opens the server, which receives the runtime and the shared context.
 * cancel_session() finds the agent in the context's registry, sends a request over its cancel
 * channel and waits on a oneshot for the reply. stop() does this for the tracked sessions before
 * it closes the server. stop_all_agents() works on a registry alone and needs no runner.
 */
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"

#include <system_error>
#include <vector>

#include "agent_abstraction/launcher/leftovers.hpp"
#include "agent_abstraction/session/acp_connection.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/env.hpp"
#include "base/util/private_dirs.hpp"
#include "base/util/uuid.hpp"

namespace mirel_agent_core {

namespace asio = boost::asio;
using agent_abstraction::session::CancelResult;
using agent_abstraction::session::CancelSuccess;
using agent_abstraction::session::SessionCancelRequest;
using agent_runner::AgentStatus;
using base::log::escape_control;

// The runtime is kept as a plain pointer and not owned, so it must outlive the runner. The
// configuration becomes a shared const object that config() can hand out without locking.
DrovikAgentRunner::DrovikAgentRunner(base::Runtime& rt,
                                     std::shared_ptr<agent_runner::RunnerContext> context,
                                     DrovikAgentRunnerConfig config,
                                     DrovikAgentRunnerOptions options)
    : rt_(&rt),
      context_(std::move(context)),
      config_(std::make_shared<const DrovikAgentRunnerConfig>(std::move(config))),
      sessions_(std::make_shared<base::ShardedMap<std::string, base::SystemTime>>()),
      options_(std::move(options)) {}

std::optional<std::uint16_t> DrovikAgentRunner::port() const {
    if (!server_)
        return std::nullopt;
    // Taken from the server's handle, not from backend_port in the configuration.
    return server_->port;
}

asio::awaitable<base::Result<>> DrovikAgentRunner::start() {
    if (server_)
        co_return base::fail("服务器已在运行中");

    if (config_->app_data_dir) {
        const auto acp = *config_->app_data_dir / "node_modules" / ".bin" / "claude-code-acp-ts";
        // With an error_code, exists() answers false on a failed lookup instead of throwing, so
        // the start simply goes on without the variable.
        std::error_code ec;
        // The environment table that child environments are built from; setenv would race with
        // the threads already running.
        if (std::filesystem::exists(acp, ec) &&
            base::process_env().set("CLAUDE_CODE_ACP_PATH", acp.string())) {
            MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] ✅ 已设置 CLAUDE_CODE_ACP_PATH: {}",
                      escape_control(acp.string()));
        }
    }

    // Must finish before the runtime's worker is spawned: agents inherit the run id from the
    // environment table, and the check for leftovers should not meet agents of this run.
    co_await mark_run_and_reap_leftovers();

    // Attachments given as file paths are read only inside the workspace that holds the
    // projects; without a root nothing would be read.
    agent_runner::RuntimeOptions runtime_options = options_.runtime;
    if (runtime_options.content.workspace_root.empty())
        runtime_options.content.workspace_root = config_->projects_dir;
    auto [runtime, rx] =
        agent_runner::AgentRuntime::create(*rt_, context_, std::move(runtime_options));
    // The member keeps its own reference for runtime(), because the local one is moved into the
    // server below.
    runtime_ = runtime;
    rt_->spawn(agent_runner::AgentRuntime::start_worker(runtime, std::move(rx)));

    agent_runner::http_server::RunnerServerConfig server_config;
    server_config.cleanup = agent_runner::CleanupConfig{};
    server_config.workspace_root = config_->projects_dir;
    if (config_->mcp_proxy_log_dir)
        server_config.mcp_proxy_log_dir = config_->mcp_proxy_log_dir->string();
    server_config.port = config_->backend_port;
    server_config.progress_heartbeat = options_.progress_heartbeat;
    MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] 启动 HTTP 服务器，后端端口: {}, 代理端口: {}",
              config_->backend_port, config_->proxy_port);

    auto handle = agent_runner::http_server::start_http_server(
        std::move(server_config), context_, std::move(runtime), config_->backend_port);
    // On failure server_ stays empty and serving_ false, so port() returns nothing and the check
    // at the top does not refuse another start.
    if (!handle)
        co_return base::fail("启动 HTTP 服务器失败: {}", handle.error().display());
    server_ = std::move(*handle);
    // Set last, once server_ holds the handle, so a true value means that the start got through.
    serving_ = true;
    co_return base::Result<>{};
}

asio::awaitable<void> DrovikAgentRunner::mark_run_and_reap_leftovers() {
    namespace launcher = agent_abstraction::launcher;
    // Every agent of this run carries the run's id, which the next start looks for.
    const std::string run_id = base::Uuid::new_v4().simple();
    base::process_env().set(std::string(launcher::kRunIdVariable), run_id);
    const std::filesystem::path record = config_->projects_dir / kRunRecordFile;
    // Both captures refer to locals of this coroutine, which stay alive because it waits for the
    // job. With projects_dir "/data/p" the record is "/data/p/.mirel-agent-runs" and its parent is
    // the workspace itself, created first so that the record has a place. A failed creation does
    // not stop the start.
    auto reap = [&record, &run_id] {
        // The workspace holds every user's projects: private like the directories below it.
        (void)base::create_private_directories(record.parent_path());
        return launcher::reap_leftover_agents(record, run_id);
    };
    // File and process work may block, so it runs off the threads that serve coroutines.
    const std::size_t reaped = co_await rt_->spawn_blocking(reap);
    if (reaped > 0) {
        MLOG_WARN(kRunnerLog, "[DrovikAgentRunner] 已清理上次运行遗留的 Agent 进程: count={}",
                  reaped);
    }
}

asio::awaitable<void> DrovikAgentRunner::stop() {
    MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] 正在停止...");
    // Cleared before the first wait, so the status stops reporting a running service while the
    // cancels are still under way.
    serving_ = false;
    std::vector<std::string> ids;
    // The ids are copied out first because cancel_session() removes entries from this same map.
    for (auto& [id, since] : sessions_->snapshot())
        ids.push_back(id);
    // One after another, each waiting up to cancel_answer_limit for its answer. Results are
    // dropped, so a session that cannot be cancelled does not keep the server from being stopped.
    for (auto& id : ids)
        (void)co_await cancel_session(id, std::string());
    if (server_)
        co_await agent_runner::http_server::stop_http_server(*server_, options_.task_join_limit);
    MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] 已停止");
}

asio::awaitable<base::Result<>> DrovikAgentRunner::cancel_session(std::string session_id,
                                                                  std::string project_id) {
    // The escaped form is for log lines only; lookups and the notification use the raw id.
    // project_id is logged and plays no part in finding the agent.
    const std::string logged = escape_control(session_id);
    MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] 取消会话: session_id={}, project_id={}", logged,
              escape_control(project_id));
    auto registry = context_->registry;
    auto cache = context_->cache;
    // Every return below runs this first, so a session is no longer tracked after a cancel,
    // whether it succeeded, failed or timed out.
    auto forget = [&] { sessions_->remove(session_id); };

    auto agent = registry->get_by_session(session_id);
    if (!agent) {
        MLOG_INFO(kRunnerLog,
                  "[DrovikAgentRunner] session_id={} 无活跃会话，取消目标已达成（幂等）", logged);
        forget();
        co_return base::Result<>{};
    }
    const AgentStatus status = agent->status;
    agent_runner::CancelSender cancel_tx = agent->cancel_tx;
    // The status and the sender have been copied out, so the lookup result is let go here rather
    // than held through a wait that may last the whole answer limit.
    agent.reset();
    // An idle agent has no prompt to cancel and a terminating one is ending anyway, so both count
    // as success with no message sent. Other states go on to the channel.
    if (status == AgentStatus::Idle) {
        MLOG_INFO(kRunnerLog,
                  "[DrovikAgentRunner] Agent 已处于 Idle 状态，取消请求幂等成功: session_id={}",
                  logged);
        forget();
        co_return base::Result<>{};
    }
    if (status == AgentStatus::Terminating) {
        MLOG_INFO(kRunnerLog,
                  "[DrovikAgentRunner] Agent 正在停止中，取消请求幂等成功: session_id={}", logged);
        forget();
        co_return base::Result<>{};
    }
    MLOG_DEBUG(kRunnerLog, "[DrovikAgentRunner] Agent 状态为 {}，执行取消: session_id={}",
               agent_runner::to_string(status), logged);
    if (cancel_tx.is_closed()) {
        MLOG_ERROR(kRunnerLog,
                   "[DrovikAgentRunner] cancel_tx 通道已关闭，Agent 可能已停止: session_id={}",
                   logged);
        forget();
        co_return base::fail("取消通道已关闭，Agent 可能已停止");
    }

    auto [reply_tx, reply_rx] = base::oneshot<CancelResult>();
    shared_types::acp::CancelNotification notification;
    notification.session_id = session_id;
    auto sent =
        co_await cancel_tx.send(SessionCancelRequest{std::move(notification), std::move(reply_tx)});
    if (!sent) {
        MLOG_ERROR(kRunnerLog, "[DrovikAgentRunner] 发送取消通知失败: {}", sent.error().display());
        forget();
        co_return base::fail("发送取消通知失败: {}", sent.error().display());
    }
    // Drops this coroutine's copy of the sender, so that it does not keep the cancel channel open
    // during the wait.
    cancel_tx = {};

    MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] 等待 Agent 取消响应: session_id={}", logged);
    // The result has two layers: the outer one is empty on a timeout, the inner one when the reply
    // sender went away without answering. Only when both are filled does **answer give the
    // CancelResult.
    auto answer = co_await base::with_timeout(reply_rx.recv(), options_.cancel_answer_limit);
    if (!answer) {
        MLOG_WARN(kRunnerLog, "[DrovikAgentRunner] 等待取消响应超时: session_id={}", logged);
        forget();
        co_return base::fail("等待取消响应超时");
    }
    // A dropped reply counts as success, unlike a timeout, which is reported as a failure.
    if (!*answer) {
        MLOG_WARN(kRunnerLog, "[DrovikAgentRunner] 取消结果通道被关闭: session_id={}", logged);
        forget();
        co_return base::Result<>{};
    }
    const CancelResult& result = **answer;
    const bool ok = std::holds_alternative<CancelSuccess>(result);
    MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] 收到 Agent 取消响应: session_id={}, success={}",
              logged, ok);
    forget();
    // Done for a refused cancel as well as for a successful one; the earlier returns leave the
    // cached connection as it is.
    if (auto data = cache->get(session_id))
        data->close_connection();
    if (ok)
        co_return base::Result<>{};
    co_return base::fail("取消失败: {}", agent_abstraction::session::to_string(result));
}

namespace {

// Owns a reference to the agent, so the stop can go on after stop_all_agents() has given up
// waiting. The result of try_send is ignored because the receiver may be gone by then.
asio::awaitable<void> stop_one(std::shared_ptr<agent_abstraction::launcher::AgentLifecycle> agent,
                               base::Sender<char> done) {
    co_await agent->stop();
    (void)done.try_send('x');
}

}  // namespace

asio::awaitable<std::size_t> stop_all_agents(std::shared_ptr<agent_runner::AgentRegistry> registry,
                                             std::chrono::milliseconds limit) {
    std::vector<agent_runner::AgentInfo> removed;
    // Walks a snapshot because the loop removes entries from the registry. An agent that someone
    // else removed in the meantime yields nothing and is not counted.
    for (auto& [project, info] : registry->snapshot()) {
        if (auto taken = registry->remove_by_project(project))
            removed.push_back(std::move(*taken));
    }
    MLOG_INFO(kRunnerLog, "[DrovikAgentRunner] 停止全部 Agent: count={}", removed.size());
    // Each stop task sends one item at most, so this capacity means try_send never finds the
    // channel full. The extra place keeps the capacity above zero for an empty registry.
    auto [done_tx, done_rx] = base::channel<char>(removed.size() + 1);
    std::size_t started = 0;
    auto ex = co_await asio::this_coro::executor;
    for (auto& info : removed) {
        if (!info.lifecycle_handle)
            continue;
        base::spawn(ex, stop_one(info.lifecycle_handle, done_tx));
        ++started;
    }
    // Now only the stop tasks hold senders, so recv() ends with an empty result if they all go
    // away without reporting.
    done_tx = {};
    // One deadline for all agents, not one each. With a limit of 5 s, if the first agent ends
    // after 2 s, the next wait gets the remaining 3 s; past the deadline the wait is clamped to 0
    // instead of going negative.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t finished = 0; finished < started; ++finished) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto got = co_await base::with_timeout(done_rx.recv(), std::max(left, decltype(left){0}));
        if (!got || !*got) {
            MLOG_WARN(kRunnerLog, "[DrovikAgentRunner] 停止 Agent 超时: {}/{} 已结束", finished,
                      started);
            break;
        }
    }
    // Released here: a guard whose stop did not finish kills its group on this last release
    // unless a stop task still holds it.
    co_return removed.size();
}

}  // namespace mirel_agent_core
