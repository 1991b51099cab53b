#pragma once
// The tables one runner shares between its parts: the agent registry, the session cache over it,
// the request context, the provider filings, the slot policy and the session-file lookup. They are
// built once where a runner is composed (the runner program's main, the desktop application's
// service state, a test) and handed down explicitly: the HTTP handlers, the runtime worker, the
// prompt tasks, the notifiers and the cleanup task reach them only through the context they were
// given, so two runners with two contexts in one process never see each other's agents or sessions.
//
//   auto context = RunnerContext::create();                 // fresh, empty tables
//   auto [runtime, rx] = AgentRuntime::create(rt, context);
//   start_http_server(config, context, runtime, port);
#include <atomic>
#include <memory>

#include "agent_abstraction/session/session_file_watcher.hpp"
#include "agent_runner/service/agent_registry.hpp"
#include "agent_runner/service/provider_configs.hpp"
#include "agent_runner/service/request_context.hpp"
#include "agent_runner/service/session_cache.hpp"

namespace agent_runner {

struct RunnerContext {
    std::shared_ptr<AgentRegistry> registry;
    // Over `registry`.
    std::shared_ptr<SessionCache> cache;
    // Project id -> id of the latest request that reached its agent.
    std::shared_ptr<RequestContextMap> request_context;
    std::shared_ptr<ApiConfigMap> api_configs;
    std::shared_ptr<ProjectServiceMap> project_service_uuids;
    // The slot policy: set by every start of the HTTP server (whose chats take no concurrency
    // slot); read by the worker heartbeat to choose its line.
    std::atomic<bool> unlimited_slots{false};
    // The scan cache of the agent's session files with its watcher (started by the first lookup).
    std::shared_ptr<agent_abstraction::session::SessionFileLookup> session_files;

    // Empty tables over a new registry on the system clock.
    static std::shared_ptr<RunnerContext> create();
    // Empty tables over `registry` (tests give it their own clock).
    static std::shared_ptr<RunnerContext> create(std::shared_ptr<AgentRegistry> registry);
};

// The process's own tables (AGENT_REGISTRY, SESSION_CACHE, SESSION_REQUEST_CONTEXT,
// SESSION_FILE_CACHE), created on first use and never destroyed: agent records hold lifecycle
// guards that must not run at static destruction. Only composition roots of the real programs
// call it; every runner the desktop application starts shares it, so a restarted runner finds the
// agents of the previous one.
const std::shared_ptr<RunnerContext>& process_runner_context();

}  // namespace agent_runner
