/*
 * Speaks JSON-RPC with a child process, one JSON message per line in each direction. run() starts
 * a reader and a writer task around the caller's main coroutine; the reader hands each line to the
 * registered handlers or to the request waiting for it, and the writer drains one queue that
 * requests, notifications and answers share. Both tasks, the responders and the pending requests
 * meet in one RpcCore, where a mutex guards the request tables. Handlers and the parse pool are
 * read without that lock, so they must be set before run(), which can be called once because it
 * moves the descriptors away.
 */
#include "agent_abstraction/session/acp_jsonrpc.hpp"

#include <csignal>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/excerpt.hpp"
#include "base/log/log.hpp"
#include "base/process/heap.hpp"
#include "base/util/optional_text.hpp"
#include "shared_types/json/bounded_parse.hpp"

namespace agent_abstraction::session {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kJsonRpcLog = "agent_abstraction::session::jsonrpc";
// Lines from this size on that no line handler takes are parsed on the blocking pool, so that the
// event thread goes on answering meanwhile.
constexpr std::size_t kPoolParseBytes = std::size_t{1} << 20;
// Room the reader keeps between lines; a larger line's buffer is given back after a pause.
constexpr std::size_t kKeptReadBytes = std::size_t{1} << 20;
// Applies to each queued line separately once the connection is stopping, not to the queue as a
// whole.
constexpr auto kFlushLimit = std::chrono::seconds(1);
// How long a pause gives a large line's room back.
constexpr auto kLargeRoomKept = std::chrono::seconds(1);

// The message text stays generic; the actual cause travels in data.details.
ProtocolError internal_error(std::string details) {
    return ProtocolError{shared_types::acp::error_code::kInternalError, "Internal error",
                         json{{"details", std::move(details)}}};
}

// The dump has no indentation and escapes line breaks inside strings, so the appended newline is
// the only one and marks the end of the message. Strict mode turns invalid UTF-8 into an error for
// the caller instead of sending altered text.
std::expected<std::string, ProtocolError> encode(const json& message) {
    try {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::strict);
        line.push_back('\n');
        return line;
    } catch (const json::exception& e) {
        return std::unexpected(internal_error(fmt::format("cannot encode message: {}", e.what())));
    }
}

// Accepts malformed error objects too. Something that is not an object is kept whole in data under
// the internal error code. A code that is missing, not an integer or outside 32 bits, such as
// 3000000000, leaves the internal error code in place.
ProtocolError read_error_object(const json& e) {
    ProtocolError out{shared_types::acp::error_code::kInternalError, "Internal error", e};
    if (!e.is_object())
        return out;
    const auto code = e.find("code");
    const auto message = e.find("message");
    if (code != e.end() && code->is_number_integer()) {
        const auto v = code->get<std::int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX)
            out.code = static_cast<std::int32_t>(v);
    }
    out.message = message != e.end() && message->is_string() ? message->get<std::string>() : "";
    // Replaces the whole error object put into data at the start: from here on data holds the
    // peer's own data field or nothing.
    const auto data = e.find("data");
    out.data = data != e.end() ? std::optional<json>(*data) : std::nullopt;
    return out;
}

// Short, escaped excerpt of a line for log messages: masked before the cut, which could leave a
// password without its '@'.
std::string preview(std::string_view line) {
    constexpr std::size_t kMax = 200;
    return base::log::escape_control(base::log::masked_excerpt(line, kMax, "…"));
}

void ignore_sigpipe_once() {
    // A write to an agent that has exited must fail with EPIPE, not end this process.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// The message is written as a JSON string, so quotes and line breaks in the peer's text appear
// escaped in the result.
std::string describe(const ProtocolError& error) {
    return fmt::format("Error {{ code: {}, message: {}, data: {} }}", error.code,
                       json(error.message).dump(-1, ' ', false, json::error_handler_t::replace),
                       base::some_or_none(error.data, [](const json& data) {
                           return data.dump(-1, ' ', false, json::error_handler_t::replace);
                       }));
}

namespace detail {

struct Outgoing {
    std::string line;
    // Empty for answers and notifications: nobody waits for those, so a failed write has no one to
    // tell.
    std::optional<std::int64_t> request_id;  // our request, failed when the line cannot be written
};

// Shared state of one connection. `mu` guards next_id, pending, cut_short and input_closed. An id
// is in at most one of the two tables, and taking its sender out is what decides who may complete
// it.
struct RpcCore {
    std::string name;
    mutable std::mutex mu;
    std::int64_t next_id = 0;
    std::unordered_map<std::int64_t, base::Sender<RpcReply>> pending;
    // Requests failed by an over-long line, waiting for the peer's own late answer.
    std::unordered_map<std::int64_t, base::Sender<RpcReply>> cut_short;
    bool input_closed = false;

    base::Sender<Outgoing> out_tx;
    base::Receiver<Outgoing> out_rx;  // moved to the writer by run()
    std::optional<asio::posix::stream_descriptor> peer_stdin;
    std::optional<asio::posix::stream_descriptor> peer_stdout;

    std::optional<asio::thread_pool::executor_type> parse_pool;
    std::vector<JsonRpcConnection::LineHandler> line_handlers;
    std::vector<JsonRpcConnection::MessageHandler> message_handlers;
    std::unordered_map<std::string, JsonRpcConnection::RequestHandler> request_handlers;

    // The sender of request `id`, taken out of `table`.
    static std::optional<base::Sender<RpcReply>> take_sender(
        std::unordered_map<std::int64_t, base::Sender<RpcReply>>& table, std::int64_t id) {
        const auto it = table.find(id);
        if (it == table.end())
            return std::nullopt;
        auto tx = std::move(it->second);
        table.erase(it);
        return tx;
    }

    // False when nobody waits for that id any more.
    bool complete(std::int64_t id, RpcReply reply) {
        // Taken out under the lock but used after it, so whatever the send wakes does not meet a
        // held mutex. A second answer to an id finds no sender and returns false.
        std::optional<base::Sender<RpcReply>> tx;
        {
            std::lock_guard lock(mu);
            tx = take_sender(pending, id);
            if (!tx)
                tx = take_sender(cut_short, id);
        }
        if (!tx)
            return false;
        (void)tx->try_send(std::move(reply));
        return true;
    }

    void forget(std::int64_t id) {
        // Released outside the lock.
        std::optional<base::Sender<RpcReply>> tx;
        std::optional<base::Sender<RpcReply>> cut;
        // Declared after both senders, so it unlocks before they are destroyed.
        std::lock_guard lock(mu);
        tx = take_sender(pending, id);
        cut = take_sender(cut_short, id);
    }

    // Every request in flight fails with `error`, the ones cut short before included.
    void fail_pending(const ProtocolError& error, bool connection_lost) {
        // Both tables are emptied under the lock and the failures sent after it. For a request
        // already cut short this is its second and last reply.
        std::unordered_map<std::int64_t, base::Sender<RpcReply>> orphans;
        {
            std::lock_guard lock(mu);
            orphans.swap(pending);
            orphans.merge(cut_short);
            cut_short.clear();
        }
        for (auto& [id, tx] : orphans)
            (void)tx.try_send(RpcReply{std::unexpected(error), connection_lost});
    }

    // The peer wrote an over-long line: every request in flight fails with `error`, and a late
    // answer of the peer still reaches it.
    void cut_pending(const ProtocolError& error) {
        // Example: request 4 is in flight, gets the failure and moves to cut_short; if its answer
        // arrives later, complete() finds it there and sends a second reply. Another over-long
        // line walks pending only, so it does not fail request 4 again. The receiver's room for
        // two replies relies on this.
        std::lock_guard lock(mu);
        for (auto& [id, tx] : pending) {
            (void)tx.try_send(RpcReply{std::unexpected(error), false, true});
            cut_short.insert_or_assign(id, std::move(tx));
        }
        pending.clear();
    }

    // The peer's output ended: nothing can answer the requests in flight.
    void close_input() {
        {
            // The flag is set before the sweep. A request registered earlier is failed by the
            // sweep, and one that comes later sees the flag in start_request; in the reverse order
            // one could slip between and wait for ever.
            std::lock_guard lock(mu);
            input_closed = true;
        }
        fail_pending(internal_error("the agent's output ended before the answer"), true);
    }

    // Does not wait for the write: success means the line is queued. Lines go out in queue order.
    RpcResult<void> enqueue(std::string line, std::optional<std::int64_t> request_id) {
        if (!out_tx.try_send(Outgoing{std::move(line), request_id}))
            return std::unexpected(internal_error("the connection's writer is closed"));
        return {};
    }
};

}  // namespace detail

// --- Responder -------------------------------------------------------------------------------

Responder::Responder(std::shared_ptr<detail::RpcCore> core, json id)
    : core_(std::move(core)), id_(std::move(id)), answered_(std::make_shared<bool>(false)) {}

// dispatch_line asks this after a handler returns, to find out whether the peer is still owed an
// answer.
bool Responder::answered() const {
    return *answered_;
}

RpcResult<void> Responder::respond(const json& result) {
    if (*answered_)
        return std::unexpected(internal_error("request already answered"));
    *answered_ = true;
    // The request already counts as answered here, so a result that cannot be encoded is not
    // retried by the caller: the encoding error goes to the peer in its place and is also
    // returned.
    auto line = encode(json{{"jsonrpc", "2.0"}, {"id", id_}, {"result", result}});
    if (!line) {
        // The peer still gets an answer.
        if (auto fallback = encode(json{{"jsonrpc", "2.0"}, {"id", id_}, {"error", line.error()}}))
            (void)core_->enqueue(std::move(*fallback), std::nullopt);
        return std::unexpected(line.error());
    }
    return core_->enqueue(std::move(*line), std::nullopt);
}

RpcResult<void> Responder::respond_error(const ProtocolError& error) {
    if (*answered_)
        return std::unexpected(internal_error("request already answered"));
    *answered_ = true;
    auto line = encode(json{{"jsonrpc", "2.0"}, {"id", id_}, {"error", error}});
    if (!line)
        return std::unexpected(line.error());
    return core_->enqueue(std::move(*line), std::nullopt);
}

// --- PendingRequest --------------------------------------------------------------------------

PendingRequest::PendingRequest(std::shared_ptr<detail::RpcCore> core, std::int64_t id,
                               base::Receiver<RpcReply> rx, std::optional<RpcReply> immediate)
    : core_(std::move(core)), id_(id), rx_(std::move(rx)), immediate_(std::move(immediate)) {}

// A moved-from object has no core, and id -1 marks a request that was not registered; neither has
// anything to remove. Otherwise dropping the object abandons the request, and an answer that comes
// later is discarded.
PendingRequest::~PendingRequest() {
    if (core_ && id_ >= 0)
        core_->forget(id_);
}

namespace {
// Stands in for the channel's wait when the reply is known from the start.
asio::awaitable<void> ready_now() {
    co_return;
}
}  // namespace

// Waits without taking the reply, so a caller can combine it with other waits and then call
// try_take(). The object must outlive the returned awaitable.
asio::awaitable<void> PendingRequest::ready() const {
    if (immediate_)
        return ready_now();
    return rx_.ready();
}

// Gives the immediate reply once, then looks at the channel without waiting. nullopt means no
// reply yet; a closed channel becomes a lost-connection reply, so that wait() cannot loop on it.
std::optional<RpcReply> PendingRequest::try_take() {
    if (immediate_)
        return std::exchange(immediate_, std::nullopt);
    auto r = rx_.try_recv();
    if (r)
        return std::move(*r);
    if (r.error() == base::RecvFailure::Closed)
        return RpcReply{std::unexpected(internal_error("request abandoned")), true};
    return std::nullopt;
}

asio::awaitable<RpcReply> PendingRequest::wait() {
    for (;;) {
        co_await ready();
        if (auto reply = try_take())
            co_return std::move(*reply);
    }
}

// --- JsonRpcConnection -----------------------------------------------------------------------

namespace {

// Failure comes back as a discarded value, which dispatch_line logs and skips, so one bad line
// does not end the reader.
json parse_line(std::string_view line) {
    // Bounded: the message is walked, copied and written again later.
    return shared_types::json::parse_bounded(line).value_or(json::value_t::discarded);
}

// A large line's tree is built on a pool thread and freed on this one: its many small pieces stay
// free in the arenas instead of going back to the system. Once the tree is freed (this mark is
// destroyed after it), the heap is released soon.
struct FreedTreeMark {
    // Set after a parse on the pool; for small lines the destructor does nothing.
    bool large = false;
    FreedTreeMark() = default;
    FreedTreeMark(const FreedTreeMark&) = delete;
    FreedTreeMark& operator=(const FreedTreeMark&) = delete;
    ~FreedTreeMark() {
        if (large)
            base::release_free_heap_soon();
    }
};

// Tries the line handlers, then parses and sorts by shape: no method means an answer to one of our
// requests, a method with an id a request, a method alone a notification. `line` points into the
// reader's buffer, which must stay unchanged until this returns.
asio::awaitable<void> dispatch_line(const std::shared_ptr<detail::RpcCore>& core,
                                    std::string_view line) {
    // Whatever its size: a line handler reads its line in one pass, cheaper than the tree.
    for (const auto& handler : core->line_handlers) {
        if (co_await handler(line) == JsonRpcConnection::Dispatch::Handled)
            co_return;
    }
    FreedTreeMark freed;  // made before the tree, so it is destroyed after it
    json msg;
    // With a pool set, a line of 1048576 bytes is parsed there, and one of 1048575 bytes here.
    if (core->parse_pool && line.size() >= kPoolParseBytes) {
        auto parse = [line] { return parse_line(line); };
        msg = co_await base::run_blocking(*core->parse_pool, parse);
        freed.large = true;
    } else {
        msg = parse_line(line);
    }
    // A JSON array is skipped as well, so batches of messages are not supported.
    if (msg.is_discarded() || !msg.is_object()) {
        MLOG_WARN(kJsonRpcLog, "[{}] skipping a line that is not a JSON-RPC message ({} bytes): {}",
                  core->name, line.size(), preview(line));
        co_return;
    }
    const auto method_it = msg.find("method");
    const auto id_it = msg.find("id");
    if (method_it == msg.end()) {
        // Our own ids are integers counted up from 0, so an answer with any other kind of id
        // cannot belong to a request.
        if (id_it == msg.end() || !id_it->is_number_integer()) {
            MLOG_WARN(kJsonRpcLog, "[{}] skipping an answer without a usable id: {}", core->name,
                      preview(line));
            co_return;
        }
        const auto id = id_it->get<std::int64_t>();
        // The null result is a placeholder that each branch below replaces. An error takes
        // precedence over a result if both are present.
        RpcReply reply{json(nullptr), false};
        if (const auto e = msg.find("error"); e != msg.end())
            reply.value = std::unexpected(read_error_object(*e));
        else if (const auto r = msg.find("result"); r != msg.end())
            reply.value = std::move(*r);
        else
            reply.value = std::unexpected(internal_error("answer without result or error"));
        if (!core->complete(id, std::move(reply)))
            MLOG_DEBUG(kJsonRpcLog, "[{}] dropping the answer to abandoned request {}", core->name,
                       id);
        co_return;
    }
    // Without an id there is nobody to answer, so such a message is dropped silently.
    if (!method_it->is_string()) {
        if (id_it != msg.end()) {
            Responder bad(core, *id_it);
            (void)bad.respond_error(ProtocolError{shared_types::acp::error_code::kInvalidRequest,
                                                  "Invalid request", std::nullopt});
        }
        co_return;
    }
    IncomingMessage in;
    in.method = method_it->get<std::string>();
    if (const auto p = msg.find("params"); p != msg.end())
        in.params = std::move(*p);
    if (id_it != msg.end())
        in.id = *id_it;

    // These see requests as well as notifications, in the order of registration. One that returns
    // Handled ends the dispatch, so neither the request table nor the fallback answer below is
    // reached.
    for (const auto& handler : core->message_handlers) {
        if (co_await handler(in) == JsonRpcConnection::Dispatch::Handled)
            co_return;
    }
    // JSON-RPC does not allow answering a notification, so an unhandled one is just logged.
    if (!in.is_request()) {
        MLOG_DEBUG(kJsonRpcLog, "[{}] no handler for notification {}", core->name, in.method);
        co_return;
    }
    Responder responder(core, *in.id);
    const auto it = core->request_handlers.find(in.method);
    if (it == core->request_handlers.end()) {
        MLOG_DEBUG(kJsonRpcLog, "[{}] no handler for request {}", core->name, in.method);
        (void)responder.respond_error(ProtocolError{shared_types::acp::error_code::kMethodNotFound,
                                                    "Method not found",
                                                    json{{"method", in.method}}});
        co_return;
    }
    // Awaited inside the read loop: no further line is read until the handler returns. A handler
    // that waits here for the agent's answer to a request of ours would wait for a line that
    // cannot be read. The same holds for the line and message handlers above.
    co_await it->second(in, responder);
    if (!responder.answered())
        (void)responder.respond_error(internal_error("the request handler gave no answer"));
}

// Every complete line already read is dispatched before the next read: one read of the pipe may
// hold hundreds of messages, and they then reach a progress stream together (one write) instead
// of one wake-up and one read each.
asio::awaitable<void> read_loop(std::shared_ptr<detail::RpcCore> core,
                                asio::posix::stream_descriptor& input) {
    constexpr std::size_t kReadBytes = 64 * 1024;
    std::string buf;
    std::size_t scanned = 0;  // bytes of buf known to hold no newline
    bool skipping = false;    // inside an over-long line
    for (;;) {
        std::size_t start = 0;
        // Example: buf holds "ab\ncd". The newline is at 2, "ab" is dispatched, and start and
        // scanned become 3. No other newline follows, so the first 3 bytes are erased, "cd" stays
        // and scanned becomes 2: the next search begins at the newly read bytes.
        for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
            std::string_view line(buf.data() + start, nl - start);
            start = scanned = nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            // This newline ends the over-long line. Its tail is dropped and normal dispatch
            // resumes with the next line.
            if (skipping)
                skipping = false;
            else if (!line.empty())
                co_await dispatch_line(core, line);
        }
        buf.erase(0, start);
        scanned = buf.size();
        // Tested on the unfinished rest alone: a line whose newline arrives in the very read that
        // takes it past the limit is still dispatched.
        if (buf.size() > kMaxAgentLineBytes) {
            if (!skipping) {
                // Cut, the message would be wrong; skipped, its turn might wait for ever.
                const std::string text =
                    fmt::format("the agent wrote a line of more than {} bytes", kMaxAgentLineBytes);
                MLOG_ERROR(kJsonRpcLog, "[{}] {}; failing the requests in flight", core->name,
                           text);
                core->cut_pending(internal_error(text));
            }
            skipping = true;
            // While skipping, the rest can gather up to the limit again before it is dropped here,
            // so memory stays bounded however long the line is.
            buf.clear();
            scanned = 0;
        }
        if (buf.empty() && buf.capacity() > kKeptReadBytes) {
            // Between lines with a large line's room: it goes back once the agent pauses.
            const bool more = co_await base::with_timeout(
                input.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable),
                kLargeRoomKept);
            // The wait was for readiness and took no bytes, so giving it up loses nothing.
            if (!more) {
                buf.shrink_to_fit();
                base::release_free_heap_soon();
            }
        }
        // The buffer is grown first so that the read lands directly behind the unfinished line,
        // then trimmed to the n bytes that arrived.
        const std::size_t kept = buf.size();
        buf.resize(kept + kReadBytes);
        auto [ec, n] = co_await input.async_read_some(asio::buffer(buf.data() + kept, kReadBytes),
                                                      asio::as_tuple(asio::use_awaitable));
        buf.resize(kept + n);
        if (ec) {
            // The last line may end without a newline and is still dispatched, unless it is the
            // rest of an over-long one. An aborted read is the normal stop and is not logged.
            if (ec == asio::error::eof && !buf.empty() && !skipping)
                co_await dispatch_line(core, buf);
            else if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                MLOG_WARN(kJsonRpcLog, "[{}] reading from the agent failed: {}", core->name,
                          ec.message());
            co_return;
        }
    }
}

asio::awaitable<void> reader_task(std::shared_ptr<detail::RpcCore> core,
                                  asio::posix::stream_descriptor input,
                                  base::OneshotSender<bool> done) {
    // An exception from a handler also lands here and ends reading for good. Whatever the cause,
    // the steps below run, so no request in flight is left waiting.
    try {
        co_await read_loop(core, input);
    } catch (const std::exception& e) {
        if (!base::detail::is_operation_aborted(std::current_exception()))
            MLOG_ERROR(kJsonRpcLog, "[{}] reader failed: {}", core->name, e.what());
    }
    MLOG_DEBUG(kJsonRpcLog, "[{}] the agent's output ended", core->name);
    core->close_input();
    boost::system::error_code ignored;
    input.close(ignored);
    // Sent last: when run() wakes up, the pending requests have failed and the descriptor is
    // closed.
    done.send(true);
}

// True when the whole line went out. On an error the reason is left in `failure`, which the writer
// also uses to decide whether more writing makes sense.
asio::awaitable<bool> write_line(asio::posix::stream_descriptor& output, const std::string& line,
                                 std::string& failure) {
    auto [ec, n] =
        co_await asio::async_write(output, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec)
        failure = ec.message();
    co_return !ec;
}

// Reports the loss to the waiting request, marked as a lost connection. If that request has been
// answered or dropped meanwhile, complete() finds no sender and nothing happens.
void fail_unwritten(detail::RpcCore& core, const detail::Outgoing& item, const std::string& why) {
    if (item.request_id)
        core.complete(*item.request_id, RpcReply{std::unexpected(internal_error(fmt::format(
                                                     "cannot write to the agent: {}", why))),
                                                 true});
}

// Works in three stages: write lines as they come until the stop or an error, flush what is queued
// if no write has failed, then close the queue and fail the requests left in it.
asio::awaitable<void> writer_task(std::shared_ptr<detail::RpcCore> core,
                                  asio::posix::stream_descriptor output,
                                  base::Receiver<detail::Outgoing> rx, base::CancellationToken stop,
                                  base::OneshotSender<bool> done) {
    std::string failure;
    try {
        for (;;) {
            // Two layers of optional: the outer one is empty when the stop came, the inner one
            // when the queue is closed.
            auto item = co_await base::until_cancelled(stop, rx.recv());
            if (!item || !*item)
                break;
            auto written =
                co_await base::until_cancelled(stop, write_line(output, (**item).line, failure));
            if (!written) {
                fail_unwritten(*core, **item, "connection closed");
                break;
            }
            if (!*written) {
                MLOG_WARN(kJsonRpcLog, "[{}] writing to the agent failed: {}", core->name, failure);
                fail_unwritten(*core, **item, failure);
                break;
            }
        }
        // Queued messages (e.g. a last permission answer) still go out, briefly.
        while (failure.empty()) {
            auto item = rx.try_recv();
            if (!item)
                break;
            auto written =
                co_await base::with_timeout(write_line(output, item->line, failure), kFlushLimit);
            // An empty result is the time limit, which leaves no error text, hence the separate
            // wording. After one failure the remaining lines are not tried.
            if (!written || !*written) {
                fail_unwritten(*core, *item, failure.empty() ? "time-out" : failure);
                break;
            }
        }
    } catch (const std::exception& e) {
        if (!base::detail::is_operation_aborted(std::current_exception()))
            MLOG_ERROR(kJsonRpcLog, "[{}] writer failed: {}", core->name, e.what());
    }
    // Closed before the final drain: from here on enqueue() fails at once, so no request can enter
    // the queue after the last look at it and be forgotten.
    rx.close();
    if (failure.empty())
        failure = "connection closed";
    while (auto item = rx.try_recv())
        fail_unwritten(*core, *item, failure);
    boost::system::error_code ignored;
    output.close(ignored);
    done.send(true);
}

}  // namespace

// Starts no task. The queue exists from here on and is unbounded, so messages may be queued before
// run(); they go out once the writer starts.
JsonRpcConnection::JsonRpcConnection(asio::any_io_executor /*ex*/,
                                     asio::posix::stream_descriptor peer_stdin,
                                     asio::posix::stream_descriptor peer_stdout, std::string name)
    : core_(std::make_shared<detail::RpcCore>()) {
    ignore_sigpipe_once();
    core_->name = std::move(name);
    auto [tx, rx] = base::unbounded_channel<detail::Outgoing>();
    core_->out_tx = std::move(tx);
    core_->out_rx = std::move(rx);
    core_->peer_stdin.emplace(std::move(peer_stdin));
    core_->peer_stdout.emplace(std::move(peer_stdout));
}

JsonRpcConnection::~JsonRpcConnection() = default;

// The executor does not own its pool, which must therefore outlive the connection.
void JsonRpcConnection::parse_large_lines_on(asio::thread_pool::executor_type pool) {
    core_->parse_pool = pool;
}

// Handlers are tried in the order of registration, and the first to return Handled keeps the line
// from the others.
void JsonRpcConnection::on_line(LineHandler handler) {
    core_->line_handlers.push_back(std::move(handler));
}

void JsonRpcConnection::on_message(MessageHandler handler) {
    core_->message_handlers.push_back(std::move(handler));
}

// Registering the same method again replaces the earlier handler.
void JsonRpcConnection::on_request(std::string method, RequestHandler handler) {
    core_->request_handlers[std::move(method)] = std::move(handler);
}

bool JsonRpcConnection::input_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->input_closed;
}

const std::string& JsonRpcConnection::name() const {
    return core_->name;
}

// The connection lasts as long as `main`. The end of the agent's output does not stop `main`; it
// learns of it through failed requests or input_closed().
asio::awaitable<RpcResult<void>> JsonRpcConnection::run(asio::awaitable<RpcResult<void>> main) {
    auto ex = co_await asio::this_coro::executor;
    base::CancellationToken stop;
    auto [reader_done_tx, reader_done_rx] = base::oneshot<bool>();
    auto [writer_done_tx, writer_done_rx] = base::oneshot<bool>();
    base::spawn(ex, reader_task(core_, std::move(*core_->peer_stdout), std::move(reader_done_tx)),
                stop);
    // Unlike the reader, the writer is not spawned under the token but receives it as an argument:
    // it has to go on after the stop to flush the queue.
    base::spawn(ex, writer_task(core_, std::move(*core_->peer_stdin), std::move(core_->out_rx),
                                stop, std::move(writer_done_tx)));
    core_->peer_stdout.reset();
    core_->peer_stdin.reset();

    RpcResult<void> result;
    std::exception_ptr error;
    try {
        // An exception is stored because a catch block cannot co_await, and both tasks must be
        // waited for before it is passed on.
        result = co_await std::move(main);
    } catch (...) {
        error = std::current_exception();
    }
    stop.cancel();
    // If this coroutine was itself cancelled, the waits below would otherwise throw at once and
    // leave before the tasks are done.
    co_await asio::this_coro::reset_cancellation_state();
    co_await reader_done_rx.recv();
    co_await writer_done_rx.recv();
    if (error)
        std::rethrow_exception(error);
    co_return result;
}

PendingRequest JsonRpcConnection::start_request(std::string method, const json& params) {
    // Room for a failure and a late answer after it.
    auto [tx, rx] = base::channel<RpcReply>(2);
    std::int64_t id = 0;
    {
        std::lock_guard lock(core_->mu);
        // Ids are not reused, even when the request then fails to encode, so a late answer cannot
        // reach a newer request.
        id = core_->next_id++;
    }
    auto line =
        encode(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    if (!line)
        return PendingRequest(core_, -1, std::move(rx), RpcReply{std::unexpected(line.error())});
    {
        // The check and the insertion share one lock with close_input(), and the insertion comes
        // before the line is queued, so even an immediate answer finds its sender.
        std::lock_guard lock(core_->mu);
        if (core_->input_closed) {
            return PendingRequest(
                core_, -1, std::move(rx),
                RpcReply{std::unexpected(internal_error("the agent's output has ended")), true});
        }
        core_->pending.emplace(id, std::move(tx));
    }
    // Nothing will be sent, so the entry is taken back and the failure becomes the immediate
    // reply.
    if (auto queued = core_->enqueue(std::move(*line), id); !queued) {
        core_->forget(id);
        return PendingRequest(core_, -1, std::move(rx),
                              RpcReply{std::unexpected(queued.error()), true});
    }
    MLOG_TRACE(kJsonRpcLog, "[{}] request {} {}", core_->name, id, method);
    return PendingRequest(core_, id, std::move(rx), std::nullopt);
}

// Has no time limit of its own. It returns the first reply and then drops the pending request, so
// after an over-long line the late answer is not seen here; a caller that wants it keeps the
// object from start_request().
asio::awaitable<RpcReply> JsonRpcConnection::request(std::string method, json params) {
    auto pending = start_request(std::move(method), params);
    co_return co_await pending.wait();
}

// Carries no id, so no answer comes back. Success means queued; a write that fails later is not
// reported to the caller.
RpcResult<void> JsonRpcConnection::notify(std::string method, const json& params) {
    auto line = encode(json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", params}});
    if (!line)
        return std::unexpected(line.error());
    return core_->enqueue(std::move(*line), std::nullopt);
}

}  // namespace agent_abstraction::session
