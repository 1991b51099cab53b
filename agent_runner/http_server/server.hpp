#pragma once
// The runner's HTTP/1.1 server: one coroutine per connection on its own strand, keep-alive,
// server-sent events, and a graceful end on a cancellation token. Laid out by job: admission of a
// request head (admission.hpp, pure), the connection's request loop with its one deadline and one
// client watch (connection.cpp), answers and event streams (response_writer.cpp), and accepting
// and capping connections (server.cpp).
//
//   auto server = HttpServer::bind(runtime.executor(), std::move(router), {.port = 0});
//   if (!server) return fail("{}", server.error());     // e.g. "Address already in use (os error
//   98)" uint16_t port = server->port(); co_await server->serve(shutdown);                   //
//   returns once every connection has ended
//
// A connection from a process of another local user is answered 403 and closed before anything is
// read (peer_user.hpp). Framing that two parsers could read differently is refused and the
// connection closed: a `Transfer-Encoding` other than a final `chunked` (400, or 501 for codings
// we do not speak), both `Transfer-Encoding` and `Content-Length` (400), HTTP/1.1 without exactly
// one `Host` (400), an over-long chunk line or trailer (413). A request that has begun must
// arrive whole within `request_timeout` (408). Then, before a handler runs, in this order: a
// foreign or repeated `Origin` (403, see origin_guard.hpp), an unknown path (404, empty body),
// another method (405), a declared body over the body limit (413 "length limit exceeded"), for a
// JSON route a content type that is not JSON (415) and a declared length over 2 MiB (413 with the
// JSON text), and a body without declared length that runs over the route's limit (413, the
// route's text).
//
// At most `max_connections` are open at once; a new one then closes the connection that has
// waited longest for its next request, or is answered 503 when every open one is busy, so that a
// flood of idle sockets cannot starve the process of descriptors. Handlers are cancelled (Asio
// cancellation) when the client goes away meanwhile; nothing is answered then. A handler that
// throws gets 500 "Internal Server Error".
//
// On shutdown: no new connection is accepted, idle keep-alive connections close, requests being
// handled finish and are answered with "connection: close", event streams end with their last
// chunk.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_runner/http_server/peer_user.hpp"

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
    // Limit for receiving one request (head and body) once its first byte has arrived.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    // Limit for sending one answer or one event to the client.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    // Open connections at most; 0: a quarter of the descriptor limit, between 8 and 1024.
    std::size_t max_connections = 0;
    // Serve only processes of the user this process runs as.
    bool own_user_only = true;
    // Where the /proc tables are read when the kernel's socket lookup cannot tell a client's
    // owner (a read of every socket of the system, kept off the connection's thread); without
    // one, on the connection's thread.
    std::optional<boost::asio::thread_pool::executor_type> blocking = std::nullopt;
    // The owner lookups, cheap one first (tests replace them).
    using OwnerLookup =
        std::function<std::optional<uid_t>(const sockaddr_in& server, const sockaddr_in& client)>;
    OwnerLookup kernel_owner = kernel_client_uid;
    OwnerLookup table_owner = table_client_uid;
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
