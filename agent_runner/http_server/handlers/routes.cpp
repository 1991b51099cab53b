/*
 * Pairs each URL pattern with a handler that already holds the shared state, and gathers the
 * result into one router for the caller.
 */
#include "agent_runner/http_server/api_doc.hpp"
#include "agent_runner/http_server/handlers/handlers.hpp"

namespace agent_runner::http_server {

namespace {

boost::asio::awaitable<Response> health_route(Request) {
    co_return health_check();
}

// Fn is a template argument, so the closure stores just the state. It passes that state on without
// moving it, because one closure serves many requests.
template <auto Fn>
Handler bind(StatePtr state) {
    return [state = std::move(state)](Request req) { return Fn(state, std::move(req)); };
}

}  // namespace

Router runner_router(StatePtr state) {
    Router computer;
    // JSON bodies are judged by their heads before they are read.
    computer.post("/computer/chat", bind<handle_computer_chat>(state), BodyRule::Json)
        .post("/computer/agent/stop", bind<handle_computer_stop>(state), BodyRule::Json)
        .post("/computer/agent/status", bind<handle_computer_status>(state), BodyRule::Json)
        .post("/computer/agent/session/cancel", bind<handle_computer_cancel>(state))
        .get("/computer/progress/{session_id}", bind<handle_computer_progress>(state));
    Router health;
    // Needs no state, so it is registered without bind.
    health.get("/health", health_route);
    Router docs;
    add_doc_routes(docs);
    computer.merge(std::move(health));
    computer.merge(std::move(docs));
    return computer;
}

}  // namespace agent_runner::http_server
