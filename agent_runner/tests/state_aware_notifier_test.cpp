/*
 * Sends prompt start, update, end and error events through the state-aware notifier and checks two
 * effects: the status of the project's registry entry and the messages kept for the session. The
 * fixture joins notifier, cache and registry, and reads messages back by attaching a client after
 * the fact. The last test builds its own set around a registry with a hooked clock, which lets it
 * act at the very moment the status changes. There the order inside the end of a turn matters, not
 * just the outcome.
 */
#include "agent_runner/service/state_aware_notifier.hpp"

#include <future>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runner/tests/service_test_support.hpp"
#include "base/log/capture.hpp"

namespace agent_runner {
namespace {

namespace asio = boost::asio;
namespace acp = shared_types::acp;
using namespace std::chrono_literals;
using service_test::agent;
using shared_types::SessionMessageType;

using service_test::kT0;

// The number goes into the mode id, so a test can tell the updates apart and check their order.
acp::SessionUpdate mode_update(int n) {
    return acp::CurrentModeUpdate{fmt::format("mode-{}", n), {}};
}

class NotifierTest : public ::testing::Test {
  protected:
    // Dereferences the lookup unchecked, so "p" must be registered before it is called.
    AgentStatus status() { return registry->get_by_project("p")->status; }

    // Everything stored for the session so far, through a client attaching now.
    std::vector<SessionNotifyMessage> stored(const std::string& session, std::size_t n) {
        auto data = cache->get(session);
        EXPECT_TRUE(data);
        // This method returns a value, so ASSERT cannot be used; an unknown session is reported
        // above and gives an empty list.
        if (!data)
            return {};
        // Waits for exactly n messages. With too many stored the count never matches and the
        // expectation fails, so surplus messages are caught as well as missing ones.
        EXPECT_TRUE(service_test::eventually(
            [&] { return service_test::run(rt, data->message_count()) == n; }));
        auto client = data->create_new_connection();
        std::vector<SessionNotifyMessage> out;
        // Stops at the first empty read instead of waiting, so the caller's size check reports a
        // short replay.
        for (std::size_t i = 0; i < n; ++i) {
            auto m = client.receiver.try_recv();
            if (!m)
                break;
            out.push_back(std::move(*m));
        }
        return out;
    }

    // The Trace level lets the INFO lines the tests look for into the capture.
    base::log::ScopedCapture capture{base::log::LevelFilter::Trace};
    base::Runtime rt{2};
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    std::shared_ptr<SessionCache> cache = std::make_shared<SessionCache>(registry);
    std::shared_ptr<StateAwareNotifier> notifier =
        std::make_shared<StateAwareNotifier>(std::make_shared<SessionNotifier>(cache));
};

TEST_F(NotifierTest, PromptTurnMovesActiveThenIdleAndPushesEveryEventInOrder) {
    registry->register_agent(agent("p", "s", AgentStatus::Idle, kT0));
    std::vector<AgentStatus> seen;
    // The lambda is a temporary that captures by reference. This works because run() blocks until
    // the coroutine is done, within the same statement.
    service_test::run(rt, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await notifier->notify_prompt_start("p", "s", std::string("r1")));
        seen.push_back(status());
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(co_await notifier->notify_session_update("p", "s", mode_update(i),
                                                                 std::string("r1")));
            seen.push_back(status());
        }
        EXPECT_TRUE(co_await notifier->notify_prompt_end("p", "s", acp::StopReason::EndTurn,
                                                         std::nullopt, std::string("r1")));
        seen.push_back(status());
    }());
    EXPECT_EQ(seen.front(), AgentStatus::Active);
    // One start and ten updates give 11 Active readings; the twelfth, after the end, is Idle.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AgentStatus::Active), 11);
    EXPECT_EQ(seen.back(), AgentStatus::Idle);

    auto messages = stored("s", 12);
    ASSERT_EQ(messages.size(), 12u);
    EXPECT_EQ(messages.front().message_type, SessionMessageType::SessionPromptStart);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(messages[i + 1].message_type, SessionMessageType::AgentSessionUpdate);
        // Index 0 is the start message, hence i + 1. The search includes the quotes, so it matches
        // the whole mode id and not a longer one that begins the same way.
        EXPECT_NE(messages[i + 1].data.dump().find(fmt::format("\"mode-{}\"", i)),
                  std::string::npos);
    }
    EXPECT_EQ(messages.back().message_type, SessionMessageType::SessionPromptEnd);
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::service::state_aware_notifier: 📨 项目[p]发送 SessionPromptStart 通知, "
        "session_id=s, request_id=Some(\"r1\")"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::service::state_aware_notifier: ✅ 项目[p]发送 SessionPromptEnd 通知, "
        "session_id=s, stop_reason=EndTurn, request_id=Some(\"r1\")"));
}

// Begins in Active, so Idle afterwards can come only from the error event. The client sees the
// error as a SessionPromptEnd message, not as a type of its own.
TEST_F(NotifierTest, PromptErrorLeavesIdleWithOneMessage) {
    registry->register_agent(agent("p", "s", AgentStatus::Active, kT0));
    acp::ProtocolError error{-32603, "boom", std::nullopt};
    EXPECT_TRUE(
        service_test::run(rt, notifier->notify_prompt_error("p", "s", error, std::nullopt)));
    EXPECT_EQ(status(), AgentStatus::Idle);
    auto messages = stored("s", 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message_type, SessionMessageType::SessionPromptEnd);
    EXPECT_TRUE(capture.contains(
        "ERROR agent_runner::service::state_aware_notifier: ❌ 项目[p]发送 SessionPromptError 通知, "
        "session_id=s, error_code=Internal error, error_message=boom, request_id=None"));
}

// Session updates never change the state; events of another session never touch this entry.
TEST_F(NotifierTest, OnlyStartEndAndErrorOfTheEntrysSessionChangeState) {
    struct Case {
        AgentStatus before;
        const char* session;
        int event;  // 0 start, 1 update, 2 end
        AgentStatus after;
    };
    // Updates keep all three states, a start leads to Active from Pending and from Active, and
    // events of session "old" change nothing because the entry belongs to "s".
    const Case cases[] = {
        {AgentStatus::Pending, "s", 1, AgentStatus::Pending},
        {AgentStatus::Idle, "s", 1, AgentStatus::Idle},
        {AgentStatus::Active, "s", 1, AgentStatus::Active},
        {AgentStatus::Pending, "s", 0, AgentStatus::Active},
        {AgentStatus::Active, "s", 0, AgentStatus::Active},
        {AgentStatus::Pending, "old", 2, AgentStatus::Pending},
        {AgentStatus::Active, "old", 2, AgentStatus::Active},
        {AgentStatus::Idle, "old", 0, AgentStatus::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", to_string(c.before), c.session, c.event));
        // Clears the entry of the previous case, so that each case starts from its own status.
        registry->remove_by_project("p");
        registry->register_agent(agent("p", "s", c.before, kT0));
        service_test::run(rt, [&]() -> asio::awaitable<void> {
            if (c.event == 0)
                co_await notifier->notify_prompt_start("p", c.session, std::nullopt);
            else if (c.event == 1)
                co_await notifier->notify_session_update("p", c.session, mode_update(0),
                                                         std::nullopt);
            else
                co_await notifier->notify_prompt_end("p", c.session, acp::StopReason::Cancelled,
                                                     std::nullopt, std::nullopt);
        }());
        EXPECT_EQ(status(), c.after);
    }

    // An unregistered project: no state, the message is still pushed.
    service_test::run(rt, notifier->notify_prompt_start("nobody", "x", std::nullopt));
    EXPECT_FALSE(registry->contains_project("nobody"));
    EXPECT_EQ(stored("x", 1).size(), 1u);
}

// Waits on another loop for the client's next message and says whether the project already read
// Idle when it came.
asio::awaitable<void> read_one(ClientFeed feed, std::shared_ptr<AgentRegistry> registry,
                               std::promise<std::pair<SessionMessageType, AgentStatus>>* got) {
    auto m = co_await feed.recv();
    // Read directly after waking, with no suspension in between, so it shows the status the client
    // would meet.
    const auto info = registry->get_by_project("p");
    // A missing message or entry is reported as Heartbeat or Terminating. The test expects
    // neither, so it fails on the comparison instead of waiting for a promise that is never set.
    got->set_value({m ? m->message_type : SessionMessageType::Heartbeat,
                    info ? info->status : AgentStatus::Terminating});
}

// The turn's end and Idle, seen from both sides. The registry's clock is read as the state
// changes: a client attaching for the next request at that moment (a chat admitted on Idle) must
// find the end already queued, so the older turn is not handed to it. And a client woken by the end
// on another loop must find the project Idle, so the chat it sends at once is admitted.
TEST_F(NotifierTest, TurnEndIsQueuedBeforeIdleAndIdleSetBeforeTheClientWakes) {
    std::shared_ptr<SessionData> data;
    std::optional<SessionData::Connection> next_client;
    // Switches the clock hook on for a single reading; until then the clock just returns the time.
    bool armed = false;
    auto clocked = std::make_shared<AgentRegistry>([&] {
        // exchange() disarms the hook before the client attaches, so further clock readings do not
        // attach a second one.
        if (std::exchange(armed, false))
            next_client.emplace(data->create_new_connection(kClientChannelSize, "r2"));
        return std::chrono::system_clock::now();
    });
    auto clocked_cache = std::make_shared<SessionCache>(clocked);
    auto clocked_notifier =
        std::make_shared<StateAwareNotifier>(std::make_shared<SessionNotifier>(clocked_cache));
    clocked->register_agent(agent("p", "s", AgentStatus::Idle, kT0));
    // Created before a turn runs, because the clock hook and turn() both use it to attach clients.
    data = clocked_cache->get_or_create("s");

    // Starts a turn and attaches a client for the same request, which is then ready to receive
    // that turn's end.
    auto turn = [&](const std::string& request) {
        service_test::run(rt, clocked_notifier->notify_prompt_start("p", "s", request));
        EXPECT_EQ(clocked->get_by_project("p")->status, AgentStatus::Active);
        return data->create_new_connection(kClientChannelSize, request);
    };
    auto end = [&](const std::string& request) {
        service_test::run(rt, clocked_notifier->notify_prompt_end(
                                  "p", "s", acp::StopReason::EndTurn, std::nullopt, request));
    };

    // The chat admitted on Idle.
    auto first = turn("r1");
    // Armed after the start of the turn, so the hook fires on the status change at its end and not
    // on the one to Active.
    armed = true;
    end("r1");
    // Proves that the clock was read during the end. Without this the empty queue checked below
    // would mean nothing.
    ASSERT_TRUE(next_client);
    EXPECT_FALSE(armed);
    // The end of r1 was already queued when this client attached for r2, so it must not be handed
    // over. Any message found here means that the status changed first.
    while (auto m = next_client->receiver.try_recv())
        ADD_FAILURE() << "the next request's client got a message of r1: " << m->data_text();
    next_client.reset();

    // The client woken by the end, on the other loop.
    for (int i = 0; i < 20; ++i) {
        const std::string request = fmt::format("w{}", i);
        auto client = turn(request);
        // Empties the queue of what the start left there, so that the next message the reader gets
        // is the end.
        while (client.receiver.try_recv()) {
        }
        std::promise<std::pair<SessionMessageType, AgentStatus>> got;
        auto seen = got.get_future();
        // Runs the reader on another loop, so it can wake while the notifier is still inside its
        // call. It is started before the end is sent.
        base::spawn(rt.place("reader").executor(), read_one(client.receiver, clocked, &got));
        end(request);
        // The reader writes through a pointer to the local promise, so the turn waits here for it
        // before the promise goes out of scope.
        ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
        const auto [type, status] = seen.get();
        EXPECT_EQ(type, SessionMessageType::SessionPromptEnd);
        EXPECT_EQ(status, AgentStatus::Idle) << "turn " << i;
    }
}

}  // namespace
}  // namespace agent_runner
