// Text chunks skip the tree (line -> record -> JSON): every agent line below goes once through a
// connection with only the tree's handler and once through one that also has the line handler,
// and the progress stream's bytes, the replies to the agent and the log lines must be the same.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "agent_abstraction/session/acp_handlers.hpp"
#include "agent_abstraction/session/acp_jsonrpc.hpp"
#include "agent_runner/http_server/handlers/handlers.hpp"
#include "agent_runner/service/session_cache.hpp"
#include "agent_runner/service/session_notifier.hpp"
#include "agent_runner/service/state_aware_notifier.hpp"
#include "agent_runner/tests/service_test_support.hpp"
#include "base/log/capture.hpp"
#include "shared_types/acp/text_chunk.hpp"

namespace agent_runner {
namespace {

namespace asio = boost::asio;
namespace acp = shared_types::acp;
namespace session = agent_abstraction::session;

// What one run of relay_line leaves behind for comparison. Parts that differ from run to run
// whatever the handler (clock times, durations) are fixed or left out, so the tests can compare
// the fields for exact equality.
struct Relayed {
    std::string sse;                // the progress stream's bytes, timestamps fixed
    std::string replies;            // what the connection wrote to the agent
    std::vector<std::string> logs;  // log lines, timings left out
};

// Blocks until each write end of the pipe is closed. A read error also counts as the end, so a
// caller gets whatever arrived before it.
std::string read_pipe_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The id is the marker read_replies_then_end looks for, so no case line may use 99 as its own id;
// the "a request" case uses 7.
constexpr std::string_view kLastRequest = R"({"jsonrpc":"2.0","id":99,"method":"test/last"})";

// Reads what the connection writes to the agent; once the last request is answered (or after a
// generous limit), ends the agent's output, then reads on to the end.
std::string read_replies_then_end(int in, int out) {
    std::string replies;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The search covers everything read so far, not just the newest block, so a marker split over
    // two reads is still found.
    while (replies.find(R"("id":99)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        // Waiting in poll for at most a second at a time lets the loop look at the deadline again;
        // a plain read would block for as long as no answer came.
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::read(in, buf, sizeof buf);
        // Zero or an error means the connection has already dropped its end, so there is nothing
        // more to wait for.
        if (n <= 0)
            break;
        replies.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    // With the agent's output closed the connection finishes and releases its write end, and only
    // that lets this last read reach an end.
    return replies + read_pipe_to_end(in);
}

// Ends once the agent's output has ended: the request's answer can no longer come.
asio::awaitable<session::RpcResult<void>> until_output_ends(session::JsonRpcConnection& conn) {
    (void)co_await conn.request("test/wait", nlohmann::json::object());
    // The outcome of the request is dropped on purpose: it is expected to fail when the output
    // ends, and run should still see a normal finish.
    co_return session::RpcResult<void>{};
}

// Turns the connection's run into a task without a result, for service_test::run. The connection
// is held by reference and must outlive the coroutine.
asio::awaitable<void> serve_until_output_ends(session::JsonRpcConnection& conn) {
    (void)co_await conn.run(until_output_ends(conn));
}

// One agent line through a fresh connection and progress cache; large lines that no line handler
// takes are parsed on `pool` when one is given.
Relayed relay_line(base::Runtime& rt, const std::string& line, bool with_line_handler,
                   std::optional<asio::thread_pool::executor_type> pool = std::nullopt) {
    // Made before anything else, so that lines logged while the cache, notifier and connection are
    // set up are captured too.
    base::log::ScopedCapture capture{base::log::LevelFilter::Trace};
    // Registry and cache are new for each run; messages left from the tree's run would otherwise
    // turn up in the stream of the run it is compared with.
    auto registry = std::make_shared<AgentRegistry>();
    auto cache = std::make_shared<SessionCache>(registry);
    // Two types share the name here: the outer pointer is the interface from the session
    // namespace, the inner object is agent_runner's own SessionNotifier, which writes to the
    // cache.
    std::shared_ptr<session::SessionNotifier> notifier =
        std::make_shared<StateAwareNotifier>(std::make_shared<SessionNotifier>(cache));

    // Index 0 is the read end and 1 the write end. The connection gets to_agent[1] and
    // from_agent[0], the agent's thread the other two.
    int to_agent[2];
    int from_agent[2];
    // Close-on-exec keeps the ends out of programs started by this process; a write end inherited
    // there would hold back the end of file both sides wait for. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    EXPECT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_agent, O_CLOEXEC), 0);
    // A request after the line is answered after the line's own answer, if any (lines are
    // handled in order); the agent's output ends only then. Ended right after the line, the
    // connection could close before the line's answer was written, in one run and not the other.
    // Written by the agent's side, as the connection reads: a large line does not fit the pipe.
    const std::string bytes = line + "\n" + std::string(kLastRequest) + "\n";
    std::string replies;
    // The descriptors are copied in, but replies and bytes are references, so both must live until
    // the join and replies may not be read before it.
    std::thread agent_side([&replies, &bytes, in = to_agent[0], out = from_agent[1]] {
        // A write may take only part of the bytes, so each round goes on from what has been sent.
        // With a line above a megabyte this takes many rounds, each waiting for the connection to
        // read.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        replies = read_replies_then_end(in, out);
    });

    {
        // The stream descriptors take ownership of their two ends and close them with the
        // connection. That is why the connection has its own block: leaving it closes to_agent[1].
        session::JsonRpcConnection conn(
            rt.executor(), asio::posix::stream_descriptor(rt.executor(), to_agent[1]),
            asio::posix::stream_descriptor(rt.executor(), from_agent[0]), "relay-test");
        const std::string project = "proj";
        // The only difference between the two runs of a case. The line handler is offered the raw
        // text of a line before it is parsed.
        if (with_line_handler) {
            conn.on_line([&project, &notifier](std::string_view l) {
                return session::handle_text_chunk_line(project, notifier, l);
            });
        }
        // Registered in both runs, as it must also serve the lines which the line handler
        // declines.
        conn.on_message([&project, &notifier](const session::IncomingMessage& m) {
            return session::handle_session_update(project, notifier, m);
        });
        if (pool)
            conn.parse_large_lines_on(*pool);
        service_test::run(rt, serve_until_output_ends(conn));
    }
    // Must come after the block above: the thread reads until the connection's write end is
    // closed, so joining while the connection still exists would wait forever.
    agent_side.join();

    Relayed out;
    out.replies = std::move(replies);
    ::close(to_agent[0]);
    // Goes by the keys found in the cache, since not every case uses "s1": one has an escaped
    // session id, and refused lines may leave no session at all.
    for (const auto& key : cache->keys()) {
        for (auto& message : cache->get(key)->take_undelivered()) {
            // The two runs happen at different moments; with the time reset, equal messages give
            // equal bytes.
            message.timestamp = shared_types::UtcTime{};
            http_server::append_message_event(out.sse, message);
        }
    }
    // Lines with 耗时 (time taken) carry measured durations and can never be expected to match. All
    // others must agree in text and in order.
    for (auto& text : capture.lines()) {
        if (text.find("耗时") == std::string::npos)
            out.logs.push_back(std::move(text));
    }
    return out;
}

// One agent line and the path it should take. The name is only shown when a check fails.
struct LineCase {
    const char* name;
    std::string line;
    bool direct;  // the line handler takes it (else the tree's path does, as before)
};

// Builds a session/update line around the given pieces. The text and session id are inserted as
// finished JSON, quotes included, so a case can pass something malformed or not a string:
// chunk_line("5") gives "text":5. params_extra lands after the update object and has to bring its
// own leading comma.
std::string chunk_line(const std::string& text_literal,
                       const std::string& kind = "agent_message_chunk",
                       const std::string& params_extra = "",
                       const std::string& session_literal = R"("s1")") {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)" +
           session_literal + R"(,"update":{"sessionUpdate":")" + kind +
           R"(","content":{"type":"text","text":)" + text_literal + "}}" + params_extra + "}}";
}

// Every character below 0x80, the controls written as \u escapes (upper and lower case hex).
std::string ascii_literal() {
    std::string out = "\"";
    for (int c = 0; c < 0x80; ++c) {
        if (c < 0x20 || c == '"' || c == '\\')
            out += c % 2 ? fmt::format("\\u{:04X}", c) : fmt::format("\\u{:04x}", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::vector<LineCase> chunk_cases() {
    // Kept as a variable because two refused cases are made from it: one adds bytes after the
    // closing brace, the other cuts the last two braces, leaving params and the outer object open.
    const std::string plain = chunk_line(R"("hello")");
    // In three groups: lines the line handler takes, valid or odd lines it must leave alone, and
    // lines that neither path accepts. The last two both have direct set to false; what sets them
    // apart is only what the tree's path does with them. The repeated and unknown members matter
    // because a quick reader that skipped or merged them could give a different result from the
    // tree.
    return {
        {"plain", plain, true},
        {"thought", chunk_line(R"("hmm")", "agent_thought_chunk"), true},
        {"user", chunk_line(R"("hi")", "user_message_chunk"), true},
        {"empty text", chunk_line(R"("")"), true},
        {"short escapes", chunk_line(R"("\"q\" \\ \/ \b\f\n\r\t end")"), true},
        {"control escapes", chunk_line(R"("\u0000\u0001\u001F\u007f\u0020")"), true},
        {"every ascii character", chunk_line(ascii_literal()), true},
        {"unicode raw",
         chunk_line("\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\x7F\""), true},
        {"unicode escaped", chunk_line(R"("\u00e9\u00E9\u4E16\uD83D\uDE00\uffff")"), true},
        {"odd key orders",
         R"({"params":{"update":{"content":{"text":"x\n","type":"text"},"sessionUpdate":"agent_message_chunk"},"sessionId":"s1"},"method":"session/update","jsonrpc":"2.0"})",
         true},
        {"whitespace",
         " {\t\"jsonrpc\" : \"2.0\" ,\r\"method\":\"session/update\", \"params\" : { \"sessionId\" "
         ": \"s1\" , \"update\" : { \"sessionUpdate\" : \"agent_message_chunk\" , \"content\" : { "
         "\"type\" : \"text\" , \"text\" : \"a b\" } } } }  ",
         true},
        {"no jsonrpc",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         true},
        {"escaped method",
         R"({"method":"session\/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         true},
        {"escaped session id", chunk_line(R"("x")", "agent_message_chunk", "", R"("s\u00e9\"1")"),
         true},
        {"request id",
         chunk_line(R"("x")", "agent_message_chunk", R"(,"_meta":{"request_id":"r-1"})"), true},
        {"request id escaped",
         chunk_line(R"("x")", "agent_message_chunk",
                    R"(,"_meta":{"other":"o","request_id":"r\"\u00e9\n"})"),
         true},
        {"meta null", chunk_line(R"("x")", "agent_message_chunk", R"(,"_meta":null)"), true},
        {"meta without request id", chunk_line(R"("x")", "agent_message_chunk", R"(,"_meta":{})"),
         true},
        // Left to the tree's path, which must answer as before.
        {"meta number id",
         chunk_line(R"("x")", "agent_message_chunk", R"(,"_meta":{"request_id":5})"), false},
        {"meta nested",
         chunk_line(R"("x")", "agent_message_chunk", R"(,"_meta":{"a":{"b":[1,2]}})"), false},
        {"repeated request id",
         chunk_line(R"("x")", "agent_message_chunk",
                    R"(,"_meta":{"request_id":"a","request_id":"b"})"),
         false},
        {"unknown params member", chunk_line(R"("x")", "agent_message_chunk", R"(,"extra":[1])"),
         false},
        {"unknown top member",
         R"({"jsonrpc":"2.0","x":1,"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         false},
        {"numeric jsonrpc",
         R"({"jsonrpc":2,"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         false},
        {"annotations",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","annotations":{"priority":1}}}}})",
         false},
        {"update meta",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","_meta":{"k":"v"},"content":{"type":"text","text":"x"}}}})",
         false},
        {"image chunk",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}}}})",
         false},
        {"repeated text",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","text":"b"}}}})",
         false},
        {"repeated session id",
         R"({"method":"session/update","params":{"sessionId":"a","sessionId":"b","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         false},
        {"escaped key",
         R"({"method":"session/update","params":{"sessionI\u0064":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         false},
        {"tool call",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"T"}}})",
         false},
        {"unknown kind",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"usage_update","used":1}}})",
         false},
        {"other method",
         R"({"method":"session/other","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         false},
        {"a request", R"({"jsonrpc":"2.0","id":7,"method":"session/update","params":{}})", false},
        // Refused on both paths.
        {"lone high surrogate", chunk_line(R"("\uD83D")"), false},
        {"lone low surrogate", chunk_line(R"("\uDE00")"), false},
        {"high then not low", chunk_line(R"("\uD83D\u0041")"), false},
        {"bad escape", chunk_line(R"("\x")"), false},
        {"short unicode escape", chunk_line(R"("\u12")"), false},
        {"invalid utf-8", chunk_line("\"a\xFF\""), false},
        {"overlong utf-8", chunk_line("\"\xC0\xAF\""), false},
        {"utf-8 surrogate", chunk_line("\"\xED\xA0\x80\""), false},
        {"truncated utf-8", chunk_line("\"\xE4\xB8\""), false},
        {"raw control character", chunk_line("\"a\x01\""), false},
        {"text not a string", chunk_line("5"), false},
        {"type missing",
         R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}}})",
         false},
        {"session id missing",
         R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
         false},
        {"trailing bytes", plain + " x", false},
        {"cut short", plain.substr(0, plain.size() - 2), false},
        {"params array", R"({"method":"session/update","params":[1]})", false},
        {"not an object", R"("session/update")", false},
    };
}

TEST(TextChunkRelay, LineHandlerGivesTheSameStreamRepliesAndLogsAsTheTree) {
    // One runtime serves all cases; whatever could carry over between them is built anew in
    // relay_line.
    base::Runtime rt{2};
    for (const auto& c : chunk_cases()) {
        SCOPED_TRACE(c.name);
        // Checked apart from the output: if the quick reader began to decline a line, the tree
        // would take over and the streams would still be equal, hiding the loss.
        EXPECT_EQ(acp::read_text_chunk_line(c.line).has_value(), c.direct);
        // The run without the line handler is the reference, so no expected bytes need to be
        // written down for the cases.
        const Relayed before = relay_line(rt, c.line, false);
        const Relayed after = relay_line(rt, c.line, true);
        EXPECT_EQ(after.sse, before.sse);
        EXPECT_EQ(after.replies, before.replies);
        EXPECT_EQ(after.logs, before.logs);
        // Two empty streams would also compare equal, so a line that is taken directly must be
        // seen to produce an event.
        if (c.direct) {
            EXPECT_NE(after.sse.find("event: "), std::string::npos);  // a message went out
        }
    }
}

// A text chunk of more than a megabyte takes the line handler like a small one. The parse pool,
// where other large lines go, is kept busy meanwhile: the relay must not need it.
TEST(TextChunkRelay, LargeTextChunksTakeTheLineHandlerNotThePool) {
    base::Runtime rt{2};
    std::string text = "\"";
    while (text.size() < (std::size_t{3} << 19))
        text += R"(a line with \"quotes\", h\u00e9, \uD83D\uDE00 and \u4E16.\n)";
    text += "\"";
    const std::string line = chunk_line(text, "agent_message_chunk", R"(,"_meta":{"request_id":"r"})");
    // 2^20 is 1048576 bytes. This and the next check stop the test early if the line is no longer
    // large or no longer direct, as the rest would then prove nothing.
    ASSERT_GT(line.size(), std::size_t{1} << 20);
    ASSERT_TRUE(acp::read_text_chunk_line(line).has_value());
    // No pool is given and none is blocked yet, so the reference run cannot be held up by the task
    // below.
    const Relayed tree = relay_line(rt, line, false);

    asio::thread_pool pool(1);
    std::promise<void> release;
    // Set on the pool's thread and read on the test's thread, hence atomic.
    std::atomic<bool> pool_free{false};
    // Occupies the pool's only thread. The wait is limited to 20 seconds so that a relay that does
    // need the pool goes on in the end and fails the check below instead of hanging; that is also
    // less than the 30 seconds read_replies_then_end allows.
    asio::post(pool, [held = release.get_future(), &pool_free] {
        held.wait_for(std::chrono::seconds(20));  // the pool's one thread, until released
        pool_free = true;
    });
    const Relayed direct = relay_line(rt, line, true, pool.get_executor());
    // Has to be read before the promise is set, as the task raises the flag as soon as it is
    // released.
    EXPECT_FALSE(pool_free.load()) << "the relay waited for the parse pool";
    release.set_value();
    // Waits for the task to finish, since it still refers to pool_free.
    pool.join();

    EXPECT_EQ(direct.sse, tree.sse);
    EXPECT_EQ(direct.replies, tree.replies);
    EXPECT_EQ(direct.logs, tree.logs);
    // Looking at the tree's stream is enough: the direct one was just compared with it.
    EXPECT_NE(tree.sse.find("event: agent_message_chunk"), std::string::npos);
}

TEST(TextChunkRelay, JsonStringsAreWrittenAsTheTreeWritesThem) {
    std::string ascii;
    for (int c = 0; c < 0x80; ++c)
        ascii += static_cast<char>(c);
    // The NUL text gives its length, 5, because construction from a plain literal would stop after
    // "nul". The last text holds U+FFFF and U+10FFFF, the highest code points of three and four
    // bytes.
    const std::vector<std::string> texts = {ascii,
                                            "",
                                            "plain",
                                            "\"\\/\b\f\n\r\t",
                                            std::string("nul\0x", 5),
                                            "\x01\x1f\x7f",
                                            "h\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80",
                                            "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"};
    for (const auto& text : texts) {
        std::string out;
        ASSERT_TRUE(acp::append_json_string(out, text));
        EXPECT_EQ(out, nlohmann::json(text).dump()) << out;
    }
    // In order: a byte that never occurs in UTF-8, an overlong slash, an encoded surrogate, a
    // sequence cut short, and U+110000, one past the last code point. Only the refusal is checked,
    // not what is left in the output.
    for (const std::string bad :
         {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "a\xE4\xB8", "\xF4\x90\x80\x80"}) {
        std::string out;
        EXPECT_FALSE(acp::append_json_string(out, bad));
    }
}

// The event as it was written before the in-place writer: through the JSON tree's own dump.
std::string event_through_tree(const SessionNotifyMessage& m) {
    std::string out;
    try {
        // Joined by hand because a default nlohmann object sorts its keys: dumped as one, "data"
        // would come first instead of "sessionId".
        const std::string json =
            "{\"sessionId\":" + nlohmann::json(m.session_id).dump() + ",\"messageType\":\"" +
            std::string(shared_types::json_name(m.message_type)) +
            "\",\"subType\":" + nlohmann::json(m.sub_type).dump() + ",\"data\":" + m.data_text() +
            ",\"timestamp\":\"" + shared_types::format_rfc3339_utc(m.timestamp) + "\"}";
        // Reached only when the whole text was built. If a dump throws on invalid UTF-8, nothing
        // has been added to out and the nameless "{}" event below is all there is.
        http_server::append_sse_event(out, http_server::SseEvent{m.sub_type, json});
    } catch (const nlohmann::json::exception&) {
        http_server::append_sse_event(out, http_server::SseEvent{std::nullopt, "{}"});
    }
    return out;
}

TEST(TextChunkRelay, MessageEventsAreWrittenAsTheTreeWroteThem) {
    // The time has a fraction, 123456 microseconds past the second, so the formatting of fractions
    // is compared as well.
    const auto t = shared_types::UtcTime{} + std::chrono::microseconds(1765900000123456);
    acp::TextChunkLine chunk{"s1", "agent_thought_chunk", R"("a\n\"b\"")", std::string("r\u00e9")};
    std::vector<SessionNotifyMessage> messages = {
        SessionNotifyMessage::heartbeat("s1", t),
        SessionNotifyMessage::idle_end("s \"quoted\"\n\x01", t),
        SessionNotifyMessage::from_event(shared_types::SessionPromptEndEvent{
            "s1", acp::StopReason::Cancelled, std::string("用户取消\t任务"), std::string("r1")}),
        SessionNotifyMessage::from_event(shared_types::SessionPromptErrorEvent{
            "s1", acp::ProtocolError{-32001, "boom", nlohmann::json{{"k", {1, 2}}}}, std::nullopt}),
        SessionNotifyMessage::from_event(
            shared_types::make_session_update_event("s1",
                                                    acp::ToolCall{"t1",
                                                                  "List",
                                                                  acp::ToolKind::Execute,
                                                                  acp::ToolCallStatus::Pending,
                                                                  {},
                                                                  {},
                                                                  nlohmann::json{{"cmd", "ls\n"}},
                                                                  std::nullopt,
                                                                  std::nullopt},
                                                    std::string("r2"))),
        SessionNotifyMessage::from_event(shared_types::SessionTextChunkEvent{chunk}),
    };
    // The sub type is used both as the event's name and as a JSON value. A line break would end
    // the name's line in the stream, so both writers must treat it alike.
    SessionNotifyMessage odd_name = SessionNotifyMessage::heartbeat("s1", t);
    odd_name.sub_type = "a\r\nb";
    messages.push_back(odd_name);
    // An invalid byte in the session id makes the tree's dump throw, so the expected event is the
    // fallback one.
    SessionNotifyMessage bad_id = SessionNotifyMessage::heartbeat("s\xFF", t);
    messages.push_back(bad_id);
    // Here the invalid bytes sit in the data, which comes after the session id and sub type in the
    // event, so trouble shows up only when part of the event has been put together.
    SessionNotifyMessage bad_data = SessionNotifyMessage::heartbeat("s1", t);
    bad_data.data["x"] = "\xC0\xAF";
    messages.push_back(bad_data);
    for (auto& m : messages) {
        // from_event is given no time, so one fixed value is set on all messages.
        m.timestamp = t;
        SCOPED_TRACE(m.sub_type);
        // The writer appends to a buffer that may already hold events. The prefix shows that
        // earlier bytes survive, also for the messages that end in the fallback, where no
        // half-written event may remain.
        std::string out = "prefix";
        http_server::append_message_event(out, m);
        EXPECT_EQ(out, "prefix" + event_through_tree(m));
    }
}

}  // namespace
}  // namespace agent_runner
