#pragma once
// Start and stop of the runner's HTTP server with its background tasks (the HTTP service and the
// idle-agent cleanup supervisor).
//
//   auto handle = start_http_server(config, context, runtime, port);   // error: OS text
//   ...
//   co_await stop_http_server(*handle);   // cancels the token, joins (3 s per task), aborts the
//   rest
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_runner/http_server/server_state.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_set.hpp"
#include "base/result.hpp"

namespace agent_runner::http_server {

inline constexpr std::string_view kStartLog = "agent_runner::http_server::start";
inline constexpr std::chrono::milliseconds kTaskJoinLimit{3000};

struct HttpServerHandle {
    base::CancellationToken shutdown;
    std::shared_ptr<std::pair<base::AsyncMutex, base::TaskSet>> tasks;
    std::uint16_t port = 0;  // the bound port (the ephemeral one when 0 was asked for)
};

// Opens 127.0.0.1:`port`, spawns the cleanup supervisor and the HTTP service task, both over the
// tables of `context` (the one `runtime` was created with). The error is the operating system's
// text of a listener that could not be opened.
base::Result<HttpServerHandle> start_http_server(RunnerServerConfig config,
                                                 std::shared_ptr<RunnerContext> context,
                                                 std::shared_ptr<AgentRuntime> runtime,
                                                 std::uint16_t port);

// Cancels the shutdown token, then joins the tasks, each wait at most `join_limit`; aborts what
// is left after a wait ran out. Always completes.
boost::asio::awaitable<void> stop_http_server(
    const HttpServerHandle& handle, std::chrono::milliseconds join_limit = kTaskJoinLimit);

}  // namespace agent_runner::http_server
