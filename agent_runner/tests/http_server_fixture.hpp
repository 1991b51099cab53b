/*
 * Runs a real server inside the test process and talks to it over loopback TCP. HttpServerTest
 * binds it to test_router, whose handlers share one Probes object with the test thread: a
 * streaming handler puts its event sender into a Slot, the test takes it and feeds events, and the
 * answer is read back through a client. Loops in Probes must be set before the request that uses
 * them, and start() must succeed before port() or url() is called. Cancelling shutdown_ ends
 * serving, which served_ then reports.
 */
#pragma once
// The HTTP server's tests against real clients: libcurl for ordinary exchanges, raw sockets where
// the test must control the bytes (declared lengths, chunked bodies, vanishing clients), and the
// server under test with its probing routes.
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

namespace agent_runner::http_server::http_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ids {
    std::string user_id;
    std::string project_id;
    std::optional<std::string> session_id;
};

inline auto json_schema(shared_types::json::tag<Ids>) {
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
    // Connections opened for this request: 0 means that an earlier one was reused.
    long new_connections = 0;
};

inline std::string header_of(const Reply& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// Appends because libcurl may deliver a body in several pieces. Returning anything but the size
// offered would make libcurl abort the transfer.
inline std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Called by libcurl for one header line at a time, the status line and the blank last line
// included; those have no colon and are skipped. "Content-Type: text/plain\r\n" is stored as
// content-type with the value text/plain, and a repeated header keeps its last value.
inline std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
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
        // Drops the options of the previous request, with their pointers into its dead Reply, but
        // keeps the open connections that make reuse possible.
        curl_easy_reset(easy_);
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        // Keeps proxy settings in the environment from diverting loopback requests.
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &reply.headers);
        if (http10)
            curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
        if (body) {
            // libcurl keeps this pointer without copying, so body must outlive curl_easy_perform;
            // the explicit size lets it contain zero bytes.
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size()));
        }
        curl_slist* list = nullptr;
        // Each string is copied into the list, but the handle only borrows the list itself, so it
        // is freed after the transfer.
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
    // A refused connection is recorded, not raised, so that a test can check that the server no
    // longer listens.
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
            // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error instead of a SIGPIPE that would kill the test
            // process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything received so far, read until `needle` shows up, the peer closes, or time runs out.
    const std::string& read_until(std::string_view needle, std::chrono::milliseconds limit = 10s) {
        // Each call searches all bytes received since connecting, so a needle from an earlier
        // answer matches at once. On a timeout or close the returned text simply lacks the needle,
        // which the caller must check.
        const auto deadline = Clock::now() + limit;
        // Searched from where the last search stopped: answers may be megabytes.
        std::size_t from = 0;
        while (received_.find(needle, from) == std::string::npos && !eof_ &&
               Clock::now() < deadline) {
            // Backs up by the needle's length less one, as the needle may be split between reads:
            // with 10 bytes received and a needle of 4, the search resumes at 7, so three bytes
            // that already match still count.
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
        // Keeps a second close, such as the destructor's, from hitting a descriptor number that
        // may have been reused.
        fd_ = -1;
    }

  private:
    void read_some(Clock::time_point deadline) {
        pollfd p{fd_, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped at 0 because poll takes a negative timeout as waiting without end.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            return;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close; an error such as a reset counts as closed too.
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
inline std::string chunk(const std::string& payload) {
    // The size is in hexadecimal: a 16-byte payload starts with "10\r\n". An empty payload gives
    // "0\r\n\r\n", which ends a chunked body.
    char size[32];
    std::snprintf(size, sizeof size, "%zx", payload.size());
    return std::string(size) + "\r\n" + payload + "\r\n";
}

using base::test::eventually;

// How often `needle` stands in `text`.
inline std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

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
        // A moved-from optional still has a value, so without the reset the next take would return
        // at once with an emptied one.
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
    base::LoopLease other_loop;   // where /other-placed-events says its events are made
    // Assigned by the handler after the sender has gone into its slot, so read it only once the
    // answer's head has arrived.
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

// Wraps a ready answer in a coroutine. r is taken by value since the body runs only once awaited,
// after the caller's temporaries are gone.
inline boost::asio::awaitable<Response> now(Response r) {
    co_return r;
}

inline boost::asio::awaitable<Response> echo_ids(Request req) {
    auto ids = json_body<Ids>(req);
    if (!ids)
        co_return std::move(ids.error());
    co_return Response::json(200, "{\"user_id\":\"" + ids->user_id + "\"}");
}

inline boost::asio::awaitable<Response> echo_query(Request req) {
    auto ids = query<Ids>(req);
    if (!ids)
        co_return std::move(ids.error());
    co_return Response::text(200, ids->user_id + "|" + ids->session_id.value_or("-"));
}

inline boost::asio::awaitable<Response> echo_chat(Request req) {
    auto chat = chat_body(req);
    if (!chat)
        co_return std::move(chat.error());
    co_return Response::text(200, chat->user_id + ":" + chat->prompt);
}

inline boost::asio::awaitable<Response> slow(Probes& probes, std::chrono::milliseconds delay) {
    // Built before slow_started is set, so a test that has seen the start can rely on
    // slow_abandoned once the frame is destroyed early.
    AbandonFlag guard{&probes.slow_abandoned};
    probes.slow_started = true;
    co_await base::sleep(delay);
    guard.finished = true;
    probes.slow_finished = true;
    co_return Response::text(200, "slow done");
}

inline boost::asio::awaitable<Response> fail_hard(Request) {
    throw std::runtime_error("handler broke");
    // Never reached, but its co_return makes this function a coroutine: the exception comes out
    // when the handler is awaited, not when it is called.
    co_return Response::empty(200);
}

// The handlers keep a reference to probes, which must therefore outlive the router and the
// requests it serves.
inline Router test_router(Probes& probes) {
    Router r;
    r.get("/health", [](Request) { return now(Response::json(200, R"({"status":"healthy"})")); });
    r.post("/ids", echo_ids);
    r.post("/chat", echo_chat);
    r.post("/cancel", echo_query);
    r.get("/items/{id}",
          [](Request req) { return now(Response::text(200, std::string(req.param("id")))); });
    // Far longer than a test runs, so that only cancellation ends this handler; /brief is the one
    // that finishes.
    r.get("/slow", [&probes](Request) { return slow(probes, 1h); });
    r.get("/brief", [&probes](Request) { return slow(probes, 400ms); });
    r.get("/boom", fail_hard);
    r.get("/events", [&probes](Request) {
        auto [tx, rx] = base::channel<SseEvent>(16);
        // The slot gets a copy and the local tx dies on return, so the test's sender alone keeps
        // the stream open; dropping it ends the stream.
        probes.stream_senders.put(tx);
        return now(Response::event_stream(sse_from_channel(std::move(rx))));
    });
    r.get("/ended-events", [&probes](Request) {
        auto [tx, rx] = base::channel<SseEvent>(16);
        base::CancellationToken end;
        probes.stream_senders.put(tx);
        // Shares its state with the token given to the stream, so cancelling the test's copy ends
        // the stream while the sender is still held.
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
    r.get("/other-placed-events", [&probes](Request) {
        auto [tx, rx] = base::channel<SseEvent>(16);
        probes.stream_senders.put(tx);
        Response answer = Response::event_stream(sse_from_channel(std::move(rx)));
        answer.sse->loop = probes.other_loop;
        return now(std::move(answer));
    });
    r.get("/once", [](Request) {
        return now(Response::event_stream(sse_from_events({{"end_turn", R"({"x":1})"}})));
    });
    return r;
}

class HttpServerTest : public ::testing::Test {
  protected:
    explicit HttpServerTest(std::size_t loops = 2) : rt_(loops) {}

    void start(ServerOptions options = {}) {
        auto bound = HttpServer::bind(rt_.executor(), test_router(probes_), options);
        ASSERT_TRUE(bound.has_value()) << bound.error().display();
        // The server must reach its final place before serve is called, as the coroutine goes on
        // using it there.
        server_.emplace(std::move(*bound));
        served_ = boost::asio::co_spawn(rt_.make_strand(), server_->serve(shutdown_),
                                        boost::asio::use_future);
    }

    void TearDown() override {
        shutdown_.cancel();
        // Not valid if start was never called or the test has already taken the result with get().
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
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; on
        // failure the caller gets a default-constructed sender.
        EXPECT_TRUE(sender);
        client.read_until("\r\n\r\n");
        return sender ? std::move(*sender) : base::Sender<SseEvent>();
    }

    // Order matters: members are destroyed from the last to the first, so server_ goes before the
    // probes_ its handlers refer to, and rt_ goes last.
    base::Runtime rt_;
    Probes probes_;
    base::CancellationToken shutdown_;
    std::optional<HttpServer> server_;
    std::future<base::Result<>> served_;
};

// For streams whose events are made on two different stream loops.
class HttpServerThreeLoopTest : public HttpServerTest {
  protected:
    // One loop for control and two for streams, so that stream_loop and other_loop can differ.
    HttpServerThreeLoopTest() : HttpServerTest(3) {}
};

}  // namespace agent_runner::http_server::http_test
