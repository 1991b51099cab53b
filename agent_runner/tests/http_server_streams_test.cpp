// The HTTP server's event streams and handlers: chunks, the loop a stream is written from, clients
// that leave or stop reading, and shutdown.
#include "agent_runner/http_server/connection.hpp"
#include "agent_runner/tests/http_server_fixture.hpp"

namespace agent_runner::http_server {
namespace {

using namespace http_test;

TEST_F(HttpServerTest, EventStreamSendsOneChunkPerEventAndEndsWithItsSource) {
    start();
    RawClient client(port());
    client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto sender = probes_.stream_senders.take();
    ASSERT_TRUE(sender);
    const std::string& head = client.read_until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;

    ASSERT_TRUE(sender->try_send({"ping", R"({"n":1})"}));
    // Each event arrives on its own, as one chunk, while the stream stays open.
    const std::string first = chunk("event: ping\ndata: {\"n\":1}\n\n");
    EXPECT_TRUE(client.read_until(first).ends_with(first)) << client.received();
    ASSERT_TRUE(sender->try_send({std::nullopt, "{}"}));
    const std::string second = chunk("data: {}\n\n");
    EXPECT_TRUE(client.read_until(second).ends_with(first + second)) << client.received();

    // Events that are ready together leave together, in one chunk. They are queued while the
    // stream is held up writing an event larger than the socket's buffers, which this client
    // reads only afterwards (sent one by one, the stream could take them one by one).
    const std::string large_data(16 << 20, 'x');
    ASSERT_TRUE(sender->try_send({"large", large_data}));
    ASSERT_TRUE(sender->try_send({"a", "1"}));
    ASSERT_TRUE(sender->try_send({"b", "2"}));
    const std::string large = chunk("event: large\ndata: " + large_data + "\n\n");
    const std::string both = chunk("event: a\ndata: 1\n\nevent: b\ndata: 2\n\n");
    EXPECT_TRUE(client.read_until(both).ends_with(first + second + large + both));

    sender.reset();  // the source ends: last chunk, and the connection stays usable
    EXPECT_TRUE(client.read_until("\r\n0\r\n\r\n").ends_with("\r\n0\r\n\r\n"));
    client.send("GET /items/after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.read_until("after").ends_with("after"));

    // Through libcurl: a one-event stream is a complete, well-formed answer.
    CurlClient curl;
    const Reply once = curl.request("GET", url("/once"));
    EXPECT_EQ(once.code, CURLE_OK);
    EXPECT_EQ(once.status, 200);
    EXPECT_EQ(once.body, "event: end_turn\ndata: {\"x\":1}\n\n");
    EXPECT_EQ(header_of(once, "content-type"), "text/event-stream");
}

// A stream whose events are made on another loop (an agent's) is written from that loop: the
// connection moves there with what its client sent ahead, serves its next request there, and a
// control loop held up by blocking work stalls none of it.
TEST_F(HttpServerTest, AStreamIsWrittenFromTheLoopOfItsEvents) {
    ASSERT_EQ(rt_.loop_count(), 2u);
    probes_.stream_loop = rt_.place("project");
    ASSERT_EQ(probes_.stream_loop.loop(), 1u);
    start();
    auto thread_of = [](boost::asio::any_io_executor ex) {
        return boost::asio::co_spawn(
                   ex,
                   []() -> boost::asio::awaitable<std::thread::id> {
                       co_return std::this_thread::get_id();
                   }(),
                   boost::asio::use_future)
            .get();
    };
    const std::thread::id control = thread_of(rt_.executor());
    const std::thread::id stream_loop = thread_of(probes_.stream_loop.executor());

    RawClient client(port());
    client.send(
        "GET /placed-events HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /items/after HTTP/1.1\r\nHost: x\r\n\r\n");
    auto sender = probes_.stream_senders.take();
    ASSERT_TRUE(sender);
    EXPECT_TRUE(client.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));

    // Blocking work on the control loop (shared: the handler may outlive this test's frame).
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(rt_.executor(), [held, release] {
        *held = true;
        eventually([&] { return release->load(); });
        *held = false;
    });
    ASSERT_TRUE(eventually([&] { return held->load(); }));
    ASSERT_TRUE(sender->try_send({"ping", R"({"n":1})"}));
    const std::string first = chunk("event: ping\ndata: {\"n\":1}\n\n");
    const bool arrived = client.read_until(first).ends_with(first);
    const bool control_still_held = held->load();
    *release = true;
    EXPECT_TRUE(arrived) << client.received();
    EXPECT_TRUE(control_still_held);
    EXPECT_EQ(probes_.placed_source->threads(), std::set<std::thread::id>{stream_loop});
    EXPECT_NE(stream_loop, control);

    sender.reset();  // the stream ends; the request sent ahead is answered on the same connection
    const std::string& all = client.read_until("after");
    EXPECT_TRUE(all.ends_with("after")) << all;
    EXPECT_NE(all.find(first + "0\r\n\r\nHTTP/1.1 200 "), std::string::npos) << all;
}

// Whether or not its connection moved to the loop of its events, a stream notices its client
// leaving, and the connection is shut and closed in order.
TEST_F(HttpServerTest, EventStreamNoticesAClientThatLeaves) {
    base::log::ScopedCapture logs(base::log::LevelFilter::Trace, "agent_runner::http_server");
    probes_.other_loop = rt_.place("project");
    start();
    for (const std::string_view path : {"/events", "/other-placed-events"}) {
        SCOPED_TRACE(path);
        logs.clear();
        const std::size_t held_before = detail::live_connections;
        RawClient client(port());
        auto sender = open_stream(client, path);
        ASSERT_FALSE(sender.is_closed());
        const auto closed_at = Clock::now();
        client.close();
        // No event is pending: the server must see the closed socket by itself.
        ASSERT_TRUE(eventually([&] { return sender.is_closed(); }));
        EXPECT_LT(Clock::now() - closed_at, 5s);
        // Once nothing holds the connection any more its task has ended, and any failure of it
        // has been reported.
        ASSERT_TRUE(eventually([&] { return detail::live_connections <= held_before; }));
        // A client leaving is how streams end: no warning.
        EXPECT_TRUE(logs.mentions("event stream client went away"));
        for (const auto& r : logs.records())
            EXPECT_LT(r.level, base::log::Level::Warn) << r.text();
    }
}

// A keep-alive connection whose streams alternate between two loops moves each time; it is
// handed over, not served from inside the frame of the loop it left, so however often it moves
// only the one connection is held.
TEST_F(HttpServerThreeLoopTest, AConnectionMovingBetweenLoopsIsHandedOverNotNested) {
    probes_.stream_loop = rt_.place("one");
    probes_.other_loop = rt_.place("two");
    ASSERT_NE(probes_.stream_loop.loop(), probes_.other_loop.loop());
    start();
    const std::size_t held_before = detail::live_connections;
    RawClient client(port());
    constexpr int kHops = 16;
    for (int hop = 1; hop <= kHops; ++hop) {
        auto sender = open_stream(client, hop % 2 ? "/placed-events" : "/other-placed-events");
        ASSERT_TRUE(sender.try_send({"hop", std::to_string(hop)}));
        sender = {};  // the stream ends; the connection waits for its next request
        const std::string end = "data: " + std::to_string(hop) + "\n\n\r\n0\r\n\r\n";
        ASSERT_TRUE(client.read_until(end).ends_with(end)) << client.received();
    }
    EXPECT_TRUE(eventually([&] { return detail::live_connections <= held_before + 1; }, 10s))
        << detail::live_connections - held_before << " connections held after " << kHops
        << " moves";
    // It still serves on the loop it moved to last, and counts as open until it ends: the server
    // waits for it on shutdown, which ends its wait for a next request.
    client.send("GET /items/after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.read_until("after").ends_with("after"));
    EXPECT_EQ(served_.wait_for(0s), std::future_status::timeout);
    shutdown_.cancel();
    EXPECT_TRUE(client.wait_closed(5s));
    client.close();
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return detail::live_connections <= held_before; }));
}

TEST_F(HttpServerTest, EventStreamOfAClientThatStopsReadingEndsAtTheWriteLimit) {
    base::log::ScopedCapture logs(base::log::LevelFilter::Trace, "agent_runner::http_server");
    start(ServerOptions{.write_timeout = 300ms});
    RawClient client(port());
    auto sender = open_stream(client);
    // The client reads nothing more: the socket's buffers fill, the write stalls, and the
    // stream gives up on it once the write has taken the limit.
    const std::string blob(16 * 1024, 'x');
    ASSERT_TRUE(eventually(
        [&] {
            (void)sender.try_send({"e", blob});
            return sender.is_closed();
        },
        30s));
    ASSERT_TRUE(eventually([&] { return logs.mentions("client stopped reading"); }));
    for (const auto& r : logs.records())
        EXPECT_LT(r.level, base::log::Level::Warn) << r.text();
}

TEST_F(HttpServerTest, EventStreamEndsOnItsEndToken) {
    start();
    RawClient client(port());
    auto sender = open_stream(client, "/ended-events");
    auto end = probes_.stream_ends.take();
    ASSERT_TRUE(end);
    ASSERT_TRUE(sender.try_send({"a", "1"}));
    client.read_until("data: 1");
    end->cancel();  // e.g. a newer client took the session over
    EXPECT_TRUE(client.read_until("\r\n0\r\n\r\n").ends_with("\r\n0\r\n\r\n")) << client.received();
    EXPECT_TRUE(eventually([&] { return sender.is_closed(); }));
}

TEST_F(HttpServerTest, HandlerIsCancelledWhenItsClientLeaves) {
    start();
    RawClient client(port());
    client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return probes_.slow_started.load(); }));
    client.close();
    EXPECT_TRUE(eventually([&] { return probes_.slow_abandoned.load(); }, 5s));
    EXPECT_FALSE(probes_.slow_finished);
}

// A request that was pipelined behind one whose handler waited is watched all the same.
TEST_F(HttpServerTest, APipelinedHandlerIsCancelledWhenItsClientLeaves) {
    start();
    RawClient client(port());
    client.send("GET /brief HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // /brief's answer; /slow, already read with it, runs from then on.
    ASSERT_NE(client.read_until("slow done").find("slow done"), std::string::npos);
    client.close();
    EXPECT_TRUE(eventually([&] { return probes_.slow_abandoned.load(); }, 10s));
}

TEST_F(HttpServerTest, ShutdownEndsStreamsAndIdleConnectionsPromptly) {
    start();
    RawClient stream(port());
    auto sender = open_stream(stream);

    RawClient idle(port());
    idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    idle.read_until("healthy\"}");

    RawClient busy(port());
    busy.send("GET /brief HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return probes_.slow_started.load(); }));

    const auto cancelled_at = Clock::now();
    shutdown_.cancel();
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled_at, 3s);
    EXPECT_TRUE(served_.get().has_value());

    EXPECT_TRUE(stream.wait_closed(1s));
    EXPECT_TRUE(stream.received().ends_with("\r\n0\r\n\r\n")) << stream.received();
    EXPECT_TRUE(idle.wait_closed(1s));
    // The request being handled was answered, and told that the connection closes.
    EXPECT_TRUE(busy.wait_closed(1s));
    EXPECT_NE(busy.received().find("Connection: close\r\n"), std::string::npos) << busy.received();
    EXPECT_TRUE(busy.received().ends_with("slow done")) << busy.received();

    RawClient late(port());
    EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace agent_runner::http_server
