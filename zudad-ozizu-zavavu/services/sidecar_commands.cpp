#include "zudad-ozizu-zavavu/services/sidecar_commands.hpp"

#include <chrono>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"
#include "zudad-ozizu-zavavu/npm/mcp_config.hpp"
#include "zudad-ozizu-zavavu/services/service_settings.hpp"

namespace zudad {

namespace asio = boost::asio;
using mirel_agent_core::kServicesLog;
using ojson = nlohmann::ordered_json;

// ---- file server ----

asio::awaitable<base::Result<>> file_server_start(AppContext& ctx, ServiceManagerState& state) {
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());
    auto manager = co_await state.manager.lock();
    co_return co_await manager->start_file_server_with_own_config();
}

asio::awaitable<base::Result<>> file_server_stop(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    co_return co_await manager->stop_file_server();
}

asio::awaitable<base::Result<>> file_server_restart(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    if (auto stopped = co_await manager->stop_file_server(); !stopped) co_return stopped;
    co_await base::sleep(std::chrono::milliseconds(500));
    co_return co_await manager->start_file_server_with_own_config();
}

// ---- LAN proxy ----

asio::awaitable<base::Result<>> start_lanproxy_from_store(AppContext& ctx,
                                                          ServiceManagerState& state) {
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());
    MLOG_INFO(kServicesLog, "[Lanproxy] 开始读取启动配置...");
    auto config = read_lanproxy_settings(
        ctx, "[Lanproxy] ", "",
        "配置缺失: auth.saved_key (客户端密钥) - 请先登录/注册以获取客户端密钥");
    if (!config) co_return std::unexpected(config.error());
    auto manager = co_await state.manager.lock();
    co_return co_await manager->start_lanproxy(std::move(*config));
}

asio::awaitable<base::Result<>> lanproxy_stop(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    co_return co_await manager->stop_lanproxy();
}

asio::awaitable<base::Result<>> lanproxy_restart(AppContext& ctx, ServiceManagerState& state) {
    MLOG_INFO(kServicesLog, "[Lanproxy] 正在重启服务...");
    MLOG_INFO(kServicesLog, "[Lanproxy] 正在停止当前服务...");
    {
        auto manager = co_await state.manager.lock();
        (void)co_await manager->stop_lanproxy();
    }
    MLOG_INFO(kServicesLog, "[Lanproxy] 当前服务已停止");
    MLOG_INFO(kServicesLog, "[Lanproxy] 等待端口释放 (500ms)...");
    co_await base::sleep(std::chrono::milliseconds(500));
    MLOG_INFO(kServicesLog, "[Lanproxy] 正在从 store 重新读取配置并启动...");
    auto started = co_await start_lanproxy_from_store(ctx, state);
    if (started) MLOG_INFO(kServicesLog, "[Lanproxy] 重启完成");
    co_return started;
}

// ---- MCP proxy ----

asio::awaitable<base::Result<>> start_mcp_proxy_from_store(ServiceManagerState& state,
                                                           AppContext& ctx,
                                                           std::optional<std::string> config_json,
                                                           std::optional<std::uint16_t> port) {
    if (auto synced = sync_runtime_env(ctx); !synced) co_return std::unexpected(synced.error());
    MLOG_INFO(kServicesLog, "[McpProxy] 开始读取启动配置...");
    auto settings = read_mcp_proxy_settings(
        ctx, "[McpProxy] ", port, std::move(config_json),
        {"", "读取 mcp_proxy_config 失败: {}，使用默认配置（chrome-devtools）",
         "未找到 mcp_proxy_config，使用默认配置（chrome-devtools）", "找到 mcp_proxy_config"});
    std::string rewritten =
        co_await normalize_mcp_proxy_config(ctx, std::move(settings.config_json));
    auto bin = mcp_proxy_binary_path(ctx);
    if (!bin) {
        MLOG_ERROR(kServicesLog, "[McpProxy] {}", bin.error().message);
        co_return std::unexpected(bin.error());
    }
    auto config = make_mcp_proxy_config(ctx, *bin, settings.port, std::move(rewritten));
    auto manager = co_await state.manager.lock();
    co_return co_await manager->start_mcp_proxy(std::move(config));
}

asio::awaitable<base::Result<>> mcp_proxy_stop(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    co_return co_await manager->stop_mcp_proxy();
}

asio::awaitable<base::Result<>> mcp_proxy_restart(ServiceManagerState& state, AppContext& ctx,
                                                  std::optional<std::string> config_json,
                                                  std::optional<std::uint16_t> port) {
    MLOG_INFO(kServicesLog, "[McpProxy] 正在重启服务...");
    {
        auto manager = co_await state.manager.lock();
        if (auto stopped = co_await manager->stop_mcp_proxy(); !stopped) co_return stopped;
    }
    co_await base::sleep(std::chrono::milliseconds(500));
    co_return co_await start_mcp_proxy_from_store(state, ctx, std::move(config_json), port);
}

asio::awaitable<ojson> mcp_proxy_status(const AppContext& ctx, ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    auto list = co_await manager->status_all();
    std::string state_text = "Unknown";
    std::optional<std::uint32_t> pid;
    for (const auto& info : list) {
        if (info.service_type != mirel_agent_core::ServiceType::McpProxy) continue;
        state_text = mirel_agent_core::to_debug_string(info.state);
        pid = info.pid;
        break;
    }
    const std::uint16_t port = mcp_proxy_port_or_default(ctx);
    co_return mirel_agent_core::ServiceHealthDto{"McpProxy", state_text, pid, port,
                                                  !is_port_available(port)}
        .to_json();
}

}  // namespace zudad
