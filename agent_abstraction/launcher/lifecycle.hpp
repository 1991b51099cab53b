#pragma once
// Ownership of a launched agent's process group: the guard that stops or kills it, the reaper
// that notices when the agent ends, and the reader that copies its standard error to the log.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "agent_config/log_targets.hpp"
#include "base/async/cancellation.hpp"
#include "base/process/child.hpp"
#include "base/util/known_secrets.hpp"

namespace agent_abstraction::launcher {

inline constexpr std::string_view kLifecycleLog = "agent_abstraction::launcher::lifecycle";
inline constexpr std::string_view kSacpLog = agent_config::kAgentLaunchLog;

// Time between SIGTERM and SIGKILL in a graceful stop.
inline constexpr std::chrono::milliseconds kGracefulStopWait{500};
// Longest standard-error line that is logged; a longer one is masked, then cut to it (the rest is
// dropped).
inline constexpr std::size_t kMaxStderrLineBytes = 64 * 1024;

// What the rest of the system may do with a running agent.
class AgentLifecycle {
  public:
    virtual ~AgentLifecycle() = default;

    // Cancel token, SIGTERM to the group, 500 ms, SIGKILL. Never fails; when the group cannot be
    // signalled (no permission) the agent is not marked stopped, so a later release still kills.
    // The object must outlive the await. Abandoning it during the wait sends no SIGKILL.
    virtual boost::asio::awaitable<void> stop() = 0;
    // Fires the cancel token only; the process group is left alone.
    virtual void send_cancel_signal() = 0;
    virtual bool is_stopped() const = 0;
    virtual const base::CancellationToken& cancel_token() const = 0;
};

// Shared by every copy of one agent's guard.
struct AgentLifecycleState {
    std::string project_id;
    std::shared_ptr<const std::string> session_id;
    base::CancellationToken cancel_token;
    // Signals are refused once the leader has been reaped, so a reused id is never hit.
    base::ProcessGroupHandle group;
    pid_t pgid = 0;  // 0: no group known, nothing is signalled
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> holders{0};
};

// Owner of an agent's process group. Copies share the state; releasing the last copy of a guard
// that was not stopped fires the token and SIGKILLs the group at once.
class AgentLifecycleGuard final : public AgentLifecycle {
  public:
    AgentLifecycleGuard(std::string project_id, std::string session_id,
                        base::CancellationToken cancel_token, base::ProcessGroupHandle group);
    AgentLifecycleGuard(const AgentLifecycleGuard& other);
    AgentLifecycleGuard(AgentLifecycleGuard&& other) noexcept;
    AgentLifecycleGuard& operator=(const AgentLifecycleGuard&) = delete;
    AgentLifecycleGuard& operator=(AgentLifecycleGuard&&) = delete;
    ~AgentLifecycleGuard() override;

    boost::asio::awaitable<void> stop() override;
    void send_cancel_signal() override;
    bool is_stopped() const override;
    const base::CancellationToken& cancel_token() const override;

    const std::string& project_id() const { return state_->project_id; }
    const std::string& session_id() const { return *state_->session_id; }
    pid_t pgid() const { return state_->pgid; }
    // Guards sharing this state (the "strong_count" of the release log).
    std::size_t holder_count() const { return state_->holders.load(); }

  private:
    void release() noexcept;

    std::shared_ptr<AgentLifecycleState> state_;
};

// Waits for the agent to end, then kills what is left of its group (while the leader is still an
// unreaped zombie, so the group id cannot have been reused), reaps the leader, sets
// `abnormal_exit` for an end nobody asked for, and fires the token.
boost::asio::awaitable<void> run_process_reaper(std::string project_id, base::Child child,
                                                base::CancellationToken cancel_token,
                                                std::shared_ptr<std::atomic<bool>> abnormal_exit);

// Bytes of one agent's standard error that reach the log; what comes after is only summarised
// at the end, with the last lines.
inline constexpr std::size_t kStderrLogBudget = 256 * 1024;
// The last lines of an agent's standard error kept for its end (and a failed start's report).
inline constexpr std::size_t kStderrTailLines = 20;
inline constexpr std::size_t kStderrTailBytes = 4 * 1024;

// One agent's standard error as the reader saw it, shared with the launch: the secrets to mask,
// the log budget, the tail, and whether the reader has ended.
class StderrRecord {
  public:
    // Values the runner handed to the agent that must never reach the log (API keys, tokens):
    // held (base::SecretHold) while the record lives, so every record masks them, not only the
    // agent's stderr.
    explicit StderrRecord(std::vector<std::string> secrets,
                          std::size_t log_budget = kStderrLogBudget);

    // Keeps a line, masked as the log masks its records (base::log::masked_line), in the tail and
    // says whether it still fits the log budget.
    bool keep(const std::string& masked_line);
    // After the end: the summary of what did not fit, and the tail lines that were not logged.
    std::vector<std::string> closing_lines();
    // The tail, one line after the other ("\n" between).
    std::string tail() const;

    // Fired by the reader when it has ended (after its last log line).
    base::CancellationToken ended;

  private:
    struct Line {
        std::string text;
        bool logged = false;
    };
    base::SecretHold hold_;
    const std::size_t log_budget_;
    mutable std::mutex mutex_;
    std::deque<Line> tail_;
    std::size_t tail_bytes_ = 0;
    std::size_t logged_bytes_ = 0;
    std::size_t dropped_lines_ = 0;
    std::size_t dropped_bytes_ = 0;
};

// Copies the agent's standard error to the log line by line until end of stream or the token
// (what is already buffered when the token fires is still logged: usually why the agent died).
// Invalid UTF-8 is replaced and lines longer than kMaxStderrLineBytes are masked, then cut, so the
// stream is drained to its end and the agent never blocks or fails on a write. With a record, the
// lines are masked and bounded by its budget, and the record keeps the tail.
boost::asio::awaitable<void> forward_agent_stderr(boost::asio::posix::stream_descriptor stderr_pipe,
                                                  base::CancellationToken cancel_token,
                                                  std::shared_ptr<StderrRecord> record = nullptr);

}  // namespace agent_abstraction::launcher
