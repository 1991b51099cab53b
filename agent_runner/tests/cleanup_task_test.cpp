/*
 * Runs the idle-agent cleanup against a registry and session cache filled by hand, then checks
 * which entries survive, the task's counters and the captured log lines. Registry and task read
 * one settable clock, the fixture's `now`, so ages are exact and time moves when a test changes
 * it. Most tests run a single pass to its end on the runtime; one spawns the repeating loop and
 * cancels it, and the last ties an agent to a real shell process group. The fake agents share a
 * LifecycleLog, whose counts show how many guards a pass let go.
 */
#include "agent_runner/service/cleanup_task.hpp"

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "agent_runner/service/agent_registry.hpp"
#include "agent_runner/tests/service_test_support.hpp"
#include "base/log/capture.hpp"
#include "base/process/child.hpp"
#include "base/tests/process_test_support.hpp"

namespace agent_runner {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using service_test::agent;
using service_test::LifecycleLog;

// 50 years of 365 days after the clock's zero point, so the week-old times below stay well above
// it.
const base::SystemTime kNow = base::SystemTime{} + std::chrono::hours(24 * 365 * 50);
// The start-up log line expected below spells this value out as "100s"; change both together.
constexpr auto kLimit = std::chrono::seconds(100);

// Members build on each other in declaration order: `now`, then the registry that reads it, the
// context around that registry, and the shortcuts into the context.
class CleanupTest : public ::testing::Test {
  protected:
    base::Runtime rt{2};  // stopped last: session workers end while it runs

    // The clock reads `now` through `this` on each call, so a later change reaches a task already
    // built. The empty second hook is for a test to fill in.
    CleanupHooks hooks() { return CleanupHooks{[this] { return now; }, nullptr}; }
    CleanupConfig config{kLimit, std::chrono::seconds(30)};

    // Trace level is needed because one expected line is logged at DEBUG.
    base::log::ScopedCapture capture{base::log::LevelFilter::Trace, std::string(kCleanupLog)};
    base::SystemTime now = kNow;
    // Same clock as in hooks(): activity times stamped by the registry and ages computed by the
    // task stay comparable.
    std::shared_ptr<AgentRegistry> registry =
        std::make_shared<AgentRegistry>([this] { return now; });
    std::shared_ptr<RunnerContext> context = RunnerContext::create(registry);
    std::shared_ptr<SessionCache> cache = context->cache;
    // A reference into the map the context holds, so it must be declared after `context`.
    RequestContextMap& request_context = *context->request_context;
    std::shared_ptr<LifecycleLog> log = std::make_shared<LifecycleLog>();
};

// The limit is exclusive: 100s idle stays, 101s goes. Any status but Idle protects an agent
// whatever its age, and an activity time ahead of the clock does not count as old.
TEST_F(CleanupTest, RemovesOnlyIdleAgentsPastTheLimit) {
    struct Case {
        const char* project;
        AgentStatus status;
        std::chrono::seconds idle;
        bool removed;
    };
    const Case cases[] = {
        {"idle-at-limit", AgentStatus::Idle, kLimit, false},
        {"idle-past-limit", AgentStatus::Idle, kLimit + 1s, true},
        {"active-week-old", AgentStatus::Active, std::chrono::hours(24 * 7), false},
        {"pending-week-old", AgentStatus::Pending, std::chrono::hours(24 * 7), false},
        {"terminating-old", AgentStatus::Terminating, std::chrono::hours(24 * 7), false},
        {"idle-in-future", AgentStatus::Idle, -std::chrono::hours(1), false},
    };
    for (const auto& c : cases) {
        // The negative case works out as kNow + 1h. All six agents share `log`, so its counts are
        // totals.
        registry->register_agent(
            agent(c.project, fmt::format("s-{}", c.project), c.status, kNow - c.idle, log));
        // Gives each project a request entry, to show that it leaves together with the agent and
        // not otherwise.
        request_context.insert(c.project, "req");
    }
    CleanupTask task(config, context, hooks());
    service_test::run(rt, task.run_cleanup_pass());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        EXPECT_EQ(registry->contains_project(c.project), !c.removed);
        EXPECT_EQ(request_context.contains(c.project), !c.removed);
    }
    // One release over six agents: the kept ones still hold their guards.
    EXPECT_EQ(log->releases, 1);
    EXPECT_EQ(registry->session_of_project("idle-past-limit"), std::nullopt);
    EXPECT_EQ(task.stats().success_cleaned, 1u);
    EXPECT_EQ(task.stats().last_cleanup, kNow);
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::proxy_agent::cleanup_task: 清理完成: agent(总共=1, 成功=1, 失败=0, "
        "剩余=5) | session(活跃=5, 缓存=0) | SSE消息(清理=0)"));

    // One second later the agent at the limit goes too.
    now += 1s;
    // "idle-at-limit" is now 101s old and goes, which brings the shared release count from 1 to 2.
    service_test::run(rt, task.run_cleanup_pass());
    EXPECT_FALSE(registry->contains_project("idle-at-limit"));
    EXPECT_EQ(log->releases, 2);
}

// Both agents are 200s idle, so the walk picks both. The hook then changes them just before
// removal, which must therefore test the agent again and not rely on what the walk saw.
TEST_F(CleanupTest, AgentThatTookAPromptAfterTheWalkIsKept) {
    registry->register_agent(agent("busy-again", "s1", AgentStatus::Idle, kNow - kLimit * 2, log));
    registry->register_agent(agent("idle-again", "s2", AgentStatus::Idle, kNow - kLimit * 2, log));
    auto t = hooks();
    t.before_removal = [&](const std::string& project) {
        if (project == "busy-again") {
            auto guard = PendingGuard::acquire(registry, project);  // a chat is admitted
            ASSERT_TRUE(guard);
            // Without commit() the guard would undo its Pending mark at the end of this block, and
            // the agent would look idle again.
            guard->commit();
        } else {
            // Active and back to Idle: still idle, but not for long.
            registry->update_agent_status(project, AgentStatus::Active);
            // The clock moves before the return to Idle, so the new activity time is later than
            // the walk. The status alone would still allow removal here; the fresh time is what
            // saves the agent.
            now += 1s;
            registry->update_agent_status(project, AgentStatus::Idle);
        }
    };
    CleanupTask task(config, context, t);
    service_test::run(rt, task.run_cleanup_pass());
    ASSERT_TRUE(registry->contains_project("busy-again"));
    EXPECT_EQ(registry->get_by_project("busy-again")->status, AgentStatus::Pending);
    EXPECT_TRUE(registry->contains_project("idle-again"));
    EXPECT_EQ(log->releases, 0);
    EXPECT_EQ(log->stops, 0);
}

// A session stays if a registered agent names it. Of the other two, the one with messages is
// reported and counted, and the empty one is dropped with a DEBUG line.
TEST_F(CleanupTest, PrunesCachedSessionsNoAgentNames) {
    registry->register_agent(agent("p", "owned", AgentStatus::Active, kNow, log));
    for (const char* s : {"owned", "orphan", "empty"})
        cache->get_or_create(s);
    cache->get("owned")->push(service_test::numbered("owned", 1));
    auto orphan = cache->get("orphan");
    orphan->push(service_test::numbered("orphan", 1));
    orphan->push(service_test::numbered("orphan", 2));
    // Waits until both messages are counted, since the expected log line states the number 2.
    ASSERT_TRUE(service_test::eventually(
        [&] { return service_test::run(rt, orphan->message_count()) == 2; }));
    // Drops the test's own handle, so that it does not keep the session alive through the pass.
    orphan.reset();

    CleanupTask task(config, context, hooks());
    service_test::run(rt, task.run_cleanup_pass());
    EXPECT_EQ(cache->keys(), std::vector<std::string>{"owned"});
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::proxy_agent::cleanup_task: 发现孤立session: session_id=orphan, "
        "消息数量=2"));
    EXPECT_TRUE(
        capture.contains("DEBUG agent_runner::proxy_agent::cleanup_task: 移除空session: empty"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::proxy_agent::cleanup_task: 清理孤立SSE session完成: session数量=1, "
        "消息数量=1"));
    EXPECT_EQ(task.stats().orphaned_sessions_cleaned, 1u);
    EXPECT_EQ(task.stats().sse_messages_cleaned, 1u);
}

// With an hour between passes, a summary line seen within the wait can come only from a pass made
// before the first pause.
TEST_F(CleanupTest, FirstPassRunsAtOnce) {
    auto task =
        std::make_shared<CleanupTask>(CleanupConfig{kLimit, std::chrono::hours(1)}, context, hooks());
    base::CancellationToken stop;
    auto running = std::make_shared<int>(0);  // held by the task's frame until it ends
    // The lambda captures nothing and takes both pointers as parameters: a coroutine frame keeps
    // copies of its parameters, while captures would die with the temporary lambda.
    rt.spawn(
        [](std::shared_ptr<CleanupTask> t, std::shared_ptr<int>) -> asio::awaitable<void> {
            co_await t->run();
        }(task, running),
        stop);
    EXPECT_TRUE(service_test::eventually([&] {
        return capture.contains(
            "INFO agent_runner::proxy_agent::cleanup_task: 清理完成: agent(总共=0, 成功=0, 失败=0, "
            "剩余=0) | session(活跃=0, 缓存=0) | SSE消息(清理=0)");
    }));
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::proxy_agent::cleanup_task: 清理任务已启动，配置: CleanupConfig { "
        "idle_timeout: 100s, cleanup_interval: 3600s }"));
    stop.cancel();
    // A count of 1 means the frame is destroyed and the loop over, so the stats below are read
    // with no pass running.
    EXPECT_TRUE(service_test::eventually([&] { return running.use_count() == 1; }));
    EXPECT_EQ(task->stats().last_cleanup, kNow);
}

// The removed agent's real process group goes with its record.
TEST_F(CleanupTest, RemovedAgentsProcessGroupIsGone) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    base::ProcessSpec process_spec;
    process_spec.program = "sh";
    // One sleep in the background and one in front put several processes in the group, so ending
    // the shell alone would not empty it.
    process_spec.args = {"-c", "sleep 60 & sleep 60; wait"};
    process_spec.env = {{"PATH", "/usr/bin:/bin"}};
    auto child = base::spawn(rt.executor(), process_spec);
    ASSERT_TRUE(child) << child.error().display();
    const pid_t pgid = child->pgid();
    ASSERT_GT(pgid, 0);

    auto info = agent("p", "s", AgentStatus::Idle, kNow - kLimit - 1s);
    // The guard receives the child's group and moves into the registry with the record; the test
    // keeps no handle to it.
    info.lifecycle_handle = std::make_shared<agent_abstraction::launcher::AgentLifecycleGuard>(
        "p", "s", base::CancellationToken{}, child->group());
    registry->register_agent(std::move(info));
    // Signal 0 delivers nothing and just probes that the group exists, which gives the final check
    // its meaning.
    ASSERT_TRUE(::kill(-pgid, 0) == 0);

    CleanupTask task(config, context, hooks());
    service_test::run(rt, task.run_cleanup_pass());
    EXPECT_FALSE(registry->contains_project("p"));
    // The shell has to be reaped before the last check, because a zombie still counts as a member
    // of its group. The timeout turns a surviving shell into a failure instead of a hang.
    auto status = service_test::run(
        rt, [&]() -> asio::awaitable<std::optional<base::Result<base::ExitStatus>>> {
            co_return co_await base::with_timeout(child->wait(), 10s);
        }());
    ASSERT_TRUE(status);
    EXPECT_TRUE(proc_test::group_gone(pgid));
}

}  // namespace
}  // namespace agent_runner
