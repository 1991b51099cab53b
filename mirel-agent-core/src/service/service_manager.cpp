/*
 * Builds the four services around shared timings and drives them through two pointer tables, one
 * for reporting and one for stopping. Both loops await one service before touching the next.
 */
#include "mirel-agent-core/src/service/service_manager.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
using asio::awaitable;

// Members initialise in declaration order: the timings exist before services refer to them, and
// mcp_proxy_config is moved from only after two services have read its packages_dir. Keep
// mcp_proxy_ declared after them.
ServiceManager::ServiceManager(base::Runtime& rt,
                               std::shared_ptr<agent_runner::RunnerContext> runner_context,
                               FileServerConfig file_server_config,
                               std::optional<LanproxyConfig> lanproxy_config,
                               McpProxyConfig mcp_proxy_config)
    : rt_(&rt),
      file_server_(rt, timings_, start_timings_, std::move(file_server_config),
                   mcp_proxy_config.packages_dir),
      lanproxy_(rt, timings_, start_timings_,
                lanproxy_config ? std::move(*lanproxy_config) : LanproxyConfig::defaults(),
                mcp_proxy_config.packages_dir),
      runner_(rt, std::move(runner_context)),
      mcp_proxy_(rt, timings_, start_timings_, std::move(mcp_proxy_config)),
      status_order_{&file_server_, &lanproxy_, &runner_, &mcp_proxy_},
      stop_order_{&runner_, &file_server_, &lanproxy_, &mcp_proxy_} {}

awaitable<std::vector<ServiceInfo>> ServiceManager::status_all() {
    std::vector<ServiceInfo> out;
    for (Service* service : status_order_)
        out.push_back(co_await service->status());
    co_return out;
}

awaitable<base::Result<>> ServiceManager::stop_all() {
    MLOG_INFO(kServicesLog, "[Services] ========== 停止所有服务 ==========");
    for (std::size_t i = 0; i < stop_order_.size(); ++i) {
        const StopStepTexts texts = stop_order_[i]->stop_step();
        MLOG_INFO(kServicesLog, "[Services] {}/{} {}", i + 1, stop_order_.size(), texts.header);
        // A failure does not leave the loop, so later services still get their stop. The error
        // text is passed as an argument, so braces inside it are not parsed as format fields.
        if (auto r = co_await stop_order_[i]->stop(); r)
            MLOG_INFO(kServicesLog, "[Services]   - {}", texts.stopped);
        else
            MLOG_WARN(kServicesLog, "[Services]   - {}",
                      fmt::format(fmt::runtime(texts.failed), r.error().display()));
    }
    MLOG_INFO(kServicesLog, "[Services] ========== 所有服务停止完成 ==========");
    // Success here says nothing about the single stops; their errors reach only the log.
    co_return base::Result<>{};
}

}  // namespace mirel_agent_core
