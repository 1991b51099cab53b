#pragma once
// JSON-RPC 2.0 over a child's stdin/stdout, one message per line. Incoming messages are dispatched
// one at a time in arrival order - answers to our own requests included - so an answer never
// overtakes the notifications the peer sent before it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "shared_types/acp/messages.hpp"

namespace agent_abstraction::session {

using shared_types::acp::ProtocolError;

template <class T>
using RpcResult = std::expected<T, ProtocolError>;

// "Error { code: -32603, message: \"...\", data: Some(...) }"
std::string describe(const ProtocolError& error);

// Outcome of one of our requests. `connection_lost`: no answer can come any more (the peer's
// output ended or its input could not be written), as opposed to an answer or an encode failure.
// `cut_short`: failed because the peer wrote a line over the limit while the request was in
// flight; the peer may still be working on it, and its own answer then comes as a second reply
// of the same request.
struct RpcReply {
    RpcResult<nlohmann::json> value;
    bool connection_lost = false;
    bool cut_short = false;
};

struct IncomingMessage {
    std::string method;
    std::optional<nlohmann::json> params;
    std::optional<nlohmann::json> id;  // present for requests
    bool is_request() const { return id.has_value(); }
};

namespace detail {
struct RpcCore;
}

// Sends the one answer to one incoming request.
class Responder {
  public:
    // Made by the connection for each incoming request.
    Responder(std::shared_ptr<detail::RpcCore> core, nlohmann::json id);

    RpcResult<void> respond(const nlohmann::json& result);
    RpcResult<void> respond_error(const ProtocolError& error);
    bool answered() const;

  private:
    std::shared_ptr<detail::RpcCore> core_;
    nlohmann::json id_;
    std::shared_ptr<bool> answered_;
};

// A request in flight. Destroying it abandons the request: a later answer is discarded.
class PendingRequest {
  public:
    PendingRequest(PendingRequest&&) noexcept = default;
    PendingRequest& operator=(PendingRequest&&) = delete;
    ~PendingRequest();

    // Completes when the outcome is there; takes nothing (race it).
    boost::asio::awaitable<void> ready() const;
    // The outcome once ready; nullopt before.
    std::optional<RpcReply> try_take();
    boost::asio::awaitable<RpcReply> wait();

  private:
    friend class JsonRpcConnection;
    PendingRequest(std::shared_ptr<detail::RpcCore> core, std::int64_t id,
                   base::Receiver<RpcReply> rx, std::optional<RpcReply> immediate);
    std::shared_ptr<detail::RpcCore> core_;
    std::int64_t id_ = -1;
    base::Receiver<RpcReply> rx_;
    std::optional<RpcReply> immediate_;
};

// The longest line taken from an agent: far above any real message, a large tool result
// included. A longer one fails the requests in flight, cut short (their turn ends with the
// reason).
inline constexpr std::size_t kMaxAgentLineBytes = std::size_t{32} << 20;

class JsonRpcConnection {
  public:
    enum class Dispatch { Handled, NotHandled };
    // Offered every incoming message, in installation order, before the request handlers.
    using MessageHandler = std::function<boost::asio::awaitable<Dispatch>(const IncomingMessage&)>;
    // Offered every incoming line before it is parsed, in installation order: a handler that
    // takes a line (Handled) spares it the parse and the message handlers.
    using LineHandler = std::function<boost::asio::awaitable<Dispatch>(std::string_view line)>;
    // Must answer through the responder; an unanswered request gets -32603.
    using RequestHandler =
        std::function<boost::asio::awaitable<void>(const IncomingMessage&, Responder&)>;

    JsonRpcConnection(boost::asio::any_io_executor ex,
                      boost::asio::posix::stream_descriptor peer_stdin,
                      boost::asio::posix::stream_descriptor peer_stdout, std::string name);
    ~JsonRpcConnection();
    JsonRpcConnection(const JsonRpcConnection&) = delete;
    JsonRpcConnection& operator=(const JsonRpcConnection&) = delete;

    // Install before run().
    void on_line(LineHandler handler);
    // Lines of a megabyte or more that no line handler takes are parsed there instead of on the
    // connection's thread.
    void parse_large_lines_on(boost::asio::thread_pool::executor_type pool);
    void on_message(MessageHandler handler);
    void on_request(std::string method, RequestHandler handler);

    // Runs the reader and writer around `main` (which uses this connection); once main returns
    // they are stopped (queued output is flushed first, briefly) and both descriptors closed.
    // Returns main's result.
    boost::asio::awaitable<RpcResult<void>> run(boost::asio::awaitable<RpcResult<void>> main);

    PendingRequest start_request(std::string method, const nlohmann::json& params);
    boost::asio::awaitable<RpcReply> request(std::string method, nlohmann::json params);
    // Success once handed to the writer.
    RpcResult<void> notify(std::string method, const nlohmann::json& params);

    // True once the peer's output has ended.
    bool input_closed() const;
    const std::string& name() const;

  private:
    std::shared_ptr<detail::RpcCore> core_;
};

}  // namespace agent_abstraction::session
