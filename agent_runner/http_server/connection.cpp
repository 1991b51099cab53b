// The request loop of one connection: read a head, admit it, read its body, run its handler
// while the client is watched, answer. Beast lives here and in response_writer.cpp.
#include "agent_runner/http_server/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>

#include "agent_runner/http_server/admission.hpp"
#include "agent_runner/http_server/head_view.hpp"
#include "base/async/rehome.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace agent_runner::http_server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// What the wait for a connection's next request reads at once.
constexpr std::size_t kIdleRead = 4096;

using Parser = http::request_parser<http::string_body>;

void arm_timer(const ConnectionPtr& c, Connection::Clock::time_point due);

void on_timer(const ConnectionPtr& c, std::uint64_t generation, error_code ec) {
    if (ec || generation != c->timer_generation)
        return;  // moved or cancelled
    c->timer_due = Connection::Clock::time_point::max();
    if (c->deadline == Connection::Clock::time_point::max())
        return;
    if (Connection::Clock::now() < c->deadline) {
        arm_timer(c, c->deadline);
        return;
    }
    c->timed_out = true;
    error_code ignored;
    c->socket.cancel(ignored);
}

void arm_timer(const ConnectionPtr& c, Connection::Clock::time_point due) {
    c->timer_due = due;
    const std::uint64_t generation = ++c->timer_generation;
    c->timer.expires_at(due);
    c->timer.async_wait([c, generation](error_code ec) { on_timer(c, generation, ec); });
}

bool is_http_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// A request head already in the buffer (pipelined, or just read by the idle wait) is parsed
// without a read through Beast. nullopt while the head is incomplete; the parser keeps no partial
// head (Beast consumes a head only once it is whole), so a read of the rest continues where this
// stopped.
std::optional<error_code> parse_ready_header(beast::flat_buffer& buffer, Parser& parser) {
    while (buffer.size() > 0 && !parser.is_header_done()) {
        error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more)
            return std::nullopt;
        if (ec)
            return ec;
        if (used == 0)
            return std::nullopt;
    }
    if (parser.is_header_done())
        return error_code{};
    return std::nullopt;
}

asio::awaitable<Response> call_handler(const Handler& handler, Request req) {
    std::string what;
    try {
        co_return co_await handler(std::move(req));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw;  // the client went away; nobody reads the answer
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    MLOG_ERROR(kServerLog, "[HTTP] handler failed: {}", what);
    co_return Response::text(500, "Internal Server Error");
}

// A refusal after which the connection closes. Built by a call, not braced in the co_await:
// g++ 12 may destroy a braced temporary of a co_await expression twice.
Refusal closing(unsigned status, std::string text) {
    return Refusal{status, std::move(text), true};
}

// The answer lives in this frame while it is written.
asio::awaitable<bool> send_refusal(const ConnectionPtr& c, const Refusal& refusal, unsigned version,
                                   bool keep_alive, std::chrono::milliseconds limit) {
    const Response answer = Response::text(refusal.status, refusal.text);
    co_return co_await send_response(c, answer, version, keep_alive, limit);
}

Request make_request(const Parser::value_type& head, const base::CancellationToken& shutdown) {
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos)
        req.query = req.target.substr(q + 1);
    for (const auto& field : head)
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    req.shutdown = shutdown;
    return req;
}

}  // namespace

void set_deadline(const ConnectionPtr& c, std::chrono::milliseconds limit) {
    const auto due = Connection::Clock::now() + limit;
    c->deadline = due;
    c->timed_out = false;
    if (c->timer_due > due)
        arm_timer(c, due);
}

void clear_deadline(const ConnectionPtr& c) {
    c->deadline = Connection::Clock::time_point::max();
}

void stop_timer(const ConnectionPtr& c) {
    clear_deadline(c);
    c->timer.cancel();
}

// Takes what the client sends ahead (kept for the next request) and cancels the connection's task
// when the client closes or breaks the connection.
void start_watch(const ConnectionPtr& c) {
    if (c->watching)
        return;
    c->watching = true;
    const std::uint64_t generation = ++c->watch_generation;
    c->socket.async_wait(tcp::socket::wait_read, [c, generation](error_code ec) {
        if (generation != c->watch_generation)
            return;  // stopped meanwhile: a newer watch may be running
        c->watching = false;
        if (ec || !c->handling || c->buffer.size() >= kPipelinedLimit)
            return;  // past the limit the client's leaving is noticed only after the answer
        const auto space = c->buffer.prepare(4096);
        const ssize_t n =
            ::recv(c->socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0)
            c->buffer.commit(static_cast<std::size_t>(n));
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            start_watch(c);
            return;
        }
        c->client_gone = true;
        c->cancel.emit(asio::cancellation_type::terminal);
    });
}

void stop_watch(const ConnectionPtr& c) {
    if (!c->watching)
        return;
    // The cancelled wait completes later, possibly after the next request's watch started.
    c->watching = false;
    ++c->watch_generation;
    error_code ignored;
    c->socket.cancel(ignored);
}

void end_wait_on_evict(const ConnectionPtr& c, const base::CancellationToken& evict) {
    c->on_evict = evict.on_cancel([weak = std::weak_ptr<Connection>(c)] {
        if (ConnectionPtr conn = weak.lock()) {
            asio::post(conn->socket.get_executor(), [conn] {
                error_code ignored;
                if (conn->waiting)
                    conn->socket.cancel(ignored);
            });
        }
    });
}

namespace {

// The next request's head, read into `parser`: its read error (none for a head to serve), or
// nullopt when the connection ends without an answer (the client left or an eviction came while
// it waited).
asio::awaitable<std::optional<error_code>> read_head(const ConnectionPtr& c, Parser& parser,
                                                     const ServerOptions& options,
                                                     const base::CancellationToken& evict) {
    beast::flat_buffer& buffer = c->buffer;
    c->waiting = true;
    std::optional<error_code> got = parse_ready_header(buffer, parser);
    if (!got && buffer.size() == 0) {
        if (evict.is_cancelled())
            co_return std::nullopt;
        // The idle wait is a read: a readiness wait would re-register the socket with epoll on
        // every request, and a read needs no second call once data is there.
        set_deadline(c, options.idle_timeout);
        auto [ec, n] = co_await c->socket.async_read_some(buffer.prepare(kIdleRead), kTuple);
        buffer.commit(n);
        if (ec || evict.is_cancelled())
            co_return std::nullopt;
        got = parse_ready_header(buffer, parser);
    }
    // From its first byte on, the request has a time limit as a whole.
    set_deadline(c, options.request_timeout);
    if (!got) {
        if (evict.is_cancelled())
            co_return std::nullopt;
        auto [ec, n] = co_await http::async_read_header(c->socket, buffer, parser, kTuple);
        (void)n;
        got = ec;
    }
    c->waiting = false;
    if (evict.is_cancelled())
        co_return std::nullopt;
    co_return got;
}

// A request whose head was admitted, or the answer that refuses it.
struct Admitted {
    const Handler* handler = nullptr;
    Request request;
    BodyAdmission body;
    std::optional<Response> refusal;
    bool close = false;  // the refusal closes the connection
};

Admitted admit(const Parser::value_type& head, boost::optional<std::uint64_t> content_length,
               const ServingContext& context) {
    Admitted out;
    const RequestHead facts = head_view(head, content_length);
    const std::string_view path = facts.target.substr(0, facts.target.find('?'));
    MLOG_DEBUG(kServerLog, "[HTTP] {} {}", base::log::escape_control(facts.method),
               base::log::escape_control(facts.target));
    if (std::optional<Refusal> refused = refuse_head(facts, Peer{context.port})) {
        if (refused->close) {
            MLOG_WARN(kServerLog, "[HTTP] refused {} {}: {}",
                      base::log::escape_control(facts.method), base::log::escape_control(path),
                      refused->text);
        } else {
            MLOG_WARN(kServerLog, "[HTTP] refused request from origin {}: {} {}",
                      base::log::escape_control(facts.origin.value_or("")),
                      base::log::escape_control(facts.method), base::log::escape_control(path));
        }
        out.close = refused->close;
        out.refusal = Response::text(refused->status, std::move(refused->text));
        return out;
    }
    out.request = make_request(head, context.shutdown);
    auto resolved = context.router.resolve(out.request.method, out.request.path);
    if (auto* r = std::get_if<Response>(&resolved)) {
        out.refusal = std::move(*r);
        return out;
    }
    auto& match = std::get<Router::Match>(resolved);
    out.handler = match.handler;
    out.request.path_params = std::move(match.params);
    out.body = admit_body(facts, match.body, context.options.body_limit);
    if (out.body.refusal)
        out.refusal = Response::text(out.body.refusal->status, out.body.refusal->text);
    return out;
}

// The body of an admitted request, within its limit and the request's deadline; false (after
// answering when there is anything to answer) when the connection must close.
asio::awaitable<bool> read_body(const ConnectionPtr& c, Parser& parser, const Admitted& admitted,
                                const ServerOptions& options) {
    const auto& head = parser.get();
    const unsigned version = head.version();
    if (parser.is_done())
        co_return true;
    if (beast::iequals(head[http::field::expect], "100-continue")) {
        // The write must not move the request's own deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            c->deadline - Connection::Clock::now());
        const std::string go_on =
            fmt::format("HTTP/1.{} 100 Continue\r\n\r\n", version >= 11 ? 1 : 0);
        if (!co_await send_bytes(c, go_on, options.write_timeout))
            co_return false;
        set_deadline(c, std::max(left, std::chrono::milliseconds(0)));
    }
    parser.body_limit(admitted.body.limit);
    auto [ec, n] = co_await http::async_read(c->socket, c->buffer, parser, kTuple);
    (void)n;
    clear_deadline(c);
    if (!ec)
        co_return true;
    if (ec == asio::error::operation_aborted) {
        MLOG_WARN(kServerLog, "[HTTP] {} {}: the body did not arrive in time",
                  base::log::escape_control(admitted.request.method),
                  base::log::escape_control(admitted.request.path));
        co_await send_refusal(c, closing(408, "Request Timeout"), version, false,
                              options.write_timeout);
    } else if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
        co_await send_refusal(c, closing(413, admitted.body.over_limit_text), version, false,
                              options.write_timeout);
    } else if (is_http_error(ec) && ec != http::error::partial_message) {
        co_await send_refusal(c, closing(400, "Failed to buffer the request body: " + ec.message()),
                              version, false, options.write_timeout);
    }
    co_return false;
}

// Runs the handler while the client is watched; nullopt when the client left meanwhile. The
// watch starts once the handler has had a turn: most handlers finish without waiting, and then
// no watch is needed. It is left on for an event stream.
asio::awaitable<std::optional<Response>> run_handler(const ConnectionPtr& c, const Handler& handler,
                                                     Request request) {
    c->handling = true;
    asio::post(c->socket.get_executor(), [c] {
        if (c->handling)
            start_watch(c);
    });
    std::optional<Response> answer;
    try {
        answer.emplace(co_await call_handler(handler, std::move(request)));
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted)
            throw;
    }
    if (c->client_gone || !answer) {
        MLOG_DEBUG(kServerLog, "[HTTP] client went away before the answer");
        answer.reset();
    }
    if (!answer || !answer->sse) {
        c->handling = false;
        stop_watch(c);
    }
    co_return answer;
}

bool on_loop(const ConnectionPtr& c, const base::LoopLease& loop) {
    return &asio::query(c->socket.get_executor(), asio::execution::context) ==
           &asio::query(loop.executor(), asio::execution::context);
}

void report_failure(std::exception_ptr error) {
    if (!error)
        return;
    if (const std::optional<std::string> what = base::exception_what(error))
        MLOG_ERROR(kServerLog, "[HTTP] connection failed: {}", *what);
    else
        MLOG_ERROR(kServerLog, "[HTTP] connection failed");
}

enum class Served {
    Ended,  // the connection is to be closed
    Moved,  // a task of another loop serves it now
};

asio::awaitable<Served> serve_requests(const ConnectionPtr& c, const ServingContextPtr& context);

// The connection on the loop its stream was moved to: the stream, then its next requests.
asio::awaitable<void> serve_moved(ConnectionPtr c, Response answer, unsigned version,
                                  bool keep_alive, ServingContextPtr context) {
    struct StopTimer {
        const ConnectionPtr& c;
        ~StopTimer() { stop_timer(c); }
    } stop{c};
    c->handling = true;
    start_watch(c);
    const bool more = co_await stream_events(c, std::move(answer), version, keep_alive,
                                             context->shutdown, context->options.write_timeout);
    c->handling = false;
    stop_watch(c);
    Served served = Served::Ended;
    if (more)
        served = co_await serve_requests(c, context);
    if (served == Served::Moved)
        co_return;
    // A client that left cancelled the task; the close must not be aborted too.
    co_await asio::this_coro::reset_cancellation_state();
    co_await close_connection(c);
}

// Hands the connection to the loop that produces `answer`'s events (an agent's), so that its
// events are written where they are made instead of crossing threads one batch at a time: a task
// there serves it from then on, the stream first. Its socket here is released, also when the
// move fails (false); the caller then only closes it.
bool move_to_stream_loop(const ConnectionPtr& c, Response answer, unsigned version,
                         bool keep_alive, const ServingContextPtr& context) {
    c->handling = false;
    stop_watch(c);
    stop_timer(c);
    const auto strand = asio::make_strand(answer.sse->loop.executor());
    error_code ec;
    tcp::socket socket = base::rehome(c->socket, strand, ec);
    if (ec) {
        MLOG_WARN(kServerLog, "[HTTP] event stream could not move to its loop: {}", ec.message());
        return false;
    }
    auto moved = std::make_shared<Connection>(std::move(socket));
    moved->buffer = std::move(c->buffer);  // what the client sent ahead
    end_wait_on_evict(moved, context->evict);
    spawn_serving(moved, serve_moved(moved, std::move(answer), version, keep_alive, context));
    return true;
}

// The request loop of serve(): Ended when the connection is to be closed, Moved when a stream
// took it to another loop.
asio::awaitable<Served> serve_requests(const ConnectionPtr& c, const ServingContextPtr& context) {
    const ServerOptions& options = context->options;
    const base::CancellationToken& shutdown = context->shutdown;
    const base::CancellationToken& evict = context->evict;
    Served served = Served::Ended;
    while (!c->client_gone) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        // A declared length over the limit is answered by admission; the limit then guards
        // bodies of undeclared length while they are read.
        parser.body_limit(boost::none);

        context->waiting_changed(true);
        const std::optional<error_code> got = co_await read_head(c, parser, options, evict);
        if (!got)
            break;
        // A read cut off by the time limit comes back as operation_aborted.
        if (*got == asio::error::operation_aborted) {
            clear_deadline(c);
            co_await send_refusal(c, closing(408, "Request Timeout"), 11, false,
                                  options.write_timeout);
            break;
        }
        context->waiting_changed(false);
        if (const error_code ec = *got) {
            clear_deadline(c);
            if (ec == http::error::header_limit) {
                co_await send_refusal(c, closing(431, "Request Header Fields Too Large"), 11, false,
                                      options.write_timeout);
            } else if (is_http_error(ec) && ec != http::error::end_of_stream &&
                       ec != http::error::partial_message) {
                co_await send_refusal(c, closing(400, "Bad Request"), 11, false,
                                      options.write_timeout);
            }
            break;
        }

        const unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive();
        Admitted admitted = admit(parser.get(), parser.content_length(), *context);
        if (admitted.refusal) {
            // An unread body leaves the connection unusable.
            clear_deadline(c);
            const bool reusable =
                !admitted.close && keep_alive && parser.is_done() && !shutdown.is_cancelled();
            if (!co_await send_response(c, *admitted.refusal, admitted.close ? 11 : version,
                                        reusable, options.write_timeout) ||
                !reusable) {
                break;
            }
            continue;
        }
        if (!co_await read_body(c, parser, admitted, options))
            break;
        clear_deadline(c);
        admitted.request.body = std::move(parser.get().body());

        std::optional<Response> answer =
            co_await run_handler(c, *admitted.handler, std::move(admitted.request));
        if (!answer)
            break;
        if (answer->sse && answer->sse->loop && !on_loop(c, answer->sse->loop)) {
            if (move_to_stream_loop(c, std::move(*answer), version, keep_alive, context))
                served = Served::Moved;
            break;
        }
        if (answer->sse) {
            const bool more = co_await stream_events(c, std::move(*answer), version, keep_alive,
                                                     shutdown, options.write_timeout);
            c->handling = false;
            stop_watch(c);
            if (!more)
                break;
            continue;
        }
        keep_alive = keep_alive && !shutdown.is_cancelled();
        if (!co_await send_response(c, *answer, version, keep_alive, options.write_timeout) ||
            !keep_alive) {
            break;
        }
    }
    c->waiting = false;
    co_return served;
}

}  // namespace

void spawn_serving(const ConnectionPtr& c, asio::awaitable<void> task) {
    // The handler keeps the connection, whose signal the task's cancellation is bound to.
    asio::co_spawn(c->socket.get_executor(), std::move(task),
                   asio::bind_cancellation_slot(c->cancel.slot(), [c](std::exception_ptr error) {
                       report_failure(error);
                   }));
}

asio::awaitable<void> serve(ConnectionPtr c, ServingContextPtr context) {
    const Served served = co_await serve_requests(c, context);
    if (served == Served::Moved)
        co_return;
    co_await asio::this_coro::reset_cancellation_state();  // as in serve_moved
    co_await close_connection(c);
}

}  // namespace agent_runner::http_server::detail
