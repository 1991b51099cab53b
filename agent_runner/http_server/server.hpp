#pragma once
// The runner's HTTP/1.1 server: one coroutine per connection on its own strand, keep-alive,
// server-sent events, and a graceful end on a cancellation token.
//
//   auto server = HttpServer::bind(runtime.executor(), std::move(router), {.port = 0});
//   if (!server) return fail("{}", server.error());     // e.g. "Address already in use (os error
//   98)" uint16_t port = server->port(); co_await server->serve(shutdown);                   //
//   returns once every connection has ended
//
// Before a handler runs the server refuses, in this order: a foreign `Origin` (403, see
// origin_guard.hpp), an unknown path (404, empty body), another method (405), a declared body over
// the body limit (413 "length limit exceeded"), a body without declared length that runs over it
// (413 likewise). Handlers are cancelled (Asio cancellation) when the client goes away meanwhile;
// nothing is answered then. A handler that throws gets 500 "Internal Server Error".
//
// On shutdown: no new connection is accepted, idle keep-alive connections close, requests being
// handled finish and are answered with "connection: close", event streams end with their last
// chunk.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_runner/http_server/router.hpp"
#include "base/async/cancellation.hpp"
#include "base/result.hpp"

namespace agent_runner::http_server {

inline constexpr std::size_t kRequestBodyLimit = 52'428'800;

struct ServerOptions {
    std::uint16_t port = 0;  // 0: an ephemeral port, see HttpServer::port()
    std::size_t body_limit = kRequestBodyLimit;
    // A keep-alive connection that sends no new request for this long is closed.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    // Limit for receiving one request once it has begun.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
    // Limit for sending one answer or one event to the client.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
};

class HttpServer {
  public:
    // Opens the listener on 127.0.0.1 with address reuse. The error text is the operating
    // system's, as in "Address already in use (os error 98)".
    static base::Result<HttpServer> bind(boost::asio::any_io_executor ex, Router router,
                                         ServerOptions options = {});

    // The bound port (the ephemeral one when 0 was asked for).
    std::uint16_t port() const noexcept;

    // Accepts and serves until `shutdown` is cancelled, then waits for the open connections to
    // end. Fails only when the listener itself breaks. Call once.
    boost::asio::awaitable<base::Result<>> serve(base::CancellationToken shutdown) const;

    struct Impl;  // server.cpp

  private:
    explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace agent_runner::http_server
