#include "agent_runner/service/session_cache.hpp"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runner/tests/service_test_support.hpp"
#include "base/log/capture.hpp"
#include "base/tests/secret_cuts.hpp"

namespace agent_runner {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using service_test::agent;
using service_test::numbered;
using shared_types::SessionMessageType;

using service_test::kT0;

// Receives until `n` messages came, the stream ended, or nothing came for 5 s.
asio::awaitable<std::vector<int>> receive(const ClientFeed& rx, std::size_t n) {
    std::vector<int> got;
    while (got.size() < n) {
        auto next = co_await base::with_timeout(rx.recv(), 5s);
        if (!next || !*next)
            break;
        got.push_back((*next)->data.get<int>());
    }
    co_return got;
}

// The stream ended (channel closed) within the bound; messages still queued are skipped.
asio::awaitable<bool> ends(const ClientFeed& rx) {
    for (;;) {
        auto next = co_await base::with_timeout(rx.recv(), 5s);
        if (!next)
            co_return false;
        if (!*next)
            co_return true;
    }
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

class SessionCacheTest : public ::testing::Test {
  protected:
    std::size_t count(const std::shared_ptr<SessionData>& data) {
        return service_test::run(rt, data->message_count());
    }
    // Waits until the worker has taken in `n` stored messages.
    void settle(const std::shared_ptr<SessionData>& data, std::size_t n) {
        ASSERT_TRUE(service_test::eventually([&] { return count(data) == n; }));
    }

    base::log::ScopedCapture capture{base::log::LevelFilter::Trace};
    base::Runtime rt{2};
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    SessionCache cache{registry};
};

TEST_F(SessionCacheTest, LateClientGetsBacklogThenLiveInOrderAndNothingTwice) {
    auto data = cache.get_or_create("s");
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(data->push(numbered("s", i)));
    settle(data, 50);

    // A producer keeps pushing from another thread while the client attaches.
    std::atomic<bool> attached{false};
    std::thread producer([&] {
        for (int i = 50; i < 600; ++i) {
            data->push(numbered("s", i));
            if (i == 300) {
                while (!attached)
                    std::this_thread::yield();
            }
        }
    });
    std::this_thread::sleep_for(1ms);
    auto [rx, token] = data->create_new_connection();
    attached = true;
    producer.join();
    EXPECT_EQ(service_test::run(rt, receive(rx, 600)), range(0, 600));

    // Delivered messages are not handed to the next client; only what comes later is.
    auto second = data->create_new_connection();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(service_test::run(rt, ends(rx)));
    data->push(numbered("s", 600));
    EXPECT_EQ(service_test::run(rt, receive(second.receiver, 1)), std::vector<int>{600});
    EXPECT_EQ(count(data), 601u);
}

// Turn boundaries: a turn nobody watched goes to the client that comes after it ended (once),
// never into a later turn's stream, whether the later turn has started, is only admitted, or
// ended with its agent before it started.
TEST_F(SessionCacheTest, UndeliveredTurnGoesToTheNextClientOfThatTurnOnly) {
    auto marker = [](SessionMessageType type, const std::string& request, int n) {
        auto m = numbered("s", n);
        m.message_type = type;
        m.data = nlohmann::json{{"request_id", request}, {"n", n}};
        return m;
    };
    auto number = [](const SessionNotifyMessage& m) {
        return m.data.is_object() ? m.data.at("n").get<int>() : m.data.get<int>();
    };
    auto turn = [&](const std::string& request, int first) {
        auto data = cache.get("s");
        data->push(marker(SessionMessageType::SessionPromptStart, request, first));
        data->push(numbered("s", first + 1));
        data->push(marker(SessionMessageType::SessionPromptEnd, request, first + 2));
    };
    auto data = cache.get_or_create("s");

    // Ended before anyone attached: a client after it takes it whole, and only once.
    turn("req-1", 10);
    settle(data, 3);
    std::vector<int> taken;
    for (const auto& m : data->take_undelivered())
        taken.push_back(number(m));
    EXPECT_EQ(taken, (std::vector<int>{10, 11, 12}));
    EXPECT_TRUE(data->take_undelivered().empty());

    // Unwatched again, then the next request is admitted: its client skips the old turn...
    turn("req-2", 20);
    settle(data, 6);
    auto client = data->create_new_connection(kClientChannelSize, std::string("req-3"));
    turn("req-3", 30);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        auto next = service_test::run(rt, base::with_timeout(client.receiver.recv(), 5s));
        ASSERT_TRUE(next && *next);
        got.push_back(number(**next));
    }
    EXPECT_EQ(got, (std::vector<int>{30, 31, 32}));
    // ...but a client of the request whose turn just ended gets that turn.
    turn("req-4", 40);
    settle(data, 12);
    data->close_connection();
    turn("req-5", 50);
    settle(data, 15);
    auto same = data->create_new_connection(kClientChannelSize, std::string("req-5"));
    got.clear();
    for (int i = 0; i < 3; ++i) {
        auto next = service_test::run(rt, base::with_timeout(same.receiver.recv(), 5s));
        ASSERT_TRUE(next && *next);
        got.push_back(number(**next));
    }
    EXPECT_EQ(got, (std::vector<int>{50, 51, 52}));

    // A new turn's start drops what is left undelivered of the older one.
    data->close_connection();
    turn("req-6", 60);
    data->push(marker(SessionMessageType::SessionPromptStart, "req-7", 70));
    settle(data, 19);
    taken.clear();
    for (const auto& m : data->take_undelivered())
        taken.push_back(number(m));
    EXPECT_EQ(taken, (std::vector<int>{70}));

    // The error of a prompt that never got its turn (its agent went away first) reaches its own
    // request's client instead of being dropped as the end of the turn before.
    turn("req-8", 80);
    data->push(marker(SessionMessageType::SessionPromptEnd, "req-9", 90));
    settle(data, 23);
    auto lost = data->create_new_connection(kClientChannelSize, std::string("req-9"));
    auto next = service_test::run(rt, base::with_timeout(lost.receiver.recv(), 5s));
    ASSERT_TRUE(next && *next) << "the lost turn's error was dropped";
    EXPECT_EQ(number(**next), 90);
}

TEST_F(SessionCacheTest, NewerClientReplacesOlderOne) {
    auto data = cache.get_or_create("s");
    auto first = data->create_new_connection();
    data->push(numbered("s", 1));
    EXPECT_EQ(service_test::run(rt, receive(first.receiver, 1)), std::vector<int>{1});

    auto second = data->create_new_connection();
    EXPECT_TRUE(first.token.is_cancelled());
    EXPECT_FALSE(second.token.is_cancelled());
    EXPECT_TRUE(service_test::run(rt, ends(first.receiver)));
    data->push(numbered("s", 2));
    EXPECT_EQ(service_test::run(rt, receive(second.receiver, 1)), std::vector<int>{2});

    // close_connection ends the client; what is pushed then waits for the next one.
    data->close_connection();
    EXPECT_TRUE(second.token.is_cancelled());
    EXPECT_TRUE(service_test::run(rt, ends(second.receiver)));
    data->push(numbered("s", 3));
    settle(data, 3);
    auto third = data->create_new_connection();
    EXPECT_EQ(service_test::run(rt, receive(third.receiver, 1)), std::vector<int>{3});
}

// A client that is behind slows the sender down instead of losing its feed; one that goes away
// lets the sender go on, and what it did not take waits for the next client.
TEST_F(SessionCacheTest, SlowClientHoldsTheSenderBackAndIsNeverDropped) {
    auto data = cache.get_or_create("s");
    auto slow = data->create_new_connection(2);
    constexpr int kCount = 3000;  // three times the ring: nothing may be dropped on the way
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(service_test::run(rt, data->send(numbered("s", i))));
            ++sent;
        }
    });
    // The sender cannot run ahead of the client by more than its bound.
    ASSERT_TRUE(service_test::eventually([&] { return sent >= 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_LE(sent.load(), 3);
    std::vector<int> got;
    while (got.size() < static_cast<std::size_t>(kCount)) {
        auto part = service_test::run(rt, receive(slow.receiver, 7));
        ASSERT_FALSE(part.empty());
        got.insert(got.end(), part.begin(), part.end());
    }
    producer.join();
    EXPECT_EQ(got, range(0, kCount));
    EXPECT_TRUE(data->has_client());
    EXPECT_FALSE(capture.mentions("SSE sender 发送失败"));
    EXPECT_EQ(count(data), kSessionRingSize);

    // The client goes away while the sender waits for it: the sender goes on, the first message
    // after the loss reports it once, and the next client gets everything it did not take.
    std::atomic<int> sent_more{0};
    std::thread more([&] {
        for (int i = kCount; i < kCount + 6; ++i) {
            ASSERT_TRUE(service_test::run(rt, data->send(numbered("s", i))));
            ++sent_more;
        }
    });
    ASSERT_TRUE(service_test::eventually([&] { return sent_more >= 2; }));
    EXPECT_EQ(service_test::run(rt, receive(slow.receiver, 1)), std::vector<int>{kCount});
    ASSERT_TRUE(service_test::eventually([&] { return sent_more >= 3; }));
    slow = SessionData::Connection{};
    more.join();
    EXPECT_FALSE(data->has_client());
    std::size_t warnings = 0;
    for (const auto& r : capture.records())
        warnings += r.message.find("SSE sender 发送失败") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1u);
    auto next = data->create_new_connection();
    EXPECT_EQ(service_test::run(rt, receive(next.receiver, 5)), range(kCount + 1, kCount + 6));
}

// The session loop's reports never wait for a stalled client, and once pacing stops (a cancel
// was sent, the agent goes away) the agent's output no longer waits either; both come after
// what was already queued.
TEST_F(SessionCacheTest, ReportsAndStoppedPacingGoPastAStalledClient) {
    auto data = cache.get_or_create("s");
    auto stalled = data->create_new_connection(4);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(service_test::run(rt, data->send(numbered("s", i))));
    std::atomic<bool> late_sent{false};
    std::thread producer([&] {
        EXPECT_TRUE(service_test::run(rt, data->send(numbered("s", 5)), 60s));
        late_sent = true;
    });
    auto end = numbered("s", 4);
    end.message_type = SessionMessageType::SessionPromptEnd;
    ASSERT_TRUE(service_test::run(rt, data->send(end, Delivery::Report), 5s));
    EXPECT_FALSE(late_sent.load()) << "a paced update went past the client's bound";
    data->stop_pacing();
    ASSERT_TRUE(service_test::eventually([&] { return late_sent.load(); }));
    producer.join();
    EXPECT_EQ(service_test::run(rt, receive(stalled.receiver, 6)), range(0, 6));

    // The next turn's start paces the agent again.
    auto start = numbered("s", 6);
    start.message_type = SessionMessageType::SessionPromptStart;
    ASSERT_TRUE(service_test::run(rt, data->send(start, Delivery::Report)));
    for (int i = 7; i < 10; ++i)
        ASSERT_TRUE(service_test::run(rt, data->send(numbered("s", i))));
    auto blocked = std::async(std::launch::async, [&] {
        return service_test::run(rt, data->send(numbered("s", 10)), 60s);
    });
    EXPECT_EQ(service_test::run(rt, receive(stalled.receiver, 5)), range(6, 11));
    EXPECT_TRUE(blocked.get());
}

// Undelivered messages are bounded in bytes too: without a client the oldest go first, and a
// client that is behind holds the sender back once the budget is reached.
TEST_F(SessionCacheTest, UndeliveredMessagesStayWithinTheByteBudget) {
    const std::string mib(1u << 20, 'x');
    auto big = [&](int n) {
        auto m = numbered("s", n);
        m.data = nlohmann::json{{"n", n}, {"text", mib}};
        return m;
    };
    auto data = SessionData::create(kSessionRingSize, 3u << 20);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(data->push(big(i)));
    EXPECT_LE(data->pending_bytes(), 3u << 20);
    std::vector<int> kept;
    for (const auto& m : data->take_undelivered())
        kept.push_back(m.data["n"].get<int>());
    EXPECT_EQ(kept, range(8, 10));
    EXPECT_EQ(data->pending_bytes(), 0u);

    auto client = data->create_new_connection();
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(service_test::run(rt, data->send(big(i)), 60s));
            ++sent;
        }
    });
    ASSERT_TRUE(service_test::eventually([&] { return sent >= 3; }));
    EXPECT_LE(data->pending_bytes(), 4u << 20);
    std::vector<int> got;
    while (got.size() < 6) {
        auto next = service_test::run(rt, base::with_timeout(client.receiver.recv(), 10s));
        ASSERT_TRUE(next && *next);
        got.push_back((**next).data["n"].get<int>());
    }
    producer.join();
    EXPECT_EQ(got, range(0, 6));
}

TEST_F(SessionCacheTest, HeartbeatsAreForwardedNotStoredAndTheRingKeepsTheNewest) {
    auto data = cache.get_or_create("s");
    auto beat = SessionNotifyMessage::heartbeat("s", shared_types::utc_now());
    data->push(beat);  // no client: dropped
    for (int i = 0; i < 1001; ++i)
        data->push(numbered("s", i));
    settle(data, 1000);

    auto client = data->create_new_connection();
    EXPECT_EQ(service_test::run(rt, receive(client.receiver, 1000)), range(1, 1001));
    data->push(beat);
    auto got = service_test::run(rt, [&]() -> asio::awaitable<std::optional<SessionNotifyMessage>> {
        co_return co_await client.receiver.recv();
    }());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message_type, SessionMessageType::Heartbeat);
    EXPECT_EQ(count(data), 1000u);
}

TEST_F(SessionCacheTest, WorkerEndsWithItsLastHolder) {
    auto data = cache.get_or_create("s");
    auto client = data->create_new_connection();
    cache.remove("s");
    EXPECT_TRUE(data->has_client());  // our pointer keeps the worker and its client
    data.reset();
    EXPECT_TRUE(service_test::run(rt, ends(client.receiver)));
    EXPECT_TRUE(service_test::eventually([&] {
        return capture.contains(
            "DEBUG agent_runner::service::session_cache: 🔚 SessionWorker 结束运行");
    }));
}

TEST_F(SessionCacheTest, ProjectMovingToANewSessionClosesTheOldSessionsData) {
    auto log = std::make_shared<service_test::LifecycleLog>();
    registry->register_agent(agent("p", "s1", AgentStatus::Idle, kT0, log));
    auto old_data = cache.get_or_create("s1");
    auto old_client = old_data->create_new_connection();
    old_data.reset();

    // The session manager rebuilt the project's session; its first event moves the project.
    registry->put_agent(agent("p", "s2", AgentStatus::Idle, kT0, log));
    auto event = shared_types::SessionEvent{shared_types::SessionPromptStartEvent{"s2", "r1"}};
    ASSERT_TRUE(
        service_test::run(rt, cache.push_session_update_with_project("p", "s2", std::move(event))));

    EXPECT_TRUE(old_client.token.is_cancelled());
    EXPECT_TRUE(service_test::run(rt, ends(old_client.receiver)));
    EXPECT_FALSE(cache.contains("s1"));
    EXPECT_TRUE(cache.contains("s2"));
    EXPECT_EQ(registry->session_of_project("p"), "s2");
    EXPECT_EQ(registry->project_of_session("s2"), "p");
    EXPECT_EQ(registry->project_of_session("s1"), std::nullopt);
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::service::session_cache: 📝 [push_session_update_with_project] "
        "检测到session变化，已清理 1 条旧消息: project_id=p, new_session_id=s2"));

    // A late event of the old agent neither tears down s2 nor moves the mapping back.
    auto late = shared_types::SessionEvent{
        shared_types::SessionPromptEndEvent{"s1", shared_types::StopReason::Cancelled, {}, {}}};
    service_test::run(rt, cache.push_session_update_with_project("p", "s1", std::move(late)));
    EXPECT_TRUE(cache.contains("s2"));
    EXPECT_EQ(registry->session_of_project("p"), "s2");
}

TEST_F(SessionCacheTest, ConcurrentPushesCreateOneEntry) {
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            bool made = false;
            cache.get_or_create("s", &made);
            if (made)
                ++created;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(TruncateForLog, CutsAtFiftyCharacters) {
    EXPECT_EQ(truncate_for_log("short"), "short");
    EXPECT_EQ(truncate_for_log(nlohmann::json{{"a", 1}}), "{\"a\":1}");
    std::string chinese;
    for (int i = 0; i < 51; ++i)
        chinese += "字";
    std::string fifty;
    for (int i = 0; i < 50; ++i)
        fifty += "字";
    EXPECT_EQ(truncate_for_log(chinese), fifty + "... (truncated)");
    EXPECT_EQ(truncate_for_log(fifty), fifty);
}

// An agent's text with a password across the 50th character: the cut would have left it
// without its '@' or its name, where no mask can see it.
TEST(TruncateForLog, MasksBeforeItCuts) {
    for (const auto& c : base::test::credentials_across(50)) {
        const std::string got = truncate_for_log(nlohmann::json(c.text));
        EXPECT_FALSE(base::test::shows_part_of(got, base::test::kCutPassword))
            << c.label << ": " << got;
        EXPECT_TRUE(got.ends_with("... (truncated)")) << c.label;
    }
}

}  // namespace
}  // namespace agent_runner
