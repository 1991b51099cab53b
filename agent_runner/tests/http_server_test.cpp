// The HTTP server against real clients: libcurl for ordinary exchanges, raw sockets where the test
// must control the bytes (declared lengths, chunked bodies, vanishing clients).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runner/http_server/extract.hpp"
#include "agent_runner/http_server/peer_user.hpp"
#include "agent_runner/http_server/server.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/capture.hpp"
#include "base/tests/test_support.hpp"

namespace agent_runner::http_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ids {
    std::string user_id;
    std::string project_id;
    std::optional<std::string> session_id;
};

auto json_schema(shared_types::json::tag<Ids>) {
    namespace j = shared_types::json;
    return j::record<Ids>("Ids", j::field("user_id", &Ids::user_id),
                          j::field("project_id", &Ids::project_id),
                          j::field("session_id", &Ids::session_id));
}

// ---------------------------------------------------------------------------------------------
// Clients

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    long new_connections = 0;
};

std::string header_of(const Reply& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' '))
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

// One libcurl handle: requests made through the same client may reuse its connection.
class CurlClient {
  public:
    CurlClient() : easy_(curl_easy_init()) {}
    ~CurlClient() { curl_easy_cleanup(easy_); }

    Reply request(const std::string& method, const std::string& url,
                  const std::vector<std::string>& headers = {},
                  std::optional<std::string> body = std::nullopt, bool http10 = false) {
        Reply reply;
        curl_easy_reset(easy_);
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &reply.headers);
        if (http10)
            curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
        if (body) {
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size()));
        }
        curl_slist* list = nullptr;
        for (const std::string& h : headers)
            list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
        reply.code = curl_easy_perform(easy_);
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
        curl_slist_free_all(list);
        return reply;
    }

  private:
    CURL* easy_;
};

// A plain TCP client for exchanges that libcurl would tidy up.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(); }

    bool connected() const { return connected_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything received so far, read until `needle` shows up, the peer closes, or time runs out.
    const std::string& read_until(std::string_view needle, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        // Searched from where the last search stopped: answers may be megabytes.
        std::size_t from = 0;
        while (received_.find(needle, from) == std::string::npos && !eof_ &&
               Clock::now() < deadline) {
            from = received_.size() >= needle.size() ? received_.size() - needle.size() + 1 : 0;
            read_some(deadline);
        }
        return received_;
    }

    // True once the server closed the connection (within the limit).
    bool wait_closed(std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (!eof_ && Clock::now() < deadline)
            read_some(deadline);
        return eof_;
    }

    const std::string& received() const { return received_; }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    void read_some(Clock::time_point deadline) {
        pollfd p{fd_, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            return;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return;
        }
        received_.append(buf, static_cast<std::size_t>(n));
    }

    int fd_;
    bool connected_ = false;
    bool eof_ = false;
    std::string received_;
};

// One chunk of a chunked body as it appears on the wire.
std::string chunk(const std::string& payload) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", payload.size());
    return std::string(size) + "\r\n" + payload + "\r\n";
}

using base::test::eventually;

// ---------------------------------------------------------------------------------------------
// Server under test

// Hands what the handlers create (event senders) to the test thread.
template <class T>
class Slot {
  public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        cv_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
        auto out = std::move(value_);
        value_.reset();
        return out;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

// Where a stream's events were taken for writing.
class ThreadsOfPolls final : public SseSource {
  public:
    explicit ThreadsOfPolls(std::shared_ptr<SseSource> inner) : inner_(std::move(inner)) {}
    Poll poll(std::string& out, std::size_t limit) override {
        {
            std::lock_guard lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        return inner_->poll(out, limit);
    }
    boost::asio::awaitable<void> ready() override { return inner_->ready(); }
    void stop() override { inner_->stop(); }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    std::shared_ptr<SseSource> inner_;
    mutable std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

struct Probes {
    Slot<base::Sender<SseEvent>> stream_senders;
    base::LoopLease stream_loop;  // where /placed-events says its events are made
    std::shared_ptr<ThreadsOfPolls> placed_source;
    Slot<base::CancellationToken> stream_ends;
    std::atomic<bool> slow_started{false};
    std::atomic<bool> slow_finished{false};
    std::atomic<bool> slow_abandoned{false};
};

// Sets the flag when the coroutine frame holding it is destroyed without finishing.
struct AbandonFlag {
    std::atomic<bool>* flag;
    bool finished = false;
    ~AbandonFlag() {
        if (!finished)
            flag->store(true);
    }
};

boost::asio::awaitable<Response> now(Response r) {
    co_return r;
}

boost::asio::awaitable<Response> echo_ids(Request req) {
    auto ids = json_body<Ids>(req);
    if (!ids)
        co_return std::move(ids.error());
    co_return Response::json(200, "{\"user_id\":\"" + ids->user_id + "\"}");
}

boost::asio::awaitable<Response> echo_query(Request req) {
    auto ids = query<Ids>(req);
    if (!ids)
        co_return std::move(ids.error());
    co_return Response::text(200, ids->user_id + "|" + ids->session_id.value_or("-"));
}

boost::asio::awaitable<Response> echo_chat(Request req) {
    auto chat = chat_body(req);
    if (!chat)
        co_return std::move(chat.error());
    co_return Response::text(200, chat->user_id + ":" + chat->prompt);
}

boost::asio::awaitable<Response> slow(Probes& probes, std::chrono::milliseconds delay) {
    AbandonFlag guard{&probes.slow_abandoned};
    probes.slow_started = true;
    co_await base::sleep(delay);
    guard.finished = true;
    probes.slow_finished = true;
    co_return Response::text(200, "slow done");
}

boost::asio::awaitable<Response> fail_hard(Request) {
    throw std::runtime_error("handler broke");
    co_return Response::empty(200);
}

Router test_router(Probes& probes) {
    Router r;
    r.get("/health", [](Request) { return now(Response::json(200, R"({"status":"healthy"})")); });
    r.post("/ids", echo_ids);
    r.post("/chat", echo_chat);
    r.post("/cancel", echo_query);
    r.get("/items/{id}",
          [](Request req) { return now(Response::text(200, std::string(req.param("id")))); });
    r.get("/slow", [&probes](Request) { return slow(probes, 1h); });
    r.get("/brief", [&probes](Request) { return slow(probes, 400ms); });
    r.get("/boom", fail_hard);
    r.get("/events", [&probes](Request) {
        auto [tx, rx] = base::channel<SseEvent>(16);
        probes.stream_senders.put(tx);
        return now(Response::event_stream(sse_from_channel(std::move(rx))));
    });
    r.get("/ended-events", [&probes](Request) {
        auto [tx, rx] = base::channel<SseEvent>(16);
        base::CancellationToken end;
        probes.stream_senders.put(tx);
        probes.stream_ends.put(end);
        return now(Response::event_stream(sse_from_channel(std::move(rx)), end));
    });
    r.get("/placed-events", [&probes](Request) {
        auto [tx, rx] = base::channel<SseEvent>(16);
        probes.stream_senders.put(tx);
        probes.placed_source = std::make_shared<ThreadsOfPolls>(sse_from_channel(std::move(rx)));
        Response answer = Response::event_stream(probes.placed_source);
        answer.sse->loop = probes.stream_loop;
        return now(std::move(answer));
    });
    r.get("/once", [](Request) {
        return now(Response::event_stream(sse_from_events({{"end_turn", R"({"x":1})"}})));
    });
    return r;
}

class HttpServerTest : public ::testing::Test {
  protected:
    void start(ServerOptions options = {}) {
        auto bound = HttpServer::bind(rt_.executor(), test_router(probes_), options);
        ASSERT_TRUE(bound.has_value()) << bound.error().display();
        server_.emplace(std::move(*bound));
        served_ = boost::asio::co_spawn(rt_.make_strand(), server_->serve(shutdown_),
                                        boost::asio::use_future);
    }

    void TearDown() override {
        shutdown_.cancel();
        if (served_.valid()) {
            ASSERT_EQ(served_.wait_for(15s), std::future_status::ready);
        }
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    }
    std::uint16_t port() const { return server_->port(); }

    // Opens an event stream on `client` and returns the sender that feeds it, once the answer's
    // head has arrived.
    base::Sender<SseEvent> open_stream(RawClient& client, std::string_view path = "/events") {
        client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto sender = probes_.stream_senders.take();
        EXPECT_TRUE(sender);
        client.read_until("\r\n\r\n");
        return sender ? std::move(*sender) : base::Sender<SseEvent>();
    }

    base::Runtime rt_{2};
    Probes probes_;
    base::CancellationToken shutdown_;
    std::optional<HttpServer> server_;
    std::future<base::Result<>> served_;
};

// ---------------------------------------------------------------------------------------------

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
                   ex, []() -> boost::asio::awaitable<std::thread::id> {
                       co_return std::this_thread::get_id();
                   }(),
                   boost::asio::use_future)
            .get();
    };
    const std::thread::id control = thread_of(rt_.executor());
    const std::thread::id stream_loop = thread_of(probes_.stream_loop.executor());

    RawClient client(port());
    client.send("GET /placed-events HTTP/1.1\r\nHost: x\r\n\r\n"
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

TEST_F(HttpServerTest, EventStreamNoticesAClientThatLeaves) {
    base::log::ScopedCapture logs(base::log::LevelFilter::Trace, "agent_runner::http_server");
    start();
    RawClient client(port());
    auto sender = open_stream(client);
    ASSERT_FALSE(sender.is_closed());
    const auto closed_at = Clock::now();
    client.close();
    // No event is pending: the server must see the closed socket by itself.
    ASSERT_TRUE(eventually([&] { return sender.is_closed(); }));
    EXPECT_LT(Clock::now() - closed_at, 5s);
    // A client leaving is how streams end: no warning.
    ASSERT_TRUE(eventually([&] { return logs.mentions("event stream client went away"); }));
    for (const auto& r : logs.records())
        EXPECT_LT(r.level, base::log::Level::Warn) << r.text();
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

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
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
    for (const std::string id : {"first-one", "second-one"}) {
        client.send("GET /items/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(client.read_until(id).ends_with(id));
    }
    const auto answered_at = Clock::now();
    ASSERT_TRUE(client.wait_closed(30s));
    EXPECT_GE(Clock::now() - answered_at, 400ms);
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
    EXPECT_EQ(find_socket_owner("garbage\n\n   3: a b", "a", "b"), std::nullopt);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::uint32_t probe = 1;
    if (*reinterpret_cast<const unsigned char*>(&probe) != 1)
        GTEST_SKIP() << "table forms below are those of a little-endian host";
    EXPECT_EQ(proc_net_endpoint(a), "0100007F:1F90");
    EXPECT_EQ(proc_net_endpoint_mapped(a), "0000000000000000FFFF00000100007F:1F90");
}

TEST(PeerUser, AClientOfThisProcessIsOurOwnUser) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof server;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len), 0);
    RawClient client(ntohs(server.sin_port));
    ASSERT_TRUE(client.connected());
    sockaddr_in peer{};
    len = sizeof peer;
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(kernel_socket_owner(server, peer, AF_INET), ::geteuid());
    EXPECT_EQ(loopback_client_uid(server, peer), ::geteuid());
    sockaddr_in nobody = peer;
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
    options.kernel_owner = [](const sockaddr_in&, const sockaddr_in&) {
        return std::optional<uid_t>();
    };
    options.table_owner = [&](const sockaddr_in&, const sockaddr_in&) {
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
    ASSERT_TRUE(eventually([&] { return lookups.load() == 1; }));
    RawClient other(bound->port());
    other.send(health);
    EXPECT_NE(other.read_until("healthy").find("healthy"), std::string::npos);
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    EXPECT_NE(held.read_until("healthy").find("healthy"), std::string::npos);
    shutdown.cancel();
    EXPECT_EQ(served.wait_for(15s), std::future_status::ready);
}

TEST_F(HttpServerTest, TakenPortGivesTheSystemsError) {
    start();
    auto second = HttpServer::bind(rt_.executor(), Router{}, {.port = port()});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace agent_runner::http_server
