#include "agent_runner/http_server/start.hpp"

#include "agent_runner/http_server/handlers/handlers.hpp"
#include "agent_runner/http_server/server.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/env.hpp"

namespace agent_runner::http_server {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> cleanup_task_supervisor(base::CancellationToken shutdown,
                                              CleanupConfig config,
                                              std::shared_ptr<RunnerContext> context) {
    CleanupTask cleanup(config, std::move(context));
    // The cleanup loop runs as a child of this coroutine: stopping the supervisor stops it.
    const bool ended_by_itself = co_await base::until_cancelled(shutdown, cleanup.run());
    if (!ended_by_itself)
        MLOG_INFO(kStartLog, "清理任务收到关闭信号");
}

asio::awaitable<void> http_server_task(HttpServer server, base::CancellationToken shutdown) {
    auto served = co_await server.serve(shutdown);
    if (served)
        MLOG_INFO(kStartLog, "HTTP 服务正常退出");
    else
        MLOG_ERROR(kStartLog, "HTTP 服务错误: {}", served.error().display());
}

}  // namespace

base::Result<HttpServerHandle> start_http_server(RunnerServerConfig config,
                                                 std::shared_ptr<RunnerContext> context,
                                                 std::shared_ptr<AgentRuntime> runtime,
                                                 std::uint16_t port) {
    if (config.mcp_proxy_log_dir) {
        // The environment table, not setenv: other threads are running and read it.
        if (auto set = base::process_env().set("MCP_PROXY_LOG_DIR", *config.mcp_proxy_log_dir))
            MLOG_INFO(kStartLog, "🔧 设置 MCP_PROXY_LOG_DIR={}",
                      base::log::escape_control(*config.mcp_proxy_log_dir));
        else
            MLOG_WARN(kStartLog, "⚠️ 设置 MCP_PROXY_LOG_DIR 失败: {}",
                      set.error().display());
    }
    context->unlimited_slots.store(true);

    HttpServerHandle handle;
    handle.tasks = std::make_shared<std::pair<base::AsyncMutex, base::TaskSet>>();
    base::TaskSet& tasks = handle.tasks->second;

    const CleanupConfig cleanup = config.cleanup.value_or(CleanupConfig{});
    MLOG_INFO(kStartLog,
              "🧹 [HTTP] Agent 清理配置: idle_timeout={}秒, cleanup_interval={}秒",
              std::chrono::duration_cast<std::chrono::seconds>(cleanup.idle_timeout).count(),
              std::chrono::duration_cast<std::chrono::seconds>(cleanup.cleanup_interval).count());
    base::Runtime& rt = runtime->rt();
    tasks.spawn(rt.executor(), cleanup_task_supervisor(handle.shutdown, cleanup, context));

    MLOG_INFO(kStartLog, "代理服务未启用（proxy 功能未开启）");

    auto state = std::make_shared<RunnerServerState>();
    state->config = config;
    state->context = std::move(context);
    state->runtime = std::move(runtime);

    ServerOptions options;
    options.port = port;
    options.blocking = rt.blocking_executor();
    auto server = HttpServer::bind(rt.executor(), runner_router(std::move(state)), options);
    if (!server)
        return std::unexpected(std::move(server.error()));  // dropping the set stops the cleanup
    handle.port = server->port();

    MLOG_INFO(kStartLog, "HTTP 服务器启动在端口 {}", handle.port);
    MLOG_INFO(kStartLog, "HTTP API endpoints:");
    MLOG_INFO(kStartLog, "  POST /computer/chat - Computer Agent chat");
    MLOG_INFO(kStartLog, "  POST /computer/agent/status - Computer Agent status");
    MLOG_INFO(kStartLog, "  POST /computer/agent/stop - Computer Agent stop");
    MLOG_INFO(kStartLog, "  POST /computer/agent/session/cancel - Computer Agent cancel");
    MLOG_INFO(kStartLog, "  GET  /computer/progress/:session_id - SSE progress stream");
    MLOG_INFO(kStartLog, "  GET  /health - Health check");
    MLOG_INFO(kStartLog, "  GET  /api/docs - Swagger API documentation");

    tasks.spawn(rt.executor(), http_server_task(std::move(*server), handle.shutdown));
    return handle;
}

asio::awaitable<void> stop_http_server(const HttpServerHandle& handle,
                                       std::chrono::milliseconds join_limit) {
    MLOG_INFO(kStartLog, "正在停止 HTTP 服务器...");
    handle.shutdown.cancel();
    auto guard = co_await handle.tasks->first.lock();
    base::TaskSet& tasks = handle.tasks->second;
    while (tasks.size() > 0) {
        auto outcome = co_await tasks.join_next(join_limit);
        if (!outcome) {
            MLOG_WARN(kStartLog, "等待任务完成超时（3s），强制终止残留任务");
            tasks.abort_all();
            break;
        }
        if (*outcome)
            MLOG_WARN(kStartLog, "任务出错: {}", **outcome);
        else
            MLOG_INFO(kStartLog, "任务正常结束");
    }
    MLOG_INFO(kStartLog, "HTTP 服务器已停止");
}

}  // namespace agent_runner::http_server
