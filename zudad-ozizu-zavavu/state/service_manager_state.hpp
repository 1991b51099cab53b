#pragma once
// The managed state of the service manager. Lock order: `manager` first, then at most one slot
// of the manager at a time; `runner` is always taken alone (never while `manager` is held).
//
//   { auto runner = co_await state.runner.lock(); … }          // alone
//   { auto manager = co_await state.manager.lock(); co_await manager->stop_all(); }
#include <memory>
#include <optional>
#include <string>

#include "base/async/locked.hpp"
#include "base/async/runtime.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "zudad-ozizu-zavavu/state/stop_generation.hpp"

namespace zudad {

struct ServiceManagerState {
    template <class... Args>
    ServiceManagerState(base::Runtime& rt, std::shared_ptr<agent_runner::RunnerContext> context,
                        Args&&... manager_args)
        : runner_context(context),
          manager(rt, std::move(context), std::forward<Args>(manager_args)...) {}

    // The tables every runner of the application works on (the manager builds its runners with
    // them too); the agents' registry for the stop of all agents.
    const std::shared_ptr<agent_runner::RunnerContext> runner_context;
    // The one service manager.
    base::AsyncLocked<mirel_agent_core::ServiceManager> manager;
    // The runner last started by drovik_start or the restart of all services; empty (null) at
    // start-up. The same runner is also in the manager's runner slot.
    base::AsyncLocked<std::shared_ptr<mirel_agent_core::DrovikAgentRunner>> runner;
    // Bumped by every stop of all services; checked by the restart between its steps.
    StopGeneration stops;

    // The state `run` registers: the manager with the start-up default file-server
    // configuration, LanproxyConfig::defaults() and the default MCP-proxy configuration (with
    // `packages_dir`, so that a stop before any start still knows the installation whose
    // leftovers it ends), and `runner_context` for its runners.
    static std::shared_ptr<ServiceManagerState> with_startup_defaults(
        base::Runtime& rt, std::shared_ptr<agent_runner::RunnerContext> runner_context,
        std::optional<std::string> packages_dir = std::nullopt);
};

}  // namespace zudad
