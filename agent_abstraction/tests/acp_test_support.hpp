/*
 * Lets a test thread drive one ACP connection from outside and see what it reports. make_params
 * creates the channels, keeps the test's ends in the harness and gives the others to the
 * connection's parameters; spawn then starts the connection as a coroutine, and connection_ended
 * waits for its completion signal, so they are called in that order. The notifier is shared by
 * harness and connection. Its mutex covers the events, the failure text and the delay, because the
 * connection runs on the runtime's executor while the test thread reads.
 */
#pragma once
// Shared by the ACP connection tests: a recording SessionNotifier and the wiring of one connection
// (channels, token, exit flag) with bounded waits for the test thread.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/session_notifier.hpp"
#include "base/async/runtime.hpp"
#include "base/tests/process_test_support.hpp"

namespace acp_test {

namespace acp = shared_types::acp;

// One flat record for the four kinds. Fields marked with a kind keep their defaults in the others,
// so test kind first: an Update also shows stop_reason EndTurn.
struct RecordedEvent {
    enum class Kind { PromptStart, PromptEnd, PromptError, Update };
    Kind kind = Kind::Update;
    std::string project_id;
    std::string session_id;
    std::optional<std::string> request_id;
    acp::StopReason stop_reason = acp::StopReason::EndTurn;  // PromptEnd
    std::optional<std::string> error_message;                // PromptEnd
    acp::ProtocolError error;                                // PromptError
    std::optional<acp::SessionUpdate> update;                // Update

    // Text of an agent_message_chunk's text block; empty for anything else.
    std::string chunk_text() const {
        if (!update)
            return {};
        // get_if yields null for another alternative instead of throwing, so tests can append
        // chunk_text() of every update without filtering.
        const auto* chunk = std::get_if<acp::AgentMessageChunk>(&*update);
        if (!chunk)
            return {};
        const auto* text = std::get_if<acp::TextContent>(&chunk->content);
        return text ? text->text : std::string();
    }
};

// Events are stored in the order calls reach record(), not in which they began: a delayed update
// lands behind a prompt end that was notified during its wait.
class RecordingNotifier : public agent_abstraction::session::SessionNotifier {
  public:
    using Kind = RecordedEvent::Kind;

    // Returns a copy taken under the lock, so a caller can iterate while the connection keeps
    // appending.
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<RecordedEvent> events_of(Kind kind) const {
        std::vector<RecordedEvent> out;
        // The loop keeps the returned copy alive and runs without the lock, so filtering never
        // holds up a notify call.
        for (auto& e : events())
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    std::size_t count(Kind kind) const { return events_of(kind).size(); }

    // Every later call reports this failure (after recording the event).
    void fail_with(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        // Stays in force until replaced; nullopt makes later calls succeed again.
        failure_ = std::move(text);
    }
    // Each update call takes this long before it returns.
    void set_update_delay(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        // Read once when an update call starts, so a change does not affect a call already
        // waiting.
        update_delay_ = d;
    }

    boost::asio::awaitable<base::Result<>> notify_prompt_start(
        std::string project_id, std::string session_id,
        std::optional<std::string> request_id) override {
        auto e = make(Kind::PromptStart, std::move(project_id), std::move(session_id),
                      std::move(request_id));
        co_return record(std::move(e));
    }
    boost::asio::awaitable<base::Result<>> notify_prompt_end(
        std::string project_id, std::string session_id, acp::StopReason stop_reason,
        std::optional<std::string> error_message, std::optional<std::string> request_id) override {
        auto e = make(Kind::PromptEnd, std::move(project_id), std::move(session_id),
                      std::move(request_id));
        e.stop_reason = stop_reason;
        e.error_message = std::move(error_message);
        co_return record(std::move(e));
    }
    boost::asio::awaitable<base::Result<>> notify_prompt_error(
        std::string project_id, std::string session_id, acp::ProtocolError error,
        std::optional<std::string> request_id) override {
        auto e = make(Kind::PromptError, std::move(project_id), std::move(session_id),
                      std::move(request_id));
        e.error = std::move(error);
        co_return record(std::move(e));
    }
    boost::asio::awaitable<base::Result<>> notify_session_update(
        std::string project_id, std::string session_id, acp::SessionUpdate update,
        std::optional<std::string> request_id) override {
        std::chrono::milliseconds delay{};
        {
            // The delay is copied in its own scope so that the lock is gone before co_await. Held
            // across the suspension, it would block events() for the whole delay and might be
            // released on another thread, which std::mutex forbids.
            std::lock_guard lock(mu_);
            delay = update_delay_;
        }
        if (delay.count() > 0) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
            // The event is recorded after the wait, so count(Update) does not include it until the
            // delay is over. A cancelled timer throws here and nothing is recorded.
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        auto e =
            make(Kind::Update, std::move(project_id), std::move(session_id), std::move(request_id));
        e.update = std::move(update);
        co_return record(std::move(e));
    }

  private:
    static RecordedEvent make(Kind kind, std::string project_id, std::string session_id,
                              std::optional<std::string> request_id) {
        RecordedEvent e;
        e.kind = kind;
        e.project_id = std::move(project_id);
        e.session_id = std::move(session_id);
        e.request_id = std::move(request_id);
        return e;
    }

    base::Result<> record(RecordedEvent e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
        if (failure_)
            return base::fail(*failure_);
        return {};
    }

    // Mutable so that the const events() can lock it; guards the three members below.
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
    std::optional<std::string> failure_;
    std::chrono::milliseconds update_delay_{};
};

// Polls from the test thread. An empty result means either that the limit passed or that the
// channel closed without a value; the caller cannot tell which.
template <class T>
std::optional<T> recv_within(base::OneshotReceiver<T>& rx, std::chrono::milliseconds limit) {
    std::optional<T> out;
    proc_test::eventually(
        [&] {
            auto r = rx.try_recv();
            if (r) {
                out = std::move(*r);
                return true;
            }
            // Closed ends the wait at once, with out still empty; any other failure means polling
            // again.
            return r.error() == base::RecvFailure::Closed;
        },
        limit);
    return out;
}

// One connection as the launch would wire it, seen from the request side.
struct ConnectionHarness {
    base::CancellationToken token;
    // Shared with the parameters, so the test can read the flag after the connection has dropped
    // its own reference.
    std::shared_ptr<std::atomic<bool>> abnormal = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    base::Sender<acp::PromptRequest> prompt_tx;
    base::Sender<agent_abstraction::session::SessionCancelRequest> cancel_tx;
    base::OneshotReceiver<std::string> sid_rx;
    base::OneshotReceiver<bool> done_rx;
    // Remembers that the one-shot signal was consumed, so connection_ended can be asked again. It
    // is not reset, so a harness serves one connection.
    bool ended = false;

    // Parameters tied to this harness; the caller fills config, cwd, MCP servers and timings.
    agent_abstraction::session::AcpSessionParams make_params(std::string project_id) {
        using agent_abstraction::session::kRequestChannelCapacity;
        auto [ptx, prx] = base::channel<acp::PromptRequest>(kRequestChannelCapacity);
        auto [ctx, crx] = base::channel<agent_abstraction::session::SessionCancelRequest>(
            kRequestChannelCapacity);
        auto [stx, srx] = base::oneshot<std::string>();
        prompt_tx = std::move(ptx);
        cancel_tx = std::move(ctx);
        sid_rx = std::move(srx);
        agent_abstraction::session::AcpSessionParams params;
        params.project_id = std::move(project_id);
        params.cancel_token = token;
        params.abnormal_exit = abnormal;
        params.prompt_rx = std::move(prx);
        params.cancel_rx = std::move(crx);
        params.notifier = notifier;
        params.session_id_tx = std::move(stx);
        return params;
    }

    void spawn(base::Runtime& rt, boost::asio::posix::stream_descriptor agent_stdin,
               boost::asio::posix::stream_descriptor agent_stdout,
               agent_abstraction::session::AcpSessionParams params) {
        auto [done_tx, rx] = base::oneshot<bool>();
        // Stored before the coroutine is started, so the receiver is in place however quickly the
        // connection ends.
        done_rx = std::move(rx);
        base::spawn(rt.executor(), run(std::move(agent_stdin), std::move(agent_stdout),
                                       std::move(params), std::move(done_tx)));
    }

    // False is not remembered: after a limit that was too short, a second call waits again.
    bool connection_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!ended)
            ended = recv_within(done_rx, limit).has_value();
        return ended;
    }

  private:
    // Static, with its arguments by value: the coroutine frame owns all it needs and never touches
    // the harness.
    static boost::asio::awaitable<void> run(boost::asio::posix::stream_descriptor in,
                                            boost::asio::posix::stream_descriptor out,
                                            agent_abstraction::session::AcpSessionParams params,
                                            base::OneshotSender<bool> done) {
        co_await agent_abstraction::session::run_acp_connection(std::move(in), std::move(out),
                                                                std::move(params));
        // Reached only when the connection returns normally; an exception skips it, and
        // connection_ended then stays false.
        done.send(true);
    }
};

}  // namespace acp_test
