// Which local user a client of the HTTP server is: the socket tables, the kernel's lookup, and the
// table lookup on the blocking pool.
#include "agent_runner/tests/http_server_fixture.hpp"

namespace agent_runner::http_server {
namespace {

using namespace http_test;

// Row 0 is the listener, row 1 the server's end of the connection and row 2 the client's. Rows 1
// and 2 hold the same two endpoints swapped and differ in uid, so 1001 shows that the client's row
// was picked.
TEST(PeerUser, FindsTheOwnerOfTheClientSocket) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
        "       0 11 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 "
        "       0 12 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001 "
        "       0 13 1 0000000000000000 20 4 30 10 -1\n";
    EXPECT_EQ(find_socket_owner(table, "0100007F:D431", "0100007F:1F90"), 1001u);
    EXPECT_EQ(find_socket_owner(table, "0100007F:D432", "0100007F:1F90"), std::nullopt);
    // A row with too few fields must be passed over, even though its two addresses match.
    EXPECT_EQ(find_socket_owner("garbage\n\n   3: a b", "a", "b"), std::nullopt);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::uint32_t probe = 1;
    // Comes after the table lookups, which do not depend on byte order and so run on every host.
    if (*reinterpret_cast<const unsigned char*>(&probe) != 1)
        GTEST_SKIP() << "table forms below are those of a little-endian host";
    EXPECT_EQ(proc_net_endpoint(a), "0100007F:1F90");
    // The IPv4-mapped IPv6 form, printed as four 32-bit words in host order: two of zeros,
    // FFFF0000, then 0100007F. 1F90 is 8080.
    EXPECT_EQ(proc_net_endpoint_mapped(a), "0000000000000000FFFF00000100007F:1F90");
}

TEST(PeerUser, AClientOfThisProcessIsOurOwnUser) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof server;
    // Port 0 lets the kernel choose a free one; getsockname then fills in the number for the
    // client and the lookups.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len), 0);
    // The kernel completes the connection from the backlog, so this returns even though accept
    // comes later on the same thread.
    RawClient client(ntohs(server.sin_port));
    ASSERT_TRUE(client.connected());
    sockaddr_in peer{};
    len = sizeof peer;
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(kernel_socket_owner(server, peer, AF_INET), ::geteuid());
    EXPECT_EQ(loopback_client_uid(server, peer), ::geteuid());
    sockaddr_in nobody = peer;
    // Flipping the lowest bit gives a port that surely differs, 54321 becoming 54320, so no client
    // of this listener has it.
    nobody.sin_port = htons(static_cast<std::uint16_t>(ntohs(peer.sin_port) ^ 1));
    EXPECT_EQ(kernel_socket_owner(server, nobody, AF_INET), std::nullopt);
    EXPECT_EQ(loopback_client_uid(server, nobody), std::nullopt);
    ::close(accepted);
    ::close(listener);
}

// Without the kernel's socket lookup a client's owner is read from the /proc tables, on the
// blocking pool: the one event thread goes on serving other connections meanwhile.
TEST(HttpServerOwner, TheTableLookupLeavesTheEventThreadFree) {
    base::Runtime rt;  // one event thread
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> lookups{0};
    ServerOptions options;
    options.blocking = rt.blocking_executor();
    // No answer from the kernel's lookup is what sends the server on to table_owner.
    options.kernel_owner = [](const sockaddr_in&, const sockaddr_in&) {
        return std::optional<uid_t>();
    };
    options.table_owner = [&](const sockaddr_in&, const sockaddr_in&) {
        // The count goes up before the wait, so the test can see the lookup start; later ones
        // return at once.
        if (lookups++ == 0) {  // the first lookup is slow
            std::unique_lock lock(mu);
            cv.wait_for(lock, 30s, [&] { return released; });
        }
        return std::optional<uid_t>(::geteuid());
    };
    Probes probes;
    auto bound = HttpServer::bind(rt.executor(), test_router(probes), options);
    ASSERT_TRUE(bound.has_value()) << bound.error().display();
    base::CancellationToken shutdown;
    auto served =
        boost::asio::co_spawn(rt.make_strand(), bound->serve(shutdown), boost::asio::use_future);
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    RawClient held(bound->port());
    held.send(health);
    // Makes sure that the held client has the slow lookup before another connects.
    ASSERT_TRUE(eventually([&] { return lookups.load() == 1; }));
    RawClient other(bound->port());
    other.send(health);
    // The hold lasts up to 30 s and this read 10 s, so the answer cannot come from the hold
    // running out.
    EXPECT_NE(other.read_until("healthy").find("healthy"), std::string::npos);
    {
        // Set under the lock, or the wake-up could fall between the waiter's check and its wait.
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    EXPECT_NE(held.read_until("healthy").find("healthy"), std::string::npos);
    shutdown.cancel();
    EXPECT_EQ(served.wait_for(15s), std::future_status::ready);
}

}  // namespace
}  // namespace agent_runner::http_server
