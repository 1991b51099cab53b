/*
 * Carries out the status and stop-all commands on the shared ServiceManagerState. Both lock what
 * they need, wait for the work and answer in JSON, and the list has the same shape in the status
 * answer and in the event because both use service_info_list_json. The stop goes from the runner
 * to the agents to the managed services, and releases the runner's lock before taking the
 * manager's.
 */
#include "zudad-ozizu-zavavu/state/service_commands.hpp"

#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"

namespace zudad {
namespace asio = boost::asio;
using mirel_agent_core::ServiceInfo;
using mirel_agent_core::ServiceInfoDto;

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

asio::awaitable<base::Result<nlohmann::ordered_json>> services_status_all(ServiceManagerState& state) {
    std::vector<ServiceInfo> list;
    {
        // The lock covers just the query; the JSON is built from the local list after the block
        // has released it.
        auto manager = co_await state.manager.lock();
        list = co_await manager->status_all();
    }
    co_return service_info_list_json(list);
}

asio::awaitable<base::Result<nlohmann::ordered_json>> services_stop_all(const AppContext& ctx,
                                                                ServiceManagerState& state) {
    std::shared_ptr<mirel_agent_core::DrovikAgentRunner> runner;
    {
        auto held = co_await state.runner.lock();
        // The slot is emptied before the wait for the stop, and its lock is held until that stop
        // ends, so whoever locks it next finds null and no runner still stopping.
        runner = std::move(*held);
        held->reset();
        if (runner)
            co_await runner->stop();
    }
    // Drops this function's own reference before the agents are stopped.
    runner.reset();
    // A restart keeps the agents for the next runner; a stop (sign-out, "停止全部") must not leave
    // agent processes behind with nothing to reach them.
    co_await mirel_agent_core::stop_all_agents(state.runner_context->registry);
    {
        // The stop, the status query and the event share one lock, so another user of the manager
        // cannot change the states in between. The results of the stop and the event are ignored,
        // and the answer is true either way.
        auto manager = co_await state.manager.lock();
        (void)co_await manager->stop_all();
        auto list = co_await manager->status_all();
        (void)emit_service_status_change(ctx, list);
    }
    co_return nlohmann::ordered_json(true);
}

}  // namespace zudad
