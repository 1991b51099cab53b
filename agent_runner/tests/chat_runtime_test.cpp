// The chat core and the runtime worker without an agent behind them: admission (one atomic busy
// test and Pending mark per project), the exits before a receipt and what each leaves behind
// (mark, provider filing), a caller that goes away, the worker's end and its heartbeat.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runner/agent_runtime/agent_runtime.hpp"
#include "agent_runner/proxy_agent/acp_agent.hpp"
#include "agent_runner/service/chat_handler.hpp"
#include "agent_runner/tests/service_test_support.hpp"
#include "base/async/time.hpp"
#include "base/log/capture.hpp"
#include "base/tests/process_test_support.hpp"

namespace agent_runner {
namespace {

using namespace service_test;
namespace fs = std::filesystem;

constexpr std::string_view kHandlerTarget = "agent_runner::service::chat_handler";
constexpr std::string_view kWorkerTarget = "agent_runner::proxy_agent::acp_agent";

bool logged(const base::log::ScopedCapture& capture, std::string_view target,
            std::string_view message) {
    auto records = capture.records();
    return std::any_of(records.begin(), records.end(),
                       [&](const auto& r) { return r.target == target && r.message == message; });
}

std::size_t count_logged(const base::log::ScopedCapture& capture, std::string_view target,
                         std::string_view prefix) {
    auto records = capture.records();
    return std::count_if(records.begin(), records.end(), [&](const auto& r) {
        return r.target == target && r.message.starts_with(prefix);
    });
}

shared_types::ModelProviderConfig provider() {
    shared_types::ModelProviderConfig p;
    p.id = "prov-1";
    p.name = "anthropic";
    p.base_url = "https://secret-gateway.example.com/v1";
    p.api_key = "sk-live-0123456789";
    p.default_model = "m1";
    return p;
}

class ChatRuntimeTest : public ::testing::Test {
  protected:
    ChatRuntimeTest() {
        RuntimeOptions options;
        options.content.workspace_root = dir.path();
        auto [rt_handle, receiver] = AgentRuntime::create(rt, context, options);
        runtime = rt_handle;
        rx = std::move(receiver);
    }

    ChatCoreRequest request(const std::string& project,
                            std::optional<std::string> session = std::nullopt) {
        ChatCoreRequest r;
        r.project_id = project;
        r.project_path = dir.path() / "user" / project;
        r.prompt = "hello";
        r.request_id = "req-" + project;
        r.session_id = std::move(session);
        r.model_provider = provider();
        r.unlimited_slots = true;
        return r;
    }

    ChatHandler handler() { return ChatHandler(context, runtime); }

    ChatCoreResult chat(ChatCoreRequest r) {
        return run(rt, handler().handle_chat_core(std::move(r)));
    }

    std::optional<AgentStatus> status(const std::string& project) {
        auto info = registry->get_by_project(project);
        return info ? std::optional(info->status) : std::nullopt;
    }

    // Takes one queued request off the channel.
    std::optional<RuntimeRequest> take_request() {
        return run(rt, base::with_timeout(rx.recv(), 5s)).value_or(std::nullopt);
    }

    base::log::ScopedCapture capture;
    proc_test::TempDir dir;
    base::Runtime rt{2};
    std::shared_ptr<RunnerContext> context = RunnerContext::create();
    std::shared_ptr<AgentRegistry> registry = context->registry;
    std::shared_ptr<SessionCache> cache = context->cache;
    std::shared_ptr<ApiConfigMap> api_configs = context->api_configs;
    std::shared_ptr<ProjectServiceMap> service_uuids = context->project_service_uuids;
    std::shared_ptr<AgentRuntime> runtime;
    base::Receiver<RuntimeRequest> rx;
};

TEST_F(ChatRuntimeTest, StateByteReadsAsItsStateAndAnInvalidByteAsStopped) {
    struct Case {
        std::uint8_t raw;
        WorkerState state;
        bool error_line;
    };
    for (const Case& c :
         {Case{0, WorkerState::Starting, false}, Case{1, WorkerState::Running, false},
          Case{2, WorkerState::Stopping, false}, Case{3, WorkerState::Stopped, false},
          Case{7, WorkerState::Stopped, true}}) {
        capture.clear();
        AtomicState state;
        state.store_raw(c.raw);
        EXPECT_EQ(state.load(), c.state) << int(c.raw);
        EXPECT_EQ(logged(capture, kAgentRuntimeLog,
                         fmt::format("❌ [AtomicState] 无效的状态值: {}, 返回 Stopped", c.raw)),
                  c.error_line)
            << int(c.raw);
    }
    EXPECT_EQ(AtomicState().load(), WorkerState::Starting);
}

// Exits before any receipt: the result, the mark undone, and the request's provider filing gone
// (the API key does not stay in memory for a request that never reached an agent).
TEST_F(ChatRuntimeTest, UnavailableWorkerRefusesAndUndoesOnlyItsOwnMark) {
    for (std::uint8_t raw : {2, 3, 7}) {
        runtime->state()->store_raw(raw);
        auto r = chat(request("p-down", "sess-unknown"));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.code, "SERVICE_UNAVAILABLE");
        EXPECT_EQ(r.error, "Agent Worker 不可用，正在重启，请稍后重试");
        EXPECT_EQ(r.project_id, "p-down");
        EXPECT_EQ(r.session_id, "sess-unknown");
        EXPECT_FALSE(registry->contains_project("p-down")) << int(raw);
        EXPECT_EQ(api_configs->size(), 0u);
        EXPECT_EQ(service_uuids->size(), 0u);
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "user" / "p-down"));
    EXPECT_TRUE(logged(capture, kHandlerTarget, "[ChatHandler] Agent Worker 不可用"));
    EXPECT_EQ(rx.size(), 0u);

    // An idle agent is put back to Idle with its old activity time, not removed (the old undo
    // removed any Pending entry, and with it the agent's lifecycle guard).
    auto log = std::make_shared<LifecycleLog>();
    const auto then = registry->now() - std::chrono::hours(1);
    registry->register_agent(agent("p-idle", "s-idle", AgentStatus::Idle, then, log));
    registry->with_agent("p-idle", [&](AgentInfo& a) {
        a.status = AgentStatus::Idle;
        a.last_activity = then;
    });
    auto r = chat(request("p-idle"));
    EXPECT_EQ(r.code, "SERVICE_UNAVAILABLE");
    auto info = registry->get_by_project("p-idle");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, AgentStatus::Idle);
    EXPECT_EQ(info->last_activity, then);
    EXPECT_EQ(log->releases.load(), 0);
}

TEST_F(ChatRuntimeTest, BusyAgentOfTheProjectOrOfTheNamedSessionGets9010) {
    registry->register_agent(agent("p-busy", "s-busy", AgentStatus::Active, registry->now()));

    auto by_project = chat(request("p-busy"));
    // The session names p-busy's agent although p-other itself has none.
    auto by_session = chat(request("p-other", "s-busy"));
    for (const auto& r : {by_project, by_session}) {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.code, "9010");
        EXPECT_EQ(r.error, "Agent 正在执行任务，请等待当前任务完成后再发送新请求");
    }
    EXPECT_EQ(by_session.session_id, "s-busy");
    EXPECT_FALSE(registry->contains_project("p-other"));
    EXPECT_EQ(status("p-busy"), AgentStatus::Active);
    EXPECT_TRUE(logged(capture, kHandlerTarget,
                       "[ChatHandler] Agent Busy，返回 9010 错误: project_id=p-other, "
                       "status=Active, session_id=Some(\"s-busy\")"));
    EXPECT_EQ(api_configs->size(), 0u);
    EXPECT_EQ(rx.size(), 0u);
}

// A project's agent belongs to the user whose chat started it: another user's chat is refused,
// by project or through the agent's session, and leaves the agent as it was.
TEST_F(ChatRuntimeTest, ChatOnAnotherUsersAgentIsRefused) {
    runtime->state()->store(WorkerState::Running);
    auto owned = agent("p-alice", "s-alice", AgentStatus::Idle, registry->now());
    owned.user_id = "alice";
    registry->register_agent(std::move(owned));

    auto as = [&](std::string user, std::string project,
                  std::optional<std::string> session = std::nullopt) {
        auto r = request(project, std::move(session));
        r.user_id = std::move(user);
        return r;
    };
    for (auto r : {as("bob", "p-alice"), as("bob", "p-bob", "s-alice")}) {
        const std::string project = r.project_id;
        auto result = chat(std::move(r));
        EXPECT_FALSE(result.success) << project;
        EXPECT_EQ(result.code, "FORBIDDEN") << project;
        EXPECT_EQ(result.error, "该项目的 Agent 属于其他用户，拒绝操作") << project;
    }
    EXPECT_EQ(status("p-alice"), AgentStatus::Idle);
    EXPECT_FALSE(registry->contains_project("p-bob"));
    EXPECT_EQ(rx.size(), 0u);

    // The owner's own chat is admitted; a placeholder made for a new project records its user.
    for (auto r : {as("alice", "p-alice"), as("carol", "p-carol")}) {
        rt.spawn([](ChatHandler h, ChatCoreRequest r) -> boost::asio::awaitable<void> {
            co_await h.handle_chat_core(std::move(r));
        }(handler(), std::move(r)));
    }
    ASSERT_TRUE(eventually([&] { return rx.size() == 2; }));
    EXPECT_EQ(status("p-alice"), AgentStatus::Pending);
    EXPECT_EQ(registry->get_by_project("p-carol")->user_id, "carol");
    for (int i = 0; i < 2; ++i) {
        auto queued = take_request();
        ASSERT_TRUE(queued);
        EXPECT_EQ(queued->user_id, queued->message.project_id == "p-alice" ? "alice" : "carol");
    }
}

// Many chats for one idle project at once: exactly one is admitted, the others get "9010".
// The admitted one is then abandoned by its caller after its request was queued: the mark stays
// (the request still runs) until whoever holds the request settles it.
TEST_F(ChatRuntimeTest, ConcurrentChatsAdmitOneAndAnAbandonedQueuedRequestKeepsItsMark) {
    runtime->state()->store(WorkerState::Running);
    constexpr int kCalls = 8;
    std::atomic<int> busy{0};
    std::atomic<int> finished{0};
    base::CancellationToken abandon;
    for (int i = 0; i < kCalls; ++i) {
        rt.spawn(
            [](ChatHandler h, ChatCoreRequest r, std::atomic<int>& busy,
               std::atomic<int>& finished) -> boost::asio::awaitable<void> {
                auto result = co_await h.handle_chat_core(std::move(r));
                if (result.code == "9010")
                    ++busy;
                ++finished;
            }(handler(), request("p-race"), busy, finished),
            abandon);
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == kCalls - 1; }));
    EXPECT_EQ(busy.load(), kCalls - 1);
    ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));

    abandon.cancel();  // the client of the admitted chat goes away
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(finished.load(), kCalls - 1);
    EXPECT_EQ(status("p-race"), AgentStatus::Pending);
    EXPECT_EQ(api_configs->size(), 1u);

    auto queued = take_request();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->message.project_id, "p-race");
    EXPECT_EQ(queued->message.request_id, "req-p-race");
    EXPECT_TRUE(queued->unlimited_slots);
    ASSERT_TRUE(queued->service_uuid);
    EXPECT_EQ(queued->service_uuid->size(), 36u);
    EXPECT_TRUE(api_configs->contains(*queued->service_uuid));
    EXPECT_EQ(service_uuids->get("p-race"), queued->service_uuid);
    EXPECT_EQ(queued->model_provider, provider());
    // Dropping the request without a receipt (e.g. a prompt task that died) undoes it all.
    queued.reset();
    EXPECT_FALSE(registry->contains_project("p-race"));
    EXPECT_EQ(api_configs->size(), 0u);
    EXPECT_EQ(service_uuids->size(), 0u);
}

// Closed worker channel, lost reply, caller gone while the channel is full: each undoes the mark.
TEST_F(ChatRuntimeTest, FailuresBeforeTheReceiptClearTheMark) {
    runtime->state()->store(WorkerState::Running);

    // A consumer that takes the request and drops it: the reply is lost.
    rt.spawn([](base::Receiver<RuntimeRequest>& rx) -> boost::asio::awaitable<void> {
        auto taken = co_await rx.recv();
    }(rx));
    auto lost = chat(request("p-lost"));
    EXPECT_EQ(lost.code, "INTERNAL_SERVER_ERROR");
    EXPECT_EQ(lost.error, "处理请求失败: channel closed");
    EXPECT_EQ(lost.session_id, "");
    EXPECT_FALSE(registry->contains_project("p-lost"));

    // A full channel: the 101st request waits; its caller gives up before it is queued.
    for (std::size_t i = 0; i < kRuntimeRequestCapacity; ++i)
        ASSERT_TRUE(runtime->request_tx().try_send(RuntimeRequest{}));
    auto waited = run(rt, base::with_timeout(handler().handle_chat_core(request("p-full")), 300ms));
    EXPECT_FALSE(waited);
    EXPECT_FALSE(registry->contains_project("p-full"));
    EXPECT_EQ(api_configs->size(), 0u);
    EXPECT_EQ(rx.size(), kRuntimeRequestCapacity);

    // The worker's end of the channel is gone.
    { auto gone = std::move(rx); }
    auto closed = chat(request("p-closed"));
    EXPECT_EQ(closed.code, "INTERNAL_SERVER_ERROR");
    EXPECT_EQ(closed.error, "发送任务失败: Worker 已关闭");
    EXPECT_FALSE(registry->contains_project("p-closed"));
    EXPECT_EQ(api_configs->size(), 0u);
}

TEST_F(ChatRuntimeTest, StartingWorkerAcceptsWithAWarning) {
    auto queued =
        run(rt, base::with_timeout(handler().handle_chat_core(request("p-start")), 300ms));
    EXPECT_FALSE(queued);  // waits for a receipt that nobody sends here
    EXPECT_TRUE(
        logged(capture, kHandlerTarget, "[ChatHandler] Agent Worker 正在启动，请求可能会延迟"));
    EXPECT_EQ(rx.size(), 1u);
    // The provider's key and host never reach the log.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("sk-live-0123456789"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret-gateway"), std::string::npos) << line;
    }
}

// Released runtime with queued requests: every one reaches a prompt task (here each fails at once
// in the agent worker and is answered "AGENT_ERROR", its mark undone), then the worker and its
// heartbeat stop.
TEST_F(ChatRuntimeTest, WorkerStartsEveryQueuedRequestThenStops) {
    std::vector<base::OneshotReceiver<ChatPromptResponse>> replies;
    for (int i = 0; i < 3; ++i) {
        const std::string project = fmt::format("p-q{}", i);
        RuntimeRequest item;
        item.message.project_id = project;
        item.message.request_id = fmt::format("r{}", i);
        item.message.project_path = "/dev/null/not-a-dir";
        item.message.service_type = RunnerServiceType::ComputerAgentRunner;
        auto [tx, reply_rx] = base::oneshot<ChatPromptResponse>();
        item.reply = std::move(tx);
        item.admission = std::make_unique<PendingGuard>(*PendingGuard::acquire(registry, project));
        ASSERT_TRUE(runtime->request_tx().try_send(std::move(item)));
        replies.push_back(std::move(reply_rx));
    }
    RuntimeOptions options = runtime->options();
    options.heartbeat_interval = 20ms;
    auto state = runtime->state();
    runtime.reset();
    run(rt, agent_worker(rt, std::move(rx), state, context, options));
    EXPECT_EQ(state->load(), WorkerState::Running);
    EXPECT_TRUE(logged(capture, kWorkerTarget, "🛑 agent_worker 停止"));

    for (int i = 0; i < 3; ++i) {
        auto receipt = run(rt, replies[i].recv());
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->project_id, fmt::format("p-q{}", i));
        EXPECT_EQ(receipt->session_id, "");
        EXPECT_EQ(receipt->code, "AGENT_ERROR");
        ASSERT_TRUE(receipt->error);
        EXPECT_TRUE(receipt->error->starts_with("处理失败: ")) << *receipt->error;
        EXPECT_EQ(receipt->request_id, fmt::format("r{}", i));
        EXPECT_EQ(receipt->service_type, RunnerServiceType::ComputerAgentRunner);
        EXPECT_FALSE(registry->contains_project(fmt::format("p-q{}", i)));
        EXPECT_TRUE(logged(capture, kWorkerTarget,
                           fmt::format("📨 接收到请求，project_id: p-q{}, request_id: r{} - SACP "
                                       "并发处理",
                                       i, i)));
    }
    const auto beats = count_logged(capture, kWorkerTarget, "💓 [Worker] 心跳");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(count_logged(capture, kWorkerTarget, "💓 [Worker] 心跳"), beats);
}

TEST_F(ChatRuntimeTest, HeartbeatCountsRegisteredAgentsOrSaysUnlimited) {
    for (const char* p : {"h1", "h2", "h3"})
        registry->register_agent(
            agent(p, std::string("s-") + p, AgentStatus::Idle, registry->now()));

    RuntimeOptions options = runtime->options();
    options.heartbeat_interval = 50ms;
    auto state = runtime->state();
    auto worker_rx = std::move(rx);
    std::atomic<bool> ended{false};
    rt.spawn([](base::Runtime& rt, base::Receiver<RuntimeRequest> rx,
                std::shared_ptr<AtomicState> state, std::shared_ptr<RunnerContext> context,
                RuntimeOptions options, std::atomic<bool>& ended) -> boost::asio::awaitable<void> {
        co_await agent_worker(rt, std::move(rx), state, context, options);
        ended = true;
    }(rt, std::move(worker_rx), state, context, options, ended));

    const std::string counted = "💓 [Worker] 心跳 - 活跃会话: 3/10";
    ASSERT_TRUE(eventually([&] { return count_logged(capture, kWorkerTarget, counted) >= 3; }));
    auto records = capture.records();
    auto init = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message == "✅ [Worker] SACP Worker 初始化完成，状态设置为 Running";
    });
    auto first_beat = std::find_if(records.begin(), records.end(),
                                   [](const auto& r) { return r.message.starts_with("💓"); });
    EXPECT_LT(init, first_beat);
    EXPECT_EQ(state->load(), WorkerState::Running);

    context->unlimited_slots = true;
    EXPECT_TRUE(eventually(
        [&] { return logged(capture, kWorkerTarget, "💓 [Worker] 心跳 - 活跃会话: (无限制)"); }));

    EXPECT_FALSE(ended.load());
    runtime.reset();  // the last sender: the worker ends
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

// The first line comes at once, not one period after the start.
TEST_F(ChatRuntimeTest, HeartbeatWritesItsFirstLineAtOnce) {
    base::CancellationToken stop;
    rt.spawn(worker_heartbeat(context, std::chrono::hours(1)), stop);
    EXPECT_TRUE(eventually([&] { return count_logged(capture, kWorkerTarget, "💓") == 1; }, 2s));
    stop.cancel();
}

}  // namespace
}  // namespace agent_runner
