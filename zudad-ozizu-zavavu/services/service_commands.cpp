/*
 * Reports the states of the services and stops them all. Status lists come from the manager under
 * its lock and leave as JSON, either as a command's answer or as the event. A stop of everything
 * first advances the stop generation, which restart_all_services checks before each of its steps,
 * and then works from the held runner through the agents to the manager's services.
 */
#include "zudad-ozizu-zavavu/services/service_commands.hpp"

#include "base/log/log.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"

namespace zudad {
namespace asio = boost::asio;
using mirel_agent_core::kServicesLog;
using mirel_agent_core::ServiceInfo;
using mirel_agent_core::ServiceInfoDto;

namespace {
constexpr std::string_view kLockTimeoutText = "等待服务锁超时，未能停止服务";
}

nlohmann::ordered_json service_info_list_json(const std::vector<ServiceInfo>& list) {
    auto out = nlohmann::ordered_json::array();
    for (auto& info : list)
        out.push_back(ServiceInfoDto::from(info).to_json());
    return out;
}

base::Result<> emit_service_status_change(const AppContext& ctx,
                                          const std::vector<ServiceInfo>& list) {
    return ctx.emit(kServiceStatusChangeEvent, service_info_list_json(list));
}

asio::awaitable<void> report_service_states(const AppContext& ctx,
                                            mirel_agent_core::ServiceManager& manager) {
    auto list = co_await manager.status_all();
    (void)emit_service_status_change(ctx, list);
}

asio::awaitable<base::Result<nlohmann::ordered_json>> services_status_all(ServiceManagerState& state) {
    // Declared outside the block so that the manager lock is released before the JSON is built.
    std::vector<ServiceInfo> list;
    {
        auto manager = co_await state.manager.lock();
        list = co_await manager->status_all();
    }
    co_return service_info_list_json(list);
}

asio::awaitable<void> stop_held_runner(ServiceManagerState& state, bool log) {
    auto held = co_await state.runner.lock();
    // The slot is emptied before the wait, and `old` keeps the runner alive until its stop
    // returns; the runner lock is held until then.
    std::shared_ptr<mirel_agent_core::DrovikAgentRunner> old = std::move(*held);
    held->reset();
    if (old) {
        if (log) MLOG_INFO(kServicesLog, "[Services] 停止旧的 DrovikAgentRunner...");
        co_await old->stop();
    }
}

asio::awaitable<bool> stop_all_services(const AppContext& ctx, ServiceManagerState& state,
                                        std::chrono::milliseconds lock_limit) {
    // Must come first: a restart under way then sees the change at its next step instead of
    // starting another service.
    state.stops.bump();
    co_await stop_held_runner(state, false);
    co_await mirel_agent_core::stop_all_agents(state.runner_context->registry);
    auto manager = co_await state.manager.try_lock_for(lock_limit);
    // The runner and the agents have been stopped by now. The generation stays advanced, so a
    // restart that holds the lock still stops the manager's services at its next step.
    if (!manager) {
        MLOG_WARN(kServicesLog, "[Services] ⚠️ {}", kLockTimeoutText);
        co_return false;
    }
    (void)co_await (**manager).stop_all();
    co_await report_service_states(ctx, **manager);
    co_return true;
}

asio::awaitable<base::Result<nlohmann::ordered_json>> services_stop_all(const AppContext& ctx,
                                                                        ServiceManagerState& state) {
    const bool stopped = co_await stop_all_services(ctx, state, kStopLockLimit);
    if (!stopped)
        co_return base::fail(std::string(kLockTimeoutText));
    co_return nlohmann::ordered_json(true);
}

}  // namespace zudad
