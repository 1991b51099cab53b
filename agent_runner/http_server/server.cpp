// All Beast and most coroutine machinery of the HTTP layer lives in this one translation unit.
#include "agent_runner/http_server/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "agent_runner/http_server/origin_guard.hpp"
#include "agent_runner/http_server/peer_user.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

namespace agent_runner::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "agent_runner::http_server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bytes a client may send ahead (pipelining) while its previous request is being handled; past
// this the server stops reading and can no longer notice the client leaving until it answers.
constexpr std::size_t kPipelinedLimit = 64 * 1024;
// Unparsed bytes kept per connection. Body bytes go straight into the body, so what stays here is
// a request head, pipelined bytes, or a chunk line or trailer that has not ended yet: the parser
// sets no limit on chunk extensions and trailers, this does.
constexpr std::size_t kBufferLimit = 2 * kHeaderLimit + 4096;
// What the wait for a connection's next request reads at once.
constexpr std::size_t kIdleRead = 4096;
// Bounds of the drain before a close (close_connection).
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::string_view kOtherUserText = "Forbidden: connection from another user refused";

using Parser = http::request_parser<http::string_body>;

std::string os_error_text(const error_code& ec) {
    if (ec.category() == asio::error::get_system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

bool is_http_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

bool is_transient_accept_error(int err) {
    switch (err) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

std::size_t default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 8, 1024);
}

// One open connection as the admission sees it.
struct ConnectionSlot {
    base::CancellationToken evict;
    std::uint64_t waiting_since = 0;  // 0 while a request is being read in or handled
    bool evicted = false;
};

}  // namespace

struct HttpServer::Impl {
    Impl(asio::any_io_executor ex, Router r, ServerOptions o)
        : executor(std::move(ex)), acceptor(executor), router(std::move(r)), options(o) {
        if (options.max_connections == 0)
            options.max_connections = default_max_connections();
    }

    // A slot for a new connection, or nullptr when every open one is busy. At the cap the
    // connection that has waited longest for its next request makes room.
    std::shared_ptr<ConnectionSlot> admit(const base::CancellationToken& shutdown) {
        std::lock_guard lock(mu);
        if (active >= options.max_connections) {
            ConnectionSlot* oldest = nullptr;
            for (const auto& c : open) {
                if (!c->evicted && c->waiting_since != 0 &&
                    (!oldest || c->waiting_since < oldest->waiting_since))
                    oldest = c.get();
            }
            if (!oldest)
                return nullptr;
            oldest->evicted = true;
            oldest->evict.cancel();
            --active;
        }
        auto slot = std::make_shared<ConnectionSlot>();
        slot->evict = shutdown.child_token();
        slot->waiting_since = ++clock;
        open.push_back(slot);
        ++active;
        return slot;
    }

    void set_waiting(ConnectionSlot& slot, bool waiting) {
        std::lock_guard lock(mu);
        slot.waiting_since = waiting ? ++clock : 0;
    }

    void release(const std::shared_ptr<ConnectionSlot>& slot) {
        std::lock_guard lock(mu);
        if (!slot->evicted)
            --active;
        open.remove(slot);
    }

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    Router router;
    ServerOptions options;
    std::uint16_t port = 0;

    std::mutex mu;
    std::list<std::shared_ptr<ConnectionSlot>> open;
    std::size_t active = 0;  // open and not evicted
    std::uint64_t clock = 0;
};

namespace {

using Impl = HttpServer::Impl;

// Accepts with accept4 so that the socket is close-on-exec from the start: agent children are
// spawned from other threads at any time and must not inherit client connections.
asio::awaitable<std::pair<error_code, tcp::socket>> accept_one(Impl& impl) {
    for (;;) {
        const int fd = ::accept4(impl.acceptor.native_handle(), nullptr, nullptr,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            tcp::socket socket(asio::make_strand(impl.executor));
            error_code ec;
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                co_return std::pair{ec, tcp::socket(impl.executor)};
            }
            // Events are small writes that must leave at once.
            socket.set_option(tcp::no_delay(true), ec);
            co_return std::pair{error_code{}, std::move(socket)};
        }
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            auto [ec] = co_await impl.acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
            if (ec)
                co_return std::pair{ec, tcp::socket(impl.executor)};
            continue;
        }
        co_return std::pair{error_code(err, asio::error::get_system_category()),
                            tcp::socket(impl.executor)};
    }
}

template <class Message>
asio::awaitable<error_code> write_message(tcp::socket& socket, Message& message) {
    auto [ec, n] = co_await http::async_write(socket, message, kTuple);
    (void)n;
    co_return ec;
}

template <class Buffers>
asio::awaitable<error_code> write_buffers(tcp::socket& socket, Buffers buffers) {
    auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
    (void)n;
    co_return ec;
}

asio::awaitable<error_code> write_event_head(tcp::socket& socket,
                                             http::response_serializer<http::empty_body>& sr) {
    auto [ec, n] = co_await http::async_write_header(socket, sr, kTuple);
    (void)n;
    co_return ec;
}

// False when the write failed or did not finish within the limit.
template <class Op>
asio::awaitable<bool> timed_write(Op op, std::chrono::milliseconds limit) {
    std::optional<error_code> ec = co_await base::with_timeout(std::move(op), limit);
    co_return ec && !*ec;
}

// The answer is serialised whole and handed to the socket at once; only what the socket does not
// take right away is written by a timed wait (a timer and a child coroutine per answer were most
// of the cost of a small request).
asio::awaitable<bool> send_response(tcp::socket& socket, const Response& r, unsigned version,
                                    bool keep_alive, std::chrono::milliseconds limit) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(r.status);
    for (const Header& h : r.headers)
        res.insert(h.name, h.value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::response_serializer<http::string_body> serializer(res);
    std::string bytes;
    error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            for (const auto b : beast::buffers_range_ref(buffers))
                bytes.append(static_cast<const char*>(b.data()), b.size());
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    if (ec)
        co_return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket.native_handle(), bytes.data() + sent, bytes.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            co_return false;
        break;
    }
    if (sent == bytes.size())
        co_return true;
    co_return co_await timed_write(
        write_buffers(socket, asio::buffer(bytes.data() + sent, bytes.size() - sent)), limit);
}

// One connection. Its waits share one timer and one deadline, eviction cancels the socket's
// operations, and a client leaving while a handler runs is noticed by a plain readiness callback
// that cancels the connection's task: a request costs no timer, child coroutine or cancellation
// token of its own (with those, a small request cost several times its handling). Touched only
// on the connection's strand.
struct Connection {
    using Clock = std::chrono::steady_clock;

    explicit Connection(tcp::socket s)
        : socket(std::move(s)), buffer(kBufferLimit), timer(socket.get_executor()) {}

    tcp::socket socket;
    beast::flat_buffer buffer;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;  // bound to the connection's task
    Clock::time_point deadline = Clock::time_point::max();  // of the wait in progress
    Clock::time_point timer_due = Clock::time_point::max();  // of the timer's pending wait
    std::uint64_t timer_generation = 0;
    bool timed_out = false;  // the deadline passed and the socket's operations were cancelled
    bool waiting = false;    // between requests or reading a head: an eviction ends the wait
    bool handling = false;   // a handler runs and the client is watched
    bool watching = false;   // the watch's wait is pending
    bool client_gone = false;
    base::CancelRegistration on_evict;
};
using ConnectionPtr = std::shared_ptr<Connection>;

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

// The wait about to start ends by `limit`. The timer moves only when it would fire too late; one
// that fires early re-arms itself, so back-to-back requests leave it alone.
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

// While a handler runs: takes what the client sends ahead (kept for the next request) and
// cancels the connection's task when the client closes or breaks the connection.
void watch_while_handling(const ConnectionPtr& c) {
    c->watching = true;
    c->socket.async_wait(tcp::socket::wait_read, [c](error_code ec) {
        c->watching = false;
        if (ec || !c->handling || c->buffer.size() >= kPipelinedLimit)
            return;  // past the limit the client's leaving is noticed only after the answer
        const auto space = c->buffer.prepare(4096);
        const ssize_t n = ::recv(c->socket.native_handle(), space.data(), space.size(),
                                 MSG_DONTWAIT);
        if (n > 0)
            c->buffer.commit(static_cast<std::size_t>(n));
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            watch_while_handling(c);
            return;
        }
        c->client_gone = true;
        c->cancel.emit(asio::cancellation_type::terminal);
    });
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

// Completes when the client closes or breaks the connection. Bytes it sends meanwhile (a
// pipelined next request) are kept in `buffer` for the next read.
// `gone` remembers it: a read that saw the end may finish just as the handler's answer wins the
// race, and the end is then not reported a second time.
asio::awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& buffer, bool& gone) {
    for (;;) {
        if (gone)
            co_return;
        if (buffer.size() >= kPipelinedLimit) {
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
            co_await forever.async_wait(kTuple);
            co_return;
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
        buffer.commit(n);
        if (ec && ec != asio::error::operation_aborted)
            gone = true;
        if (ec)
            co_return;
    }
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
    MLOG_ERROR(kLog, "[HTTP] handler failed: {}", what);
    co_return Response::text(500, "Internal Server Error");
}

// Bytes of events gathered into one chunk at most (one event may exceed it).
constexpr std::size_t kEventChunkLimit = 64 * 1024;

// When the write in progress started; max() between writes. One per stream, so that a stream
// needs no timer per event: its watchdog looks at this.
struct WriteClock {
    std::chrono::steady_clock::time_point busy_since = std::chrono::steady_clock::time_point::max();
};

template <class Buffers>
asio::awaitable<bool> clocked_write(tcp::socket& socket, const Buffers& buffers,
                                    WriteClock& clock) {
    clock.busy_since = std::chrono::steady_clock::now();
    auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
    (void)n;
    clock.busy_since = std::chrono::steady_clock::time_point::max();
    co_return !ec;
}

// Completes when a write of the stream has taken longer than `limit`.
asio::awaitable<void> write_watchdog(const WriteClock& clock, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto since = clock.busy_since;
        const auto now = std::chrono::steady_clock::now();
        const bool busy = since != std::chrono::steady_clock::time_point::max();
        if (busy && now - since >= limit)
            co_return;
        timer.expires_at(busy ? since + limit : now + limit);
        auto [ec] = co_await timer.async_wait(kTuple);
        if (ec)
            co_return;  // cancelled: the stream is over
    }
}

// Writes the events of `source` until it ends or a write fails; every event ready at once goes
// out as one chunk. True when the stream was completed properly (last chunk written).
asio::awaitable<bool> pump_events(tcp::socket& socket, SseSource& source, bool chunked,
                                  WriteClock& clock) {
    std::string text;
    for (;;) {
        text.clear();
        const SseSource::Poll polled = source.poll(text, kEventChunkLimit);
        if (polled == SseSource::Poll::End)
            break;
        if (polled == SseSource::Poll::Empty) {
            co_await source.ready();
            continue;
        }
        const bool written =
            chunked ? co_await clocked_write(socket, http::make_chunk(asio::buffer(text)), clock)
                    : co_await clocked_write(socket, asio::buffer(text), clock);
        if (!written)
            co_return false;
    }
    if (!chunked)
        co_return true;
    co_return co_await clocked_write(socket, http::make_chunk_last(), clock);
}

// The stream with its watchdog and the client's side: which of them ended it.
enum class StreamEnd { Completed, Failed, ClientGone, WriteTimedOut };

asio::awaitable<StreamEnd> run_stream(tcp::socket& socket, beast::flat_buffer& buffer,
                                      bool& client_gone, SseSource& source, bool chunked,
                                      std::chrono::milliseconds write_limit) {
    WriteClock clock;
    auto outcome = co_await (pump_events(socket, source, chunked, clock) ||
                             watch_client(socket, buffer, client_gone) ||
                             write_watchdog(clock, write_limit));
    if (outcome.index() == 1 || client_gone)
        co_return StreamEnd::ClientGone;
    if (outcome.index() == 2)
        co_return StreamEnd::WriteTimedOut;
    co_return std::get<0>(outcome) ? StreamEnd::Completed : StreamEnd::Failed;
}

// Sends an event-stream answer. True when the connection may serve another request.
asio::awaitable<bool> stream_events(tcp::socket& socket, beast::flat_buffer& buffer,
                                    bool& client_gone, Response r, unsigned version,
                                    bool keep_alive, const base::CancellationToken& shutdown,
                                    const ServerOptions& options) {
    const bool chunked = version >= 11;
    http::response<http::empty_body> head;
    head.version(version);
    head.result(r.status);
    for (const Header& h : r.headers)
        head.insert(h.name, h.value);
    head.keep_alive(keep_alive && chunked);
    if (chunked)
        head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    if (!co_await timed_write(write_event_head(socket, serializer), options.write_timeout))
        co_return false;

    const std::shared_ptr<SseSource> source = r.sse->source;
    // A shutdown, or the end token, ends the stream through the source: no per-event watching.
    const base::CancelRegistration on_shutdown = shutdown.on_cancel([source] { source->stop(); });
    base::CancelRegistration on_end;
    if (r.sse->end)
        on_end = r.sse->end->on_cancel([source] { source->stop(); });
    StreamEnd end = StreamEnd::Failed;
    try {
        end = co_await run_stream(socket, buffer, client_gone, *source, chunked,
                                  options.write_timeout);
    } catch (const std::exception& e) {
        // A client that goes away cancels whatever the stream waited on: not a failure.
        if (!client_gone && !base::detail::is_operation_aborted(std::current_exception()))
            MLOG_WARN(kLog, "[HTTP] event stream failed: {}", e.what());
        co_return false;
    }
    switch (end) {
        case StreamEnd::ClientGone:
            MLOG_DEBUG(kLog, "[HTTP] event stream client went away");
            co_return false;
        case StreamEnd::WriteTimedOut:
            MLOG_INFO(kLog, "[HTTP] event stream client stopped reading; closing its stream");
            co_return false;
        case StreamEnd::Failed:
            MLOG_DEBUG(kLog, "[HTTP] event stream write failed");
            co_return false;
        case StreamEnd::Completed:
            break;
    }
    co_return keep_alive && chunked && !shutdown.is_cancelled();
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

asio::awaitable<void> discard_input(tcp::socket& socket) {
    char sink[16384];
    for (std::size_t total = 0; total < kLingerBytes;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec)
            co_return;
        total += n;
    }
}

// Closing with unread input makes the kernel reset the connection, and a reset can destroy the
// answer before the client has read it. So the sending side is shut first and what the client
// still sends is read and dropped, within bounds, until it closes too.
asio::awaitable<void> close_connection(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await base::with_timeout(discard_input(socket), kLingerTime);
    socket.close(ignored);
}

// A connection that may not be served: answered at once, without reading, then closed.
asio::awaitable<void> turn_away(tcp::socket& socket, Response answer,
                                std::chrono::milliseconds limit) {
    co_await send_response(socket, answer, 11, false, limit);
    co_await close_connection(socket);
}

// True when the process at the other end runs as our own user.
bool client_is_own_user(const tcp::socket& socket) {
    error_code ec1;
    error_code ec2;
    const tcp::endpoint local = socket.local_endpoint(ec1);
    const tcp::endpoint remote = socket.remote_endpoint(ec2);
    if (ec1 || ec2 || !local.address().is_v4() || !remote.address().is_v4())
        return false;
    sockaddr_in server{};
    sockaddr_in client{};
    std::memcpy(&server, local.data(), sizeof server);
    std::memcpy(&client, remote.data(), sizeof client);
    const std::optional<uid_t> uid = loopback_client_uid(server, client);
    if (uid == ::geteuid())
        return true;
    MLOG_WARN(kLog, "[HTTP] refused a connection from port {}: {}", remote.port(),
              uid ? fmt::format("it belongs to uid {}", *uid)
                  : std::string("its owner could not be found"));
    return false;
}

// Framing that another parser on the way could read differently (request smuggling), and heads
// that HTTP/1.1 does not allow. Answered, then the connection is closed.
std::optional<Response> framing_refusal(const Parser::value_type& head) {
    const std::size_t hosts = head.count(http::field::host);
    if (hosts > 1 || (head.version() >= 11 && hosts == 0))
        return Response::text(400, "Bad Request: exactly one Host header is required");
    auto [first, last] = head.equal_range(http::field::transfer_encoding);
    if (first == last)
        return std::nullopt;
    if (head.version() < 11 || head.count(http::field::content_length) != 0)
        return Response::text(400, "Bad Request: conflicting message framing");
    std::vector<std::string> codings;
    for (auto it = first; it != last; ++it) {
        for (std::string_view rest = it->value();;) {
            const std::size_t comma = rest.find(',');
            std::string_view token = rest.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
                token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                token.remove_suffix(1);
            if (!token.empty())
                codings.emplace_back(token);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    const auto is_chunked = [](const std::string& c) { return beast::iequals(c, "chunked"); };
    if (codings.empty() || !is_chunked(codings.back()) ||
        std::count_if(codings.begin(), codings.end(), is_chunked) != 1)
        return Response::text(400, "Bad Request: chunked must be the final transfer coding");
    if (codings.size() > 1)
        return Response::text(501, "Not Implemented: transfer coding");
    return std::nullopt;
}

void report_connection_failure(std::exception_ptr error) {
    if (!error)
        return;
    if (const std::optional<std::string> what = base::exception_what(error))
        MLOG_ERROR(kLog, "[HTTP] connection failed: {}", *what);
    else
        MLOG_ERROR(kLog, "[HTTP] connection failed");
}

asio::awaitable<void> serve_connection(std::shared_ptr<Impl> impl, ConnectionPtr c,
                                       base::CancellationToken shutdown, base::Sender<char> alive) {
    (void)alive;  // held until the connection ends; serve() waits for the last one
    const ServerOptions& options = impl->options;
    tcp::socket& socket = c->socket;
    beast::flat_buffer& buffer = c->buffer;
    struct StopTimer {
        const ConnectionPtr& c;
        ~StopTimer() {
            // Its pending wait holds the connection.
            clear_deadline(c);
            c->timer.cancel();
        }
    } stop_timer{c};
    if (options.own_user_only && !client_is_own_user(socket)) {
        co_await turn_away(socket, Response::text(403, std::string(kOtherUserText)),
                           options.write_timeout);
        co_return;
    }
    const std::shared_ptr<ConnectionSlot> slot = impl->admit(shutdown);
    if (!slot) {
        MLOG_WARN(kLog, "[HTTP] {} connections are busy; turning a new one away",
                  options.max_connections);
        co_await turn_away(socket, Response::text(503, "Service Unavailable"),
                           options.write_timeout);
        co_return;
    }
    struct Release {
        Impl& impl;
        const std::shared_ptr<ConnectionSlot>& slot;
        ~Release() { impl.release(slot); }
    } release{*impl, slot};
    // A shutdown, or a newer connection when the server is full, ends the wait for a request.
    c->on_evict = slot->evict.on_cancel([weak = std::weak_ptr<Connection>(c)] {
        if (ConnectionPtr conn = weak.lock()) {
            asio::post(conn->socket.get_executor(), [conn] {
                error_code ignored;
                if (conn->waiting)
                    conn->socket.cancel(ignored);
            });
        }
    });

    while (!c->client_gone) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        // A declared length over the limit is answered below with its own text; the limit then
        // guards bodies of undeclared length while they are read.
        parser.body_limit(boost::none);

        impl->set_waiting(*slot, true);
        c->waiting = true;
        std::optional<error_code> got = parse_ready_header(buffer, parser);
        if (!got && buffer.size() == 0) {
            if (slot->evict.is_cancelled())
                break;
            // The idle wait is a read: a readiness wait would re-register the socket with
            // epoll on every request, and a read needs no second call once data is there.
            set_deadline(c, options.idle_timeout);
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kIdleRead), kTuple);
            buffer.commit(n);
            if (ec || slot->evict.is_cancelled())
                break;
            got = parse_ready_header(buffer, parser);
        }
        // From its first byte on, the request has a time limit as a whole.
        set_deadline(c, options.request_timeout);
        if (!got) {
            if (slot->evict.is_cancelled())
                break;
            auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
            (void)n;
            got = ec;
        }
        c->waiting = false;
        if (slot->evict.is_cancelled())
            break;
        // A read cut off by the time limit comes back as operation_aborted.
        if (*got == asio::error::operation_aborted) {
            clear_deadline(c);
            co_await send_response(socket, Response::text(408, "Request Timeout"), 11, false,
                                   options.write_timeout);
            break;
        }
        impl->set_waiting(*slot, false);
        if (const error_code ec = *got) {
            clear_deadline(c);
            if (ec == http::error::header_limit) {
                co_await send_response(socket,
                                       Response::text(431, "Request Header Fields Too Large"), 11,
                                       false, options.write_timeout);
            } else if (is_http_error(ec) && ec != http::error::end_of_stream &&
                       ec != http::error::partial_message) {
                co_await send_response(socket, Response::text(400, "Bad Request"), 11, false,
                                       options.write_timeout);
            }
            break;
        }

        const auto& head = parser.get();
        const unsigned version = head.version();
        bool keep_alive = head.keep_alive();
        Request req = make_request(head, shutdown);
        MLOG_DEBUG(kLog, "[HTTP] {} {}", req.method, base::log::escape_control(req.target));

        if (std::optional<Response> bad = framing_refusal(head)) {
            MLOG_WARN(kLog, "[HTTP] refused {} {}: {}", base::log::escape_control(req.method),
                      base::log::escape_control(req.path), bad->body);
            clear_deadline(c);
            co_await send_response(socket, *bad, 11, false, options.write_timeout);
            break;
        }

        // Refusals that need no body. An unread body leaves the connection unusable.
        std::optional<Response> refusal;
        const Handler* handler = nullptr;
        if (head.count(http::field::origin) > 1 ||
            !is_allowed_origin(req.header("origin"), impl->port)) {
            MLOG_WARN(kLog, "[HTTP] refused request from origin {}: {} {}",
                      base::log::escape_control(*req.header("origin")), req.method,
                      base::log::escape_control(req.path));
            refusal = Response::text(403, std::string(kForeignOriginText));
        } else {
            auto resolved = impl->router.resolve(req.method, req.path);
            if (auto* r = std::get_if<Response>(&resolved)) {
                refusal = std::move(*r);
            } else {
                auto& match = std::get<Router::Match>(resolved);
                handler = match.handler;
                req.path_params = std::move(match.params);
                const auto length = parser.content_length();
                if (length && *length > options.body_limit)
                    refusal = Response::text(413, "length limit exceeded");
            }
        }
        if (refusal) {
            clear_deadline(c);
            const bool reusable = keep_alive && parser.is_done() && !shutdown.is_cancelled();
            if (!co_await send_response(socket, *refusal, version, reusable,
                                        options.write_timeout) ||
                !reusable) {
                break;
            }
            continue;
        }

        if (!parser.is_done()) {
            if (beast::iequals(head[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, version};
                if (!co_await timed_write(write_message(socket, go_on), options.write_timeout))
                    break;
            }
            parser.body_limit(options.body_limit);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
            (void)n;
            clear_deadline(c);
            if (ec == asio::error::operation_aborted) {
                MLOG_WARN(kLog, "[HTTP] {} {}: the body did not arrive in time",
                          base::log::escape_control(req.method),
                          base::log::escape_control(req.path));
                co_await send_response(socket, Response::text(408, "Request Timeout"), version,
                                       false, options.write_timeout);
                break;
            }
            if (ec) {
                if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
                    co_await send_response(socket, Response::text(413, "length limit exceeded"),
                                           version, false, options.write_timeout);
                } else if (is_http_error(ec) && ec != http::error::partial_message) {
                    co_await send_response(
                        socket,
                        Response::text(400, "Failed to buffer the request body: " + ec.message()),
                        version, false, options.write_timeout);
                }
                break;
            }
        }
        clear_deadline(c);
        req.body = std::move(parser.get().body());

        // The handler runs while the connection is watched: a client that leaves cancels it.
        // The watch starts once the handler has had a turn: most handlers finish without
        // waiting, and then no watch is needed.
        c->handling = true;
        asio::post(socket.get_executor(), [c] {
            if (c->handling && !c->watching)
                watch_while_handling(c);
        });
        std::optional<Response> answer;
        try {
            answer.emplace(co_await call_handler(*handler, std::move(req)));
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted)
                throw;
        }
        c->handling = false;
        if (c->watching) {
            error_code ignored;
            socket.cancel(ignored);  // ends the watch
        }
        if (c->client_gone || !answer) {
            // The task's cancellation would otherwise abort the close below as well.
            co_await asio::this_coro::reset_cancellation_state();
            MLOG_DEBUG(kLog, "[HTTP] client went away before the answer");
            break;
        }
        Response& res = *answer;
        if (res.sse) {
            if (!co_await stream_events(socket, buffer, c->client_gone, std::move(res), version,
                                        keep_alive, shutdown, options)) {
                break;
            }
            continue;
        }
        keep_alive = keep_alive && !shutdown.is_cancelled();
        if (!co_await send_response(socket, res, version, keep_alive, options.write_timeout) ||
            !keep_alive) {
            break;
        }
    }
    c->waiting = false;
    co_await close_connection(socket);
}

}  // namespace

base::Result<HttpServer> HttpServer::bind(asio::any_io_executor ex, Router router,
                                          ServerOptions options) {
    reserve_owner_lookup();
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(router), options);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    // Close-on-exec from creation: an agent child must not keep the port after we stop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return base::fail(os_error_text(error_code(errno, asio::error::get_system_category())));
    error_code ec;
    impl->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return base::fail(os_error_text(ec));
    }
    impl->acceptor.non_blocking(true, ec);
    if (!ec)
        impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        impl->acceptor.bind(endpoint, ec);
    if (!ec)
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return base::fail(os_error_text(ec));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec)
        return base::fail(os_error_text(ec));
    return HttpServer(std::move(impl));
}

std::uint16_t HttpServer::port() const noexcept {
    return impl_->port;
}

asio::awaitable<base::Result<>> HttpServer::serve(base::CancellationToken shutdown) const {
    std::shared_ptr<Impl> impl = impl_;
    // Also when this task is aborted: the port must be free once serving has ended.
    struct CloseOnExit {
        tcp::acceptor& acceptor;
        ~CloseOnExit() {
            error_code ignored;
            acceptor.close(ignored);
        }
    } close_on_exit{impl->acceptor};
    auto [alive_tx, alive_rx] = base::channel<char>(1);
    std::optional<std::string> failure;
    while (!shutdown.is_cancelled()) {
        auto accepted = co_await base::until_cancelled(shutdown, accept_one(*impl));
        // A cancelled wait may also come back as a value carrying operation_aborted.
        if (!accepted || shutdown.is_cancelled())
            break;
        auto& [ec, socket] = *accepted;
        if (ec) {
            if (ec.category() == asio::error::get_system_category() &&
                is_transient_accept_error(ec.value())) {
                MLOG_WARN(kLog, "[HTTP] accept failed: {}", os_error_text(ec));
                co_await base::until_cancelled(shutdown,
                                               base::sleep(std::chrono::milliseconds(100)));
                continue;
            }
            failure = os_error_text(ec);
            break;
        }
        auto conn = std::make_shared<Connection>(std::move(socket));
        auto strand = conn->socket.get_executor();
        // The handler keeps the connection, whose signal the task's cancellation is bound to.
        asio::co_spawn(strand, serve_connection(impl, conn, shutdown, alive_tx),
                       asio::bind_cancellation_slot(conn->cancel.slot(),
                                                    [conn](std::exception_ptr error) {
                                                        report_connection_failure(error);
                                                    }));
    }
    error_code ignored;
    impl->acceptor.close(ignored);  // refuse new connections from now on
    { base::Sender<char> last = std::move(alive_tx); }
    // Ends once every connection has dropped its copy of the sender.
    co_await alive_rx.recv();
    if (failure)
        co_return base::fail(std::move(*failure));
    co_return base::Result<>{};
}

}  // namespace agent_runner::http_server
