/*
 * Frees what idle agents and abandoned sessions keep in memory. run() awaits one pass per tick, so
 * the passes of one run do not overlap. A pass first prunes cached sessions that no agent record
 * names, then walks a registry snapshot to select agents idle past the limit, and last removes
 * them one by one. The removal checks the record again, because the registry can change after the
 * snapshot. Counters stay local to the pass and reach stats_ at its end.
 */
#include "agent_runner/service/cleanup_task.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/chrono.h>
#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"

namespace agent_runner {

namespace asio = boost::asio;

namespace {

// Whole seconds are written without a fraction, other values with up to three decimals: 30000 ms
// gives "30s", while 1500 ms becomes "1.500" and then "1.5s".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return fmt::format("{}s", d.count() / 1000);
    std::string text = fmt::format("{}.{:03}", d.count() / 1000, d.count() % 1000);
    // This stops before the point: the remainder is not zero here, so at least one of the three
    // decimals is another digit.
    while (text.back() == '0')
        text.pop_back();
    return text + "s";
}

std::string utc_text(base::SystemTime t) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                       std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

}  // namespace

std::string debug_form(const CleanupConfig& config) {
    return fmt::format("CleanupConfig {{ idle_timeout: {}, cleanup_interval: {} }}",
                       seconds_text(config.idle_timeout), seconds_text(config.cleanup_interval));
}

std::string debug_form(const CleanupStats& stats) {
    return fmt::format(
        "CleanupStats {{ total_cleaned: {}, success_cleaned: {}, failed_cleaned: {}, "
        "orphaned_sessions_cleaned: {}, sse_messages_cleaned: {}, last_cleanup: {} }}",
        stats.total_cleaned, stats.success_cleaned, stats.failed_cleaned,
        stats.orphaned_sessions_cleaned, stats.sse_messages_cleaned,
        stats.last_cleanup ? utc_text(*stats.last_cleanup) : std::string("None"));
}

CleanupTask::CleanupTask(CleanupConfig config, std::shared_ptr<RunnerContext> context,
                         CleanupHooks hooks)
    : config_(config), context_(std::move(context)), hooks_(std::move(hooks)) {
    // A zero or negative interval falls back to 30 s; idle_timeout is taken as given.
    if (config_.cleanup_interval <= std::chrono::milliseconds::zero())
        config_.cleanup_interval = std::chrono::seconds(30);
}

base::SystemTime CleanupTask::now() const {
    return hooks_.clock ? hooks_.clock() : std::chrono::system_clock::now();
}

asio::awaitable<void> CleanupTask::run() {
    MLOG_INFO(kCleanupLog, "清理任务已启动，配置: {}", debug_form(config_));
    base::Interval interval(co_await asio::this_coro::executor, config_.cleanup_interval,
                            base::MissedTick::Delay);
    for (;;) {
        co_await interval.tick();
        co_await run_cleanup_pass();
    }
}

// Collects the sessions named by agent records and treats the other cache keys as orphaned. In the
// result, found counts orphans that held messages and removed counts those whose cache entry this
// call took out; sessions without messages count in neither.
asio::awaitable<std::pair<std::size_t, std::size_t>> CleanupTask::prune_orphaned_sessions() {
    auto& cache = *context_->cache;
    std::unordered_set<std::string> owned;
    for (auto& [project, info] : context_->registry->snapshot())
        owned.insert(info.session());
    std::size_t found = 0;
    std::size_t removed = 0;
    std::vector<std::string> empty;
    // keys() returns a copy, so entries can be removed inside the loop and no map iterator is held
    // across co_await.
    for (const auto& session_id : cache.keys()) {
        if (owned.contains(session_id))
            continue;
        auto data = cache.get(session_id);
        // The entry may have gone since keys() was read. It then joins the empty ones, where a
        // remove() that finds nothing skips the log line.
        if (!data) {
            empty.push_back(session_id);
            continue;
        }
        std::size_t count = co_await data->message_count();
        if (count == 0) {
            empty.push_back(session_id);
            continue;
        }
        MLOG_INFO(kCleanupLog, "发现孤立session: session_id={}, 消息数量={}", session_id, count);
        if (cache.remove(session_id))
            ++removed;
        // data still shares ownership of the session after its removal from the cache, so the
        // count can be read once more.
        if (co_await data->message_count() == 0)
            empty.push_back(session_id);
        ++found;
    }
    for (const auto& session_id : empty) {
        if (cache.remove(session_id))
            MLOG_DEBUG(kCleanupLog, "移除空session: {}", session_id);
    }
    if (found != 0) {
        MLOG_INFO(kCleanupLog, "清理孤立SSE session完成: session数量={}, 消息数量={}", found,
                  removed);
    }
    co_return std::pair{found, removed};
}

asio::awaitable<void> CleanupTask::run_cleanup_pass() {
    auto& registry = *context_->registry;
    // One clock reading serves the whole pass, so each agent is measured against the same moment;
    // it is also what last_cleanup records.
    const base::SystemTime pass_time = now();
    std::size_t processed = 0;
    std::size_t cleaned = 0;
    std::size_t failed = 0;
    MLOG_INFO(kCleanupLog, "开始清理闲置agent和SSE消息，当前时间: {}，当前活动agent数量: {}",
              utc_text(pass_time), registry.agent_count());

    // This runs before any agent is removed, so the session of an agent removed below still counts
    // as owned now and becomes an orphan for a later pass.
    auto [found, removed_sessions] = co_await prune_orphaned_sessions();

    struct Candidate {
        std::string project_id;
        base::SystemTime last_activity;
    };
    std::vector<Candidate> candidates;
    // Both sides are cut to whole seconds and the comparison is strict. With a limit of 86400 s,
    // an agent idle for 86400.9 s stays and one idle for 86401 s is selected; a timeout of 1500 ms
    // acts as 1 s.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(config_.idle_timeout);
    for (auto& [project, info] : registry.snapshot()) {
        if (info.status != AgentStatus::Idle)
            continue;
        auto idle =
            std::chrono::duration_cast<std::chrono::seconds>(pass_time - info.last_activity);
        // The first test keeps an agent whose last activity is less than a second ago or lies in
        // the future, even when the limit is zero or negative.
        if (idle.count() <= 0 || idle <= limit)
            continue;
        MLOG_INFO(
            kCleanupLog,
            "发现闲置agent: project_id={}, 状态={}, 最后活动: {}, 闲置时长: {}秒, 创建时间: {}",
            project, to_string(info.status), utc_text(info.last_activity), idle.count(),
            utc_text(info.created_at));
        // The last_activity seen here is kept as the mark that the removal compares against.
        candidates.push_back({project, info.last_activity});
    }

    for (const auto& candidate : candidates) {
        const std::string& project = candidate.project_id;
        ++processed;
        MLOG_DEBUG(kCleanupLog, "开始RAII清理agent: {}", project);
        // An agent that has already gone counts as cleaned, but its request context entry is left
        // alone.
        if (!registry.contains_project(project)) {
            MLOG_WARN(kCleanupLog, "Agent不存在于Registry中: {}", project);
            ++cleaned;
            MLOG_INFO(kCleanupLog, "成功清理agent: {}", project);
            continue;
        }
        if (hooks_.before_removal)
            hooks_.before_removal(project);
        // Re-checked under the entry lock: a prompt that arrived since the walk keeps its agent.
        auto removed = registry.remove_if_idle_since(project, candidate.last_activity);
        // A skipped agent counts in processed but not in cleaned: three candidates of which one
        // took a prompt give processed 3 and cleaned 2.
        if (!removed) {
            MLOG_INFO(kCleanupLog, "Agent状态已变化，跳过清理: {}", project);
            continue;
        }
        context_->request_context->remove(project);
        MLOG_DEBUG(kCleanupLog,
                   "🧼 [cleanup] 已清理 SESSION_REQUEST_CONTEXT 中的 project_id={}",
                   project);
        MLOG_INFO(kCleanupLog, "Agent已从Registry中移除，AgentLifecycleGuard将自动清理资源: {}",
                  project);
        removed.reset();  // releases the lifecycle guard
        ++cleaned;
        MLOG_INFO(kCleanupLog, "成功清理agent: {}", project);
    }

    // Totals add up over the life of the task. A pass cancelled while it awaits the pruning has
    // not reached this point and adds nothing.
    stats_.total_cleaned += processed;
    stats_.success_cleaned += cleaned;
    stats_.failed_cleaned += failed;
    stats_.orphaned_sessions_cleaned += found;
    stats_.sse_messages_cleaned += removed_sessions;
    stats_.last_cleanup = pass_time;

    auto [agents, sessions] = registry.registry_counts();
    MLOG_INFO(kCleanupLog,
              "清理完成: agent(总共={}, 成功={}, 失败={}, 剩余={}) | session(活跃={}, 缓存={}) | "
              "SSE消息(清理={})",
              processed, cleaned, failed, agents, sessions, context_->cache->size(),
              removed_sessions);
    MLOG_DEBUG(kCleanupLog, "定时清理完成: {}", debug_form(stats_));
}

}  // namespace agent_runner
