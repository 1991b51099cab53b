/*
 * Builds the set of shared tables for a runner, either over a given registry or over a fresh one,
 * and keeps one such set for the whole process.
 */
#include "agent_runner/service/runner_context.hpp"

#include <utility>

namespace agent_runner {

std::shared_ptr<RunnerContext> RunnerContext::create() {
    return create(std::make_shared<AgentRegistry>());
}

std::shared_ptr<RunnerContext> RunnerContext::create(std::shared_ptr<AgentRegistry> registry) {
    auto context = std::make_shared<RunnerContext>();
    // The cache copies the registry pointer before the next line moves it; in the other order the
    // cache would get null.
    context->cache = std::make_shared<SessionCache>(registry);
    context->registry = std::move(registry);
    context->request_context = std::make_shared<RequestContextMap>();
    context->api_configs = std::make_shared<ApiConfigMap>();
    context->project_service_uuids = std::make_shared<ProjectServiceMap>();
    context->session_files = std::make_shared<agent_abstraction::session::SessionFileLookup>();
    return context;
}

const std::shared_ptr<RunnerContext>& process_runner_context() {
    // The pointer lives on the heap and is not deleted, so its reference keeps the tables alive
    // through static destruction.
    static auto* context = new std::shared_ptr<RunnerContext>(RunnerContext::create());
    return *context;
}

}  // namespace agent_runner
