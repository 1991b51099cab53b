#pragma once
// The periodic cleanup of the runner: removes agents idle past the limit (their lifecycle guard
// goes with the record and stops the process group) and prunes cached sessions that no agent
// record names any more.
//
// An agent is removed only if it is still Idle with the last_activity seen when it was selected:
// one that took a new prompt in between keeps running.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_runner/service/runner_context.hpp"
#include "base/util/time.hpp"

namespace agent_runner {

inline constexpr std::string_view kCleanupLog = "agent_runner::proxy_agent::cleanup_task";

struct CleanupConfig {
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(86'400)};
    std::chrono::milliseconds cleanup_interval{std::chrono::seconds(30)};  // positive
};

struct CleanupStats {
    std::size_t total_cleaned = 0;
    std::size_t success_cleaned = 0;
    std::size_t failed_cleaned = 0;
    std::size_t orphaned_sessions_cleaned = 0;
    std::size_t sse_messages_cleaned = 0;
    std::optional<base::SystemTime> last_cleanup;
};

// "CleanupConfig { idle_timeout: 86400s, cleanup_interval: 30s }"
std::string debug_form(const CleanupConfig& config);
std::string debug_form(const CleanupStats& stats);

// Test hooks of a pass; an empty clock is the system clock.
struct CleanupHooks {
    std::function<base::SystemTime()> clock;
    // Called with each selected project between the walk and its removal (tests race a request
    // in there).
    std::function<void(const std::string&)> before_removal;
};

class CleanupTask {
  public:
    // Works on the registry, session cache and request context of `context` (not null).
    CleanupTask(CleanupConfig config, std::shared_ptr<RunnerContext> context,
                CleanupHooks hooks = {});

    // Logs the start, runs a pass at once and then one per cleanup_interval, forever; ends only
    // by cancellation of the awaiting task.
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> run_cleanup_pass();

    const CleanupStats& stats() const { return stats_; }
    const CleanupConfig& config() const { return config_; }

  private:
    base::SystemTime now() const;
    // Returns (found, removed).
    boost::asio::awaitable<std::pair<std::size_t, std::size_t>> prune_orphaned_sessions();

    CleanupConfig config_;
    std::shared_ptr<RunnerContext> context_;
    CleanupHooks hooks_;
    CleanupStats stats_;
};

}  // namespace agent_runner
