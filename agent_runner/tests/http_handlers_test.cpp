// Handlers called directly on a private registry and session cache: the progress stream's three
// answers and its live feed, and the cancel/stop signal on an agent's cancel channel.
#include <gtest/gtest.h>

#include "agent_runner/http_server/handlers/handlers.hpp"
#include "agent_runner/tests/service_test_support.hpp"
#include "base/async/oneshot.hpp"
#include "base/log/capture.hpp"

namespace agent_runner::http_server {
namespace {

using namespace std::chrono_literals;
using service_test::run;

// Handlers get a StatePtr and a Request directly, with no router or socket involved. The registry
// and cache are the context's own, so an agent or session a test puts there is what the handler
// finds. Member order matters: registry and cache are initialised from context, so context must be
// declared before them.
class HttpHandlers : public ::testing::Test {
  protected:
    HttpHandlers() {
        // rx is destroyed when the constructor returns, so nothing reads what is sent to this
        // runtime. The tests below rely on the registry, the cache and the cancel channel instead.
        auto [runtime, rx] = AgentRuntime::create(rt, context);
        auto s = std::make_shared<RunnerServerState>();
        s->context = context;
        s->runtime = std::move(runtime);
        // Short enough that pings arrive well inside the 5 s that drain waits for the next event.
        s->config.progress_heartbeat = 200ms;
        state = s;
    }

    // An agent of `project` on `session`, with a cancel channel whose receiver the test holds.
    void add_agent(const std::string& project, const std::string& session, AgentStatus status) {
        AgentInfo info = service_test::agent(project, session, status, registry->now());
        auto [tx, rx] = base::channel<agent_abstraction::session::SessionCancelRequest>(10);
        info.cancel_tx = tx;
        // There is one receiver for the whole fixture: a second add_agent replaces it, and the
        // earlier agent's channel then has no reader. A test that reads cancel_rx therefore adds a
        // single agent.
        cancel_rx = std::move(rx);
        registry->register_agent(std::move(info));
        (void)registry->update_agent_status(project, status);
    }

    // The router normally fills path_params from the URL; here the id is set by hand under the
    // name the handler looks up.
    Request progress_request(const std::string& session) {
        Request req;
        req.method = "GET";
        req.path_params = {{"session_id", session}};
        return req;
    }

    base::Runtime rt{2};
    std::shared_ptr<RunnerContext> context = RunnerContext::create();
    std::shared_ptr<AgentRegistry> registry = context->registry;
    std::shared_ptr<SessionCache> cache = context->cache;
    StatePtr state;
    base::Receiver<agent_abstraction::session::SessionCancelRequest> cancel_rx;
};

// Events of a stream as a client reads them: up to `at_most`, or until nothing came for 5 s.
std::vector<SseEvent> drain(base::Runtime& rt, SseSource& source, std::size_t at_most) {
    std::vector<SseEvent> out;
    std::string text;
    // The limit is checked only between polls, so one poll that delivers several complete events
    // can push the result past at_most.
    while (out.size() < at_most) {
        const SseSource::Poll polled = source.poll(text, 1);
        if (polled == SseSource::Poll::End)
            break;
        // Nothing buffered yet: wait until the source says it is ready, then poll again. A timeout
        // ends the loop and returns what was read so far, so the caller's size check fails instead
        // of the test hanging.
        if (polled == SseSource::Poll::Empty) {
            if (!run(rt, base::with_timeout(source.ready(), 5s)))
                break;
            continue;
        }
        // A blank line ends an event. Text after the last one stays in the buffer, and the next
        // poll completes it.
        for (std::size_t end; (end = text.find("\n\n")) != std::string::npos;) {
            SseEvent e;
            std::string_view block(text.data(), end);
            // The bound includes block.size() because the last line has no newline of its own. For
            // "event: ping\ndata: {}" the lines start at 0 and 12; the second ends at 20, at
            // becomes 21 and the loop stops.
            for (std::size_t at = 0; at <= block.size();) {
                const std::size_t nl = std::min(block.find('\n', at), block.size());
                const std::string_view line = block.substr(at, nl - at);
                if (line.starts_with("event: "))
                    e.event = std::string(line.substr(7));
                else if (line.starts_with("data: "))
                    e.data = std::string(line.substr(6));
                at = nl + 1;
            }
            out.push_back(std::move(e));
            // block and line are views into text, so the erase has to come after the fields were
            // copied out. The 2 covers the blank-line separator.
            text.erase(0, end + 2);
        }
    }
    return out;
}

TEST_F(HttpHandlers, ProgressAnswersIdleNotFoundOrLive) {
    add_agent("p", "busy", AgentStatus::Active);
    add_agent("q", "idle", AgentStatus::Idle);

    // An unknown session and a registered but idle one get the same answer: a stream holding a
    // single end_turn. Asking for up to five events would let any ping or extra message show up in
    // the count.
    for (const char* sid : {"nobody", "idle"}) {
        SCOPED_TRACE(sid);
        Response r = run(rt, handle_computer_progress(state, progress_request(sid)));
        ASSERT_TRUE(r.sse);
        auto events = drain(rt, *r.sse->source, 5);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, "end_turn");
        EXPECT_NE(events[0].data.find(
                      R"("data":{"description":"Agent 当前无在执行任务","reason":"EndTurn"})"),
                  std::string::npos);
    }

    base::log::ScopedCapture logs;
    // The agent is Active but the cache holds no session "busy" yet, which gives a plain 404
    // rather than a stream. The capture must already exist here to see the warning.
    Response missing = run(rt, handle_computer_progress(state, progress_request("busy")));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_FALSE(missing.sse);
    EXPECT_EQ(
        missing.body,
        R"({"code":"SESSION_NOT_FOUND","message":"Session busy not found","data":null,"tid":null,"success":false})");
    EXPECT_TRUE(
        logs.contains("WARN agent_runner::http_server::handlers: ⚠️  [HTTP] Session 不存在: "
                      "session_id=busy"));

    // The cache entry is the only thing that changes between the 404 above and the live stream
    // below.
    cache->get_or_create("busy");
    Response live = run(rt, handle_computer_progress(state, progress_request("busy")));
    ASSERT_TRUE(live.sse);
    EXPECT_EQ(live.header("content-type"), "text/event-stream");
    // One event only: a live stream goes on pinging, so a higher limit would take in later pings
    // as well.
    auto first = drain(rt, *live.sse->source, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].event, "ping");  // at once, before any message

    // Pushed after the first ping was consumed, so the message must come first in the next drain.
    cache->get("busy")->push(service_test::numbered("busy", 7));
    auto events = drain(rt, *live.sse->source, 3);  // the message and the 200 ms pings after it
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].event, "agent_message_chunk");
    EXPECT_NE(events[0].data.find(R"("data":7)"), std::string::npos);
    EXPECT_EQ(events[1].event, "ping");

    // A second client takes the session over: the first one's stream ends.
    Response second = run(rt, handle_computer_progress(state, progress_request("busy")));
    ASSERT_TRUE(live.sse->end);
    EXPECT_TRUE(live.sse->end->is_cancelled());
    EXPECT_FALSE(second.sse->end->is_cancelled());
}

TEST_F(HttpHandlers, CancelAndStopSignalTheRegisteredChannel) {
    add_agent("p", "s1", AgentStatus::Active);
    // Cancel takes its ids from the query string, while stop below takes them from a JSON body.
    auto cancel = [&](std::string query) {
        Request req;
        req.method = "POST";
        req.query = std::move(query);
        return run(rt, handle_computer_cancel(state, std::move(req)));
    };
    // A given session id goes out as given, on the project's channel.
    Response r = cancel("user_id=u&project_id=p&session_id=other");
    EXPECT_EQ(
        r.body,
        R"({"code":"0000","message":"成功","data":{"success":true,"session_id":"other"},"tid":null,"success":true})");
    // try_recv does not wait, so the request has to be in the channel by the time the handler's
    // response is back.
    auto sent = cancel_rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->notification.session_id, "other");

    Request stop;
    stop.method = "POST";
    stop.headers = {{"content-type", "application/json"}};
    // No session id is given, so the signal carries the one the agent was registered with, "s1".
    stop.body = R"({"user_id":"u","project_id":"p"})";
    r = run(rt, handle_computer_stop(state, stop));
    EXPECT_NE(r.body.find(R"("message":"Agent stopped successfully")"), std::string::npos);
    sent = cancel_rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->notification.session_id, "s1");
    // Stop also removes the agent from the registry; the cancel before it left the agent there, or
    // stop would have found no session to signal.
    EXPECT_FALSE(registry->get_by_project("p"));

    // The Pending placeholder: its channel is closed, nothing is sent, its id is answered.
    registry->put_agent(make_placeholder("q", registry->now()));
    base::log::ScopedCapture logs;
    r = cancel("user_id=u&project_id=q");
    EXPECT_NE(r.body.find(R"("session_id":"pending")"), std::string::npos);
    EXPECT_TRUE(
        logs.contains("INFO agent_runner::http_server::handlers: ℹ️  [HTTP] Agent "
                      "已停止,cancel channel 已关闭: session_id=pending"));
}

// Only the exact names "." and ".." are refused among dotted ones; "..." and ".hidden" are
// ordinary names. A slash is refused wherever it stands, and so is the empty string.
TEST(HttpHandlerIds, PlainPathComponents) {
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "../x"})
        EXPECT_FALSE(is_plain_path_component(bad)) << bad;
    for (const char* good : {"u1", "...", "a b", "项目", ".hidden"})
        EXPECT_TRUE(is_plain_path_component(good)) << good;
}

// std::string's fill constructor repeats a single char, which cannot build a run of a multi-byte
// character.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(HttpHandlerIds, RefusedIdsOfAChat) {
    struct Case {
        std::string id;
        bool names_directory;
        std::optional<std::string> refusal;
    };
    // The limit counts bytes, not characters: "项" takes 3 bytes in UTF-8, so 85 of them make 255
    // and pass, while 86 make 258 and are refused. Length and control characters are checked for
    // every id, but the single-component rule applies only where the id names a directory, hence
    // the two answers for "a/b".
    const Case cases[] = {
        {std::string(255, 'a'), true, std::nullopt},
        {repeated("项", 85), false, std::nullopt},  // 255 bytes
        {repeated("项", 86), false, "id must not be longer than 255 bytes"},
        {std::string(256, 'a'), true, "id must not be longer than 255 bytes"},
        {std::string(256, 'a'), false, "id must not be longer than 255 bytes"},
        {"p\n2026-01-01 INFO forged", true, "id must not contain control characters"},
        {"r\x1b[31m", false, "id must not contain control characters"},
        {"del\x7f", false, "id must not contain control characters"},
        {"a/b", true, "id must be a single path component"},
        {"a/b", false, std::nullopt},
        {"项目-1", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(id_refusal("id", c.id, c.names_directory), c.refusal);
    }
}

}  // namespace
}  // namespace agent_runner::http_server
