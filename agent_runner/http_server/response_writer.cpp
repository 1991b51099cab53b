// Answers and event streams of one connection. Every write is bounded by the connection's
// deadline; a client leaving is noticed by the connection's watch, which cancels what the stream
// waits on.
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "agent_runner/http_server/connection.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/heap.hpp"

namespace agent_runner::http_server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Bytes of events gathered into one chunk at most (one event may exceed it).
constexpr std::size_t kEventChunkLimit = 64 * 1024;
// Room a stream keeps between writes, and how long a pause gives a larger room back.
constexpr std::size_t kKeptEventBytes = std::size_t{1} << 20;
constexpr auto kLargeRoomKept = std::chrono::seconds(1);
// Bounds of the drain before a close (close_connection).
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds kLingerTime{500};

// One write within the deadline; false when it failed or ran out of time.
template <class Buffers>
asio::awaitable<bool> bounded_write(const ConnectionPtr& c, const Buffers& buffers,
                                    std::chrono::milliseconds limit) {
    set_deadline(c, limit);
    auto [ec, n] = co_await asio::async_write(c->socket, buffers, kTuple);
    (void)n;
    clear_deadline(c);
    co_return !ec;
}

// Serialises a Beast message, whole or only its head.
template <class Message>
bool serialize(Message& message, std::string& out, bool head_only = false) {
    http::serializer<Message::is_request::value, typename Message::body_type,
                     typename Message::fields_type>
        sr(message);
    sr.split(head_only);
    error_code ec;
    while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
        sr.next(ec, [&](error_code&, const auto& buffers) {
            for (const auto b : beast::buffers_range_ref(buffers))
                out.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    }
    return !ec;
}

// Writes the events of `source` until it ends or a write fails; every event ready at once goes
// out as one chunk. True when the stream was completed properly (last chunk written).
asio::awaitable<bool> pump_events(const ConnectionPtr& c, SseSource& source, bool chunked,
                                  std::chrono::milliseconds limit) {
    std::string text;
    for (;;) {
        text.clear();
        const SseSource::Poll polled = source.poll(text, kEventChunkLimit);
        if (polled == SseSource::Poll::End)
            break;
        if (polled == SseSource::Poll::Empty) {
            if (text.capacity() > kKeptEventBytes &&
                !co_await base::with_timeout(source.ready(), kLargeRoomKept)) {
                // A large event's room, and what its messages held, go back once the stream
                // pauses.
                text.shrink_to_fit();
                base::release_free_heap_soon();
            }
            co_await source.ready();
            continue;
        }
        const bool written =
            chunked ? co_await bounded_write(c, http::make_chunk(asio::buffer(text)), limit)
                    : co_await bounded_write(c, asio::buffer(text), limit);
        if (!written)
            co_return false;
    }
    if (!chunked)
        co_return true;
    co_return co_await bounded_write(c, http::make_chunk_last(), limit);
}

asio::awaitable<void> discard_input(asio::ip::tcp::socket& socket) {
    char sink[16384];
    for (std::size_t total = 0; total < kLingerBytes;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec)
            co_return;
        total += n;
    }
}

}  // namespace

// Most answers leave with one non-blocking send; only what the socket does not take at once is
// written by a wait (a timer and a child coroutine per answer were most of the cost of a small
// request).
asio::awaitable<bool> send_bytes(const ConnectionPtr& c, std::string_view bytes,
                                 std::chrono::milliseconds limit) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(c->socket.native_handle(), bytes.data() + sent,
                                 bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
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
    co_return co_await bounded_write(c, asio::buffer(bytes.substr(sent)), limit);
}

asio::awaitable<bool> send_response(const ConnectionPtr& c, const Response& r, unsigned version,
                                    bool keep_alive, std::chrono::milliseconds limit) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(r.status);
    for (const Header& h : r.headers)
        res.insert(h.name, h.value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::string bytes;
    if (!serialize(res, bytes))
        co_return false;
    co_return co_await send_bytes(c, bytes, limit);
}

asio::awaitable<bool> stream_events(const ConnectionPtr& c, Response r, unsigned version,
                                    bool keep_alive, const base::CancellationToken& shutdown,
                                    std::chrono::milliseconds write_limit) {
    const bool chunked = version >= 11;
    http::response<http::empty_body> head;
    head.version(version);
    head.result(r.status);
    for (const Header& h : r.headers)
        head.insert(h.name, h.value);
    head.keep_alive(keep_alive && chunked);
    if (chunked)
        head.chunked(true);
    std::string head_bytes;
    if (!serialize(head, head_bytes, true) ||
        !co_await bounded_write(c, asio::buffer(head_bytes), write_limit))
        co_return false;

    const std::shared_ptr<SseSource> source = r.sse->source;
    // A shutdown, or the end token, ends the stream through the source: no per-event watching.
    const base::CancelRegistration on_shutdown = shutdown.on_cancel([source] { source->stop(); });
    base::CancelRegistration on_end;
    if (r.sse->end)
        on_end = r.sse->end->on_cancel([source] { source->stop(); });
    bool completed = false;
    try {
        completed = co_await pump_events(c, *source, chunked, write_limit);
    } catch (const std::exception& e) {
        // A client that goes away cancels whatever the stream waited on: not a failure.
        if (!c->client_gone && !base::detail::is_operation_aborted(std::current_exception()))
            MLOG_WARN(kServerLog, "[HTTP] event stream failed: {}", e.what());
    }
    if (c->client_gone) {
        MLOG_DEBUG(kServerLog, "[HTTP] event stream client went away");
        co_return false;
    }
    if (c->timed_out) {
        MLOG_INFO(kServerLog, "[HTTP] event stream client stopped reading; closing its stream");
        co_return false;
    }
    if (!completed) {
        MLOG_DEBUG(kServerLog, "[HTTP] event stream write failed");
        co_return false;
    }
    co_return keep_alive&& chunked && !shutdown.is_cancelled();
}

// Closing with unread input makes the kernel reset the connection, and a reset can destroy the
// answer before the client has read it. So the sending side is shut first and what the client
// still sends is read and dropped, within bounds, until it closes too.
asio::awaitable<void> close_connection(const ConnectionPtr& c) {
    error_code ignored;
    c->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    set_deadline(c, kLingerTime);
    co_await discard_input(c->socket);
    clear_deadline(c);
    c->socket.close(ignored);
}

}  // namespace agent_runner::http_server::detail
