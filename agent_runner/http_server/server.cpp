// Accepting connections, capping how many are open, and turning away those that may not be served.
#include "agent_runner/http_server/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "agent_runner/http_server/connection.hpp"
#include "agent_runner/http_server/peer_user.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

namespace agent_runner::http_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kOtherUserText = "Forbidden: connection from another user refused";
using detail::ConnectionPtr;
using detail::kServerLog;
using detail::kTuple;

std::string os_error_text(const error_code& ec) {
    if (ec.category() == asio::error::get_system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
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

// A connection that may not be served: answered at once, without reading, then closed.
asio::awaitable<void> turn_away(const ConnectionPtr& c, Response answer,
                                std::chrono::milliseconds limit) {
    co_await detail::send_response(c, answer, 11, false, limit);
    co_await detail::close_connection(c);
}

// True when the process at the other end runs as our own user. The kernel's answer costs a
// message to it; the /proc tables, read only without one, go to the blocking pool.
asio::awaitable<bool> client_is_own_user(const Impl& impl, const tcp::socket& socket) {
    error_code ec1;
    error_code ec2;
    const tcp::endpoint local = socket.local_endpoint(ec1);
    const tcp::endpoint remote = socket.remote_endpoint(ec2);
    if (ec1 || ec2 || !local.address().is_v4() || !remote.address().is_v4())
        co_return false;
    sockaddr_in server{};
    sockaddr_in client{};
    std::memcpy(&server, local.data(), sizeof server);
    std::memcpy(&client, remote.data(), sizeof client);
    const ServerOptions& options = impl.options;
    std::optional<uid_t> uid = options.kernel_owner(server, client);
    if (!uid && options.blocking) {
        const auto lookup = [&options, &server, &client] {
            return options.table_owner(server, client);
        };
        uid = co_await base::run_blocking(*options.blocking, lookup);
    } else if (!uid) {
        uid = options.table_owner(server, client);
    }
    if (uid == ::geteuid())
        co_return true;
    MLOG_WARN(kServerLog, "[HTTP] refused a connection from port {}: {}", remote.port(),
              uid ? fmt::format("it belongs to uid {}", *uid)
                  : std::string("its owner could not be found"));
    co_return false;
}

// What the server holds for an admitted connection, until the last task serving it has ended.
class Held {
  public:
    Held(std::shared_ptr<Impl> impl, std::shared_ptr<ConnectionSlot> slot, base::Sender<char> alive)
        : alive_(std::move(alive)), impl_(std::move(impl)), slot_(std::move(slot)) {}
    ~Held() { impl_->release(slot_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    void set_waiting(bool waiting) { impl_->set_waiting(*slot_, waiting); }

  private:
    // serve() waits for the last one and holds the server until then. Declared first, so it goes
    // last: the server's state is never let go after serve() has returned, on a stream's loop.
    base::Sender<char> alive_;
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<ConnectionSlot> slot_;
};

// What every task that serves the connection shares; the last one to end releases its slot.
detail::ServingContextPtr serving_context(const std::shared_ptr<Impl>& impl,
                                          const std::shared_ptr<ConnectionSlot>& slot,
                                          const base::CancellationToken& shutdown,
                                          base::Sender<char> alive) {
    auto held = std::make_shared<Held>(impl, slot, std::move(alive));
    Held& record = *held;
    return std::make_shared<const detail::ServingContext>(detail::ServingContext{
        impl->router, impl->options, impl->port, shutdown, slot->evict,
        [&record](bool waiting) { record.set_waiting(waiting); }, std::move(held)});
}

asio::awaitable<void> serve_connection(std::shared_ptr<Impl> impl, ConnectionPtr c,
                                       base::CancellationToken shutdown, base::Sender<char> alive) {
    const ServerOptions& options = impl->options;
    struct StopTimer {
        const ConnectionPtr& c;
        ~StopTimer() { detail::stop_timer(c); }
    } stop_timer{c};
    if (options.own_user_only && !co_await client_is_own_user(*impl, c->socket)) {
        co_await turn_away(c, Response::text(403, std::string(kOtherUserText)),
                           options.write_timeout);
        co_return;
    }
    const std::shared_ptr<ConnectionSlot> slot = impl->admit(shutdown);
    if (!slot) {
        MLOG_WARN(kServerLog, "[HTTP] {} connections are busy; turning a new one away",
                  options.max_connections);
        co_await turn_away(c, Response::text(503, "Service Unavailable"), options.write_timeout);
        co_return;
    }
    detail::end_wait_on_evict(c, slot->evict);
    const detail::ServingContextPtr context =
        serving_context(impl, slot, shutdown, std::move(alive));
    co_await detail::serve(c, context);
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
                MLOG_WARN(kServerLog, "[HTTP] accept failed: {}", os_error_text(ec));
                co_await base::until_cancelled(shutdown,
                                               base::sleep(std::chrono::milliseconds(100)));
                continue;
            }
            failure = os_error_text(ec);
            break;
        }
        auto conn = std::make_shared<detail::Connection>(std::move(socket));
        detail::spawn_serving(conn, serve_connection(impl, conn, shutdown, alive_tx));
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
