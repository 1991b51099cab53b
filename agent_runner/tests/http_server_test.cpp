// The HTTP server's requests: admission, bodies and their limits, keep-alive, hostile framing,
// the time limits of a connection and the connection cap.
#include "agent_runner/tests/http_server_fixture.hpp"

namespace agent_runner::http_server {
namespace {

using namespace http_test;

TEST_F(HttpServerTest, RefusesAndPassesAsATable) {
    start();
    const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(port());
    const std::string json = "Content-Type: application/json";
    const std::string ids = R"({"user_id":"u1","project_id":"p1"})";
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        std::optional<std::string> body;
        long status;
        std::string body_prefix;
        bool exact = true;
        std::string content_type = "";  // checked when not empty
    };
    const std::string text_type = "text/plain; charset=utf-8";
    const Case cases[] = {
        {"GET", "/health", {}, {}, 200, R"({"status":"healthy"})", true, "application/json"},
        {"GET", "/nowhere", {}, {}, 404, ""},
        {"POST", "/nowhere", {json}, ids, 404, ""},
        {"POST", "/health", {}, "", 405, ""},
        {"GET", "/ids", {}, {}, 405, ""},
        {"POST",
         "/ids",
         {"Content-Type:"},
         ids,
         415,
         "Expected request with `Content-Type: application/json`",
         true,
         text_type},
        {"POST",
         "/ids",
         {"Content-Type: text/plain"},
         ids,
         415,
         "Expected request with `Content-Type: application/json`"},
        {"POST",
         "/ids",
         {json},
         "{\"user_id\":",
         400,
         "Failed to parse the request body as JSON: ",
         false,
         text_type},
        {"POST",
         "/ids",
         {json},
         R"({"project_id":"p"})",
         422,
         "Failed to deserialize the JSON body into the target type: missing field `user_id`",
         false,
         text_type},
        {"POST",
         "/ids",
         {json},
         std::string(2'097'153, ' '),
         413,
         "Failed to buffer the request body: length limit exceeded"},
        {"POST",
         "/ids",
         {"Content-Type: application/json; charset=utf-8"},
         ids,
         200,
         R"({"user_id":"u1"})"},
        {"POST",
         "/ids",
         {"Content-Type: application/problem+json"},
         ids,
         200,
         R"({"user_id":"u1"})"},
        {"POST",
         "/chat",
         {json},
         R"({"prompt":"p"})",
         422,
         "Failed to deserialize the JSON body into the target type: missing field `user_id`",
         false},
        {"POST", "/chat", {json}, R"({"user_id":"u","prompt":"你好"})", 200, "u:你好"},
        {"POST",
         "/cancel?project_id=p",
         {},
         "",
         400,
         "Failed to deserialize query string: missing field `user_id`"},
        {"POST",
         "/cancel?user_id=a&user_id=b&project_id=p",
         {},
         "",
         400,
         "Failed to deserialize query string: duplicate field `user_id`"},
        // Cancel parameters in a body instead of the query are not read.
        {"POST",
         "/cancel",
         {json},
         ids,
         400,
         "Failed to deserialize query string: missing field `user_id`"},
        {"POST", "/cancel?user_id=a%20b&project_id=p&session_id=s", {}, "", 200, "a b|s"},
        {"GET", "/items/a%2Fb%20c", {}, {}, 200, "a/b c"},
        {"GET", "/items/%C3%28", {}, {}, 400, "Invalid URL: ", false, text_type},
        {"GET", "/boom", {}, {}, 500, "Internal Server Error"},
        // Browsers name the page's origin: only this server's own may pass.
        {"GET",
         "/health",
         {"Origin: http://evil.example"},
         {},
         403,
         "Forbidden: cross-origin request refused",
         true,
         text_type},
        {"POST",
         "/ids",
         {json, "Origin: http://evil.example:" + std::to_string(port())},
         ids,
         403,
         "Forbidden: cross-origin request refused"},
        {"GET", "/nowhere", {"Origin: null"}, {}, 403, "Forbidden: cross-origin request refused"},
        {"POST", "/ids", {json, own_origin}, ids, 200, R"({"user_id":"u1"})"},
        {"GET",
         "/health",
         {"Origin: http://localhost:" + std::to_string(port())},
         {},
         200,
         R"({"status":"healthy"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " -> " + std::to_string(c.status));
        CurlClient client;
        const Reply r = client.request(c.method, url(c.path), c.headers, c.body);
        ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, c.status);
        if (c.exact) {
            EXPECT_EQ(r.body, c.body_prefix);
        } else {
            EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
        }
        if (!c.content_type.empty()) {
            EXPECT_EQ(header_of(r, "content-type"), c.content_type);
        }
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(r.headers.count("content-type"), 0u);
        }
        if (c.status == 405) {
            EXPECT_FALSE(header_of(r, "allow").empty());
        }
    }
}

TEST_F(HttpServerTest, DeclaredBodyOverTheLimitIsRefusedBeforeItIsSent) {
    start();
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    // 52,428,801 bytes announced, none sent: the answer must come anyway.
    client.send(
        "POST /ids HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 52428801\r\n\r\n");
    const std::string& got = client.read_until("length limit exceeded");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
    EXPECT_NE(got.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nlength limit exceeded")) << got;
    EXPECT_TRUE(client.wait_closed());  // the unread body makes the connection unusable

    // Exactly at the limit is no refusal of the router (the JSON reader's own limit answers).
    CurlClient curl;
    const Reply at_limit = curl.request("POST", url("/ids"), {"Content-Type: application/json"},
                                        std::string(52'428'800, ' '));
    EXPECT_EQ(at_limit.status, 413);
    EXPECT_EQ(at_limit.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(HttpServerTest, ChunkedBodyIsCutOffAtTheLimit) {
    start({.body_limit = 1000});
    RawClient client(port());
    client.send(
        "POST /ids HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    const std::string part(600, ' ');
    client.send(chunk(part));
    client.send(chunk(part) + "0\r\n\r\n");
    const std::string& got = client.read_until("length limit exceeded");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;

    // Under the limit a chunked body reaches the handler whole.
    RawClient small(port());
    small.send(
        "POST /ids HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "10\r\n{\"user_id\":\"u\",\"\r\n"
        "10\r\nproject_id\":\"p\"}\r\n0\r\n\r\n");
    ASSERT_TRUE(small.wait_closed());
    EXPECT_TRUE(small.received().starts_with("HTTP/1.1 200 ")) << small.received();
    EXPECT_TRUE(small.received().ends_with(R"({"user_id":"u"})")) << small.received();
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    start();
    CurlClient client;
    long connections = 0;
    for (const char* path : {"/health", "/nowhere", "/items/1", "/health"}) {
        const Reply r = client.request("GET", url(path));
        ASSERT_EQ(r.code, CURLE_OK);
        connections += r.new_connections;
    }
    const Reply posted = client.request("POST", url("/ids"), {"Content-Type: application/json"},
                                        R"({"user_id":"u","project_id":"p"})");
    EXPECT_EQ(posted.status, 200);
    connections += posted.new_connections;
    EXPECT_EQ(connections, 1);

    // HTTP/1.0 without keep-alive: answered, then closed.
    RawClient old(port());
    old.send("GET /health HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old.wait_closed());
    EXPECT_TRUE(old.received().starts_with("HTTP/1.0 200 ")) << old.received();

    // A request sent while the previous one is still handled is kept, not lost.
    RawClient pipelined(port());
    pipelined.send(
        "GET /brief HTTP/1.1\r\nHost: x\r\n\r\nGET /items/second HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string& both = pipelined.read_until("second");
    EXPECT_NE(both.find("slow done"), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with("second")) << both;
}

// Heads and bodies that two parsers on the way could frame differently, and unbounded parts of a
// request: each is answered once, and the connection closed, so nothing after it is read as a
// request of its own.
TEST_F(HttpServerTest, HostileFramingIsAnsweredOnceAndClosed) {
    start();
    const std::string smuggled = "GET /items/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST /ids HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::string endless(200'000, 'a');
    struct Case {
        std::string name;
        std::string bytes;
        std::string status_line;
    };
    const Case cases[] = {
        {"coding without chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 "},
        {"coding before chunked",
         post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk("{}") + "0\r\n\r\n" + smuggled,
         "HTTP/1.1 501 "},
        {"length and chunked",
         post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"chunked in 1.0",
         "POST /ids HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         "HTTP/1.1 400 "},
        {"no host", "GET /health HTTP/1.1\r\n\r\n" + smuggled, "HTTP/1.1 400 "},
        {"two hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"two origins",
         "GET /health HTTP/1.1\r\nHost: x\r\nOrigin: http://127.0.0.1:" + std::to_string(port()) +
             "\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 403 "},
        {"endless chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n5;" + endless,
         "HTTP/1.1 413 "},
        {"endless trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{}") + "0\r\nX-T: " + endless,
         "HTTP/1.1 413 "},
        {"endless header field", "GET /health HTTP/1.1\r\nHost: x\r\nX-L: " + endless,
         "HTTP/1.1 431 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        client.send(c.bytes);
        ASSERT_TRUE(client.wait_closed()) << client.received();
        EXPECT_TRUE(client.received().starts_with(c.status_line)) << client.received();
        EXPECT_EQ(count_of(client.received(), "HTTP/1.1 "), 1u) << client.received();
        EXPECT_EQ(client.received().find("smuggled"), std::string::npos) << client.received();
    }
    // Still serving.
    CurlClient curl;
    EXPECT_EQ(curl.request("GET", url("/health")).status, 200);
}

TEST_F(HttpServerTest, ARequestThatTricklesInIsCutAtItsTimeLimit) {
    start({.request_timeout = 500ms});
    const std::string head = "POST /ids HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    for (const std::string& part : {head, head + "Content-Length: 40\r\n\r\n{\"user_id\""}) {
        SCOPED_TRACE(part);
        RawClient client(port());
        client.send(part);
        const auto sent_at = Clock::now();
        // One byte now and then keeps no request alive past its limit.
        while (!client.wait_closed(100ms) && Clock::now() - sent_at < 20s)
            client.send("X");
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 408 "))
            << "[" << client.received() << "]";
        EXPECT_LT(Clock::now() - sent_at, 15s);
    }
    // An idle keep-alive connection is not a trickling request.
    RawClient idle(port());
    EXPECT_FALSE(idle.wait_closed(1500ms));
    idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.read_until("healthy").find("200 OK"), std::string::npos);
}

// The connection's one timer serves the idle wait and the request limit in turn: a request in
// between moves the idle limit on, and the connection still closes once it is idle long enough.
TEST_F(HttpServerTest, AnIdleKeepAliveConnectionIsClosedAfterItsIdleLimit) {
    start({.idle_timeout = 400ms, .request_timeout = 30s});
    RawClient client(port());
    // Taken before the last request: the idle limit runs from the server's answer, which the
    // client may read a little later than it was written.
    auto last_sent_at = Clock::now();
    for (const std::string id : {"first-one", "second-one"}) {
        last_sent_at = Clock::now();
        client.send("GET /items/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(client.read_until(id).ends_with(id));
    }
    ASSERT_TRUE(client.wait_closed(30s));
    EXPECT_GE(Clock::now() - last_sent_at, 400ms);
}

TEST_F(HttpServerTest, AtTheConnectionCapIdleConnectionsMakeRoomAndBusyOnesDoNot) {
    start({.max_connections = 3});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Every new connection finds room: an idle one is closed for it.
    CurlClient curl;
    EXPECT_EQ(curl.request("GET", url("/health")).status, 200);
    // Six opened, room for three, one more for curl: at least four were closed.
    EXPECT_TRUE(eventually([&] {
        std::size_t closed = 0;
        for (auto& c : idle)
            closed += c->wait_closed(1ms) ? 1 : 0;
        return closed >= 4;
    }));
    idle.clear();

    // Streams being served are never closed for a newcomer; it is turned away instead.
    std::vector<std::unique_ptr<RawClient>> busy;
    std::vector<base::Sender<SseEvent>> senders;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<RawClient>(port()));
        senders.push_back(open_stream(*busy.back()));
    }
    RawClient late(port());
    ASSERT_TRUE(late.wait_closed());
    EXPECT_TRUE(late.received().starts_with("HTTP/1.1 503 ")) << late.received();
    for (auto& s : senders)
        EXPECT_FALSE(s.is_closed());
    senders.pop_back();  // one stream ends: its connection idles and can make room again
    busy.back()->read_until("\r\n0\r\n\r\n");
    // The server sees that connection idle only once it has written the stream's end.
    EXPECT_TRUE(eventually([&] { return curl.request("GET", url("/health")).status == 200; }));
}

TEST_F(HttpServerTest, TakenPortGivesTheSystemsError) {
    start();
    auto second = HttpServer::bind(rt_.executor(), Router{}, {.port = port()});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace agent_runner::http_server
