#pragma once
// One client connection of the HTTP server (internal to http_server/): its socket, buffer, and
// the two mechanisms every part of its work shares. Everything here runs on the connection's own
// executor (a strand); nothing of one connection is touched from another.
//
// - Bounding a wait: one timer and one deadline (set_deadline / clear_deadline). A wait that
//   outlives its deadline has the socket's operations cancelled and sees operation_aborted, with
//   `timed_out` set. The timer moves only when it would fire too late, and one that fires early
//   re-arms itself, so back-to-back requests leave it alone.
// - Noticing the client leaving: one readiness watch on the socket (start_watch / stop_watch),
//   kept while a handler runs or a stream is written. It keeps what the client sends ahead and,
//   when the client closes or breaks the connection, cancels the connection's task through the
//   cancellation slot it was spawned with.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "agent_runner/http_server/http_types.hpp"
#include "agent_runner/http_server/router.hpp"
#include "agent_runner/http_server/server.hpp"
#include "base/async/cancellation.hpp"

namespace agent_runner::http_server::detail {

inline constexpr std::string_view kServerLog = "agent_runner::http_server";
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bytes a client may send ahead (pipelining) while its previous request is being handled; past
// this the server stops reading and can no longer notice the client leaving until it answers.
inline constexpr std::size_t kPipelinedLimit = 64 * 1024;
// Unparsed bytes kept per connection. Body bytes go straight into the body, so what stays here is
// a request head, pipelined bytes, or a chunk line or trailer that has not ended yet: the parser
// sets no limit on chunk extensions and trailers, this does.
inline constexpr std::size_t kBufferLimit = 2 * kHeaderLimit + 4096;

// Connections whose state is held anywhere in the process: open ones, and closed or moved ones
// whose last handlers are still pending. A connection must not outlive the task that serves it.
inline std::atomic<std::size_t> live_connections{0};

struct Connection {
    using Clock = std::chrono::steady_clock;

    explicit Connection(boost::asio::ip::tcp::socket s)
        : socket(std::move(s)), buffer(kBufferLimit), timer(socket.get_executor()) {
        ++live_connections;
    }
    ~Connection() { --live_connections; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;                 // bound to the connection's task
    Clock::time_point deadline = Clock::time_point::max();   // of the wait in progress
    Clock::time_point timer_due = Clock::time_point::max();  // of the timer's pending wait
    std::uint64_t timer_generation = 0;
    std::uint64_t watch_generation = 0;  // a stopped watch's late completion is ignored
    bool timed_out = false;  // the deadline passed and the socket's operations were cancelled
    bool waiting = false;    // between requests or reading a head: an eviction ends the wait
    bool handling = false;   // a handler runs or a stream is written: the client is watched
    bool watching = false;   // the watch's wait is pending
    bool client_gone = false;
    base::CancelRegistration on_evict;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The wait about to start ends by `limit` from now.
void set_deadline(const ConnectionPtr& c, std::chrono::milliseconds limit);
void clear_deadline(const ConnectionPtr& c);
// Stops the timer for good (its pending wait holds the connection).
void stop_timer(const ConnectionPtr& c);

void start_watch(const ConnectionPtr& c);
void stop_watch(const ConnectionPtr& c);
// A shutdown, or a newer connection when the server is full, ends the wait for a request.
void end_wait_on_evict(const ConnectionPtr& c, const base::CancellationToken& evict);

// Writes `bytes` whole; false when the write failed or outlived `limit`.
boost::asio::awaitable<bool> send_bytes(const ConnectionPtr& c, std::string_view bytes,
                                        std::chrono::milliseconds limit);
// Writes `r` whole; false when the write failed or outlived `limit`.
boost::asio::awaitable<bool> send_response(const ConnectionPtr& c, const Response& r,
                                           unsigned version, bool keep_alive,
                                           std::chrono::milliseconds limit);
// Writes an event-stream answer until its source ends. True when the connection may serve
// another request.
boost::asio::awaitable<bool> stream_events(const ConnectionPtr& c, Response r, unsigned version,
                                           bool keep_alive, const base::CancellationToken& shutdown,
                                           std::chrono::milliseconds write_limit);
// Shuts the sending side, drops what the client still sends (briefly), closes.
boost::asio::awaitable<void> close_connection(const ConnectionPtr& c);

// What serving a connection needs of its server, shared by the tasks that serve it in turn (a
// connection moved to another loop is served there by a task of that loop). `held` keeps what
// the server holds for an open connection (among it the router and the options), until the last
// of those tasks has ended.
struct ServingContext {
    const Router& router;
    const ServerOptions& options;
    std::uint16_t port = 0;
    base::CancellationToken shutdown;
    // Ends the wait for a request: shutdown, or room for a newer connection.
    base::CancellationToken evict;
    // true whenever the connection starts to wait for its next request, false when one has begun.
    std::function<void(bool)> waiting_changed;
    std::shared_ptr<void> held;
};
using ServingContextPtr = std::shared_ptr<const ServingContext>;

// Runs `task`, which serves `c`, on the connection's executor: the client leaving cancels it
// (start_watch), and a failure of it is logged.
void spawn_serving(const ConnectionPtr& c, boost::asio::awaitable<void> task);

// Serves requests until the client leaves, an answer closes the connection, `evict` fires
// between requests or the shutdown ends a request, then closes the connection. A stream whose
// events are made on another loop moves the connection there (Response::sse's loop): a task of
// that loop takes it over with `context`, and this one returns at once.
boost::asio::awaitable<void> serve(ConnectionPtr c, ServingContextPtr context);

}  // namespace agent_runner::http_server::detail
