#include "agent_abstraction/launcher/lifecycle.hpp"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_config/text_lines.hpp"
#include "base/async/time.hpp"
#include "base/log/excerpt.hpp"
#include "base/log/log.hpp"
#include "base/util/optional_text.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"

namespace agent_abstraction::launcher {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Guard

AgentLifecycleGuard::AgentLifecycleGuard(std::string project_id, std::string session_id,
                                         base::CancellationToken cancel_token,
                                         base::ProcessGroupHandle group)
    : state_(std::make_shared<AgentLifecycleState>()) {
    state_->project_id = std::move(project_id);
    state_->session_id = std::make_shared<const std::string>(std::move(session_id));
    state_->cancel_token = std::move(cancel_token);
    state_->pgid = group.pgid();
    state_->group = std::move(group);
    state_->holders = 1;
}

AgentLifecycleGuard::AgentLifecycleGuard(const AgentLifecycleGuard& other) : state_(other.state_) {
    state_->holders.fetch_add(1);
}

AgentLifecycleGuard::AgentLifecycleGuard(AgentLifecycleGuard&& other) noexcept
    : state_(std::move(other.state_)) {}

AgentLifecycleGuard::~AgentLifecycleGuard() {
    release();
}

void AgentLifecycleGuard::release() noexcept {
    if (!state_) {
        return;  // moved from
    }
    auto state = std::exchange(state_, nullptr);
    try {
        // Counted by hand: two copies released at once must not both think another remains.
        const std::size_t count = state->holders.fetch_sub(1);
        MLOG_DEBUG(kLifecycleLog,
                   "[Claude] AgentLifecycleGuard::drop 开始: project_id={}, pgid={}, "
                   "strong_count={}, is_stopped={}",
                   state->project_id, state->pgid, count, state->stopped.load());
        if (count == 1 && !state->stopped.load()) {
            MLOG_DEBUG(kLifecycleLog, "[Claude] AgentLifecycleGuard被drop，清理资源: {}",
                       state->project_id);
            state->cancel_token.cancel();
            if (state->pgid == 0) {
                MLOG_DEBUG(kLifecycleLog, "[Claude] 进程组 ID 为 0，跳过进程组终止: project_id={}",
                           state->project_id);
            } else {
                auto outcome = state->group.signal(SIGKILL);
                if (outcome.sent()) {
                    MLOG_DEBUG(kLifecycleLog, "[Claude] 进程组已终止: pgid={}, project_id={}",
                               state->pgid, state->project_id);
                } else {
                    MLOG_DEBUG(kLifecycleLog,
                               "[Claude] 终止进程组失败（可能已退出）: pgid={}, error={}",
                               state->pgid, outcome.describe());
                }
            }
            state->stopped.exchange(true);
        }
        MLOG_DEBUG(kLifecycleLog, "[Claude] AgentLifecycleGuard::drop 完成: project_id={}",
                   state->project_id);
    } catch (...) {
        // Logging must not turn a release into a crash.
    }
}

asio::awaitable<void> AgentLifecycleGuard::stop() {
    auto& s = *state_;
    if (s.stopped.load()) {
        MLOG_DEBUG(kLifecycleLog, "Agent already stopped, skipping graceful stop");
        co_return;
    }
    MLOG_INFO(kLifecycleLog, "Gracefully stopping Claude agent for project: {}, pgid={}",
              s.project_id, s.pgid);
    s.cancel_token.cancel();

    if (s.pgid == 0) {
        MLOG_WARN(kLifecycleLog,
                  "[LifecycleGuard] 进程组 ID 为 0，跳过进程组终止（可能是初始化失败）: "
                  "project_id={}",
                  s.project_id);
        s.stopped.exchange(true);
        co_return;
    }

    auto outcome = s.group.signal(SIGTERM);
    switch (outcome.kind) {
        case base::SignalOutcome::Kind::Sent: {
            MLOG_DEBUG(kLifecycleLog, "已发送信号到进程组: pgid={}, signal={}", s.pgid,
                       base::signal_name(SIGTERM));
            asio::steady_timer timer(co_await asio::this_coro::executor, kGracefulStopWait);
            co_await timer.async_wait(asio::use_awaitable);
            // Refused (not sent) once the reaper has collected the leader: the id may be reused.
            (void)s.group.signal(SIGKILL);
            MLOG_DEBUG(kLifecycleLog, "已强制终止进程组: pgid={}", s.pgid);
            break;
        }
        case base::SignalOutcome::Kind::NoSuchProcess:
            MLOG_DEBUG(kLifecycleLog, "进程组已退出: pgid={}", s.pgid);
            break;
        case base::SignalOutcome::Kind::PermissionDenied:
            MLOG_WARN(kLifecycleLog,
                      "[LifecycleGuard] 权限不足，无法终止进程组: pgid={}, project_id={}", s.pgid,
                      s.project_id);
            // The group may still run: not stopped, so the last release tries SIGKILL again.
            co_return;
        case base::SignalOutcome::Kind::Other:
            // Not a signal the group could ever take (a later SIGKILL fails the same way): the
            // stop is done as far as it can be, like after an ended group.
            MLOG_DEBUG(kLifecycleLog, "终止进程组失败: pgid={}, error={}", s.pgid,
                       outcome.error_name());
            break;
    }
    MLOG_INFO(kLifecycleLog, "✅ Claude process group stopped: pgid={}", s.pgid);
    s.stopped.exchange(true);
}

void AgentLifecycleGuard::send_cancel_signal() {
    MLOG_DEBUG(kLifecycleLog, "Sending cancel signal to agent: {}", state_->project_id);
    state_->cancel_token.cancel();
}

bool AgentLifecycleGuard::is_stopped() const {
    return state_->stopped.load();
}

const base::CancellationToken& AgentLifecycleGuard::cancel_token() const {
    return state_->cancel_token;
}

// ---------------------------------------------------------------------------------------------
// Process reaper

asio::awaitable<void> run_process_reaper(std::string project_id, base::Child child,
                                         base::CancellationToken cancel_token,
                                         std::shared_ptr<std::atomic<bool>> abnormal_exit) {
    const pid_t pid = child.pid();
    const pid_t pgid = child.pgid();
    MLOG_INFO(kLifecycleLog, "[ProcessReaper] 开始监控 Agent 进程: project_id={}, pid={}, pgid={}",
              project_id, pid, pgid);

    // The leader ends but stays a zombie, so its group id cannot be taken by another process yet.
    auto status = co_await child.wait_exit();
    const bool was_cancelled = cancel_token.is_cancelled();
    if (pgid != 0) {
        // Descendants (MCP servers, tool commands) would otherwise outlive the agent, and once
        // the leader is reaped nobody may signal the group any more.
        auto outcome = child.signal_group(SIGKILL);
        MLOG_DEBUG(kLifecycleLog, "[ProcessReaper] 清理进程组剩余进程: pgid={}, result={}", pgid,
                   outcome.describe());
    }
    if (status) {
        (void)co_await child.wait();
    }

    if (!status) {
        if (!was_cancelled) {
            abnormal_exit->exchange(true);
        }
        MLOG_WARN(kLifecycleLog,
                  "[ProcessReaper] Agent 进程 wait() 失败: project_id={}, pid={}, pgid={}, "
                  "error={}, was_cancelled={}",
                  project_id, pid, pgid, status.error().display(), was_cancelled);
    } else if (status->success()) {
        MLOG_INFO(kLifecycleLog,
                  "[ProcessReaper] Agent 进程正常退出: project_id={}, pid={}, pgid={}, "
                  "exit_code={}",
                  project_id, pid, pgid, base::some_or_none(status->code));
    } else {
        if (!was_cancelled) {
            abnormal_exit->exchange(true);
        }
        MLOG_WARN(kLifecycleLog,
                  "[ProcessReaper] Agent 进程异常退出: project_id={}, pid={}, pgid={}, "
                  "exit_code={}, signal={}, was_cancelled={}",
                  project_id, pid, pgid, base::some_or_none(status->code),
                  base::some_or_none(status->signal), was_cancelled);
    }

    if (was_cancelled) {
        MLOG_DEBUG(kLifecycleLog,
                   "[ProcessReaper] cancel_token 已被外部取消，跳过: project_id={}, pid={}",
                   project_id, pid);
    } else {
        MLOG_INFO(kLifecycleLog,
                  "[ProcessReaper] 触发 cancel_token，通知 SACP 连接断开: project_id={}, pid={}",
                  project_id, pid);
        cancel_token.cancel();
    }
}

// ---------------------------------------------------------------------------------------------
// Standard error reader

StderrRecord::StderrRecord(std::vector<std::string> secrets, std::size_t log_budget)
    : hold_(secrets), log_budget_(log_budget) {}

bool StderrRecord::keep(const std::string& masked_line) {
    std::lock_guard lock(mutex_);
    const bool fits = logged_bytes_ + masked_line.size() <= log_budget_;
    if (fits) {
        logged_bytes_ += masked_line.size();
    } else {
        ++dropped_lines_;
        dropped_bytes_ += masked_line.size();
    }
    tail_.push_back(Line{masked_line, fits});
    tail_bytes_ += masked_line.size();
    while (tail_.size() > kStderrTailLines ||
           (tail_.size() > 1 && tail_bytes_ > kStderrTailBytes)) {
        tail_bytes_ -= tail_.front().text.size();
        tail_.pop_front();
    }
    return fits;
}

std::vector<std::string> StderrRecord::closing_lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    if (dropped_lines_ == 0)
        return out;
    out.push_back(fmt::format("[SACP] Claude Code Agent stderr 输出过多，已省略 {} 行（{} 字节），最后几行如下",
                              dropped_lines_, dropped_bytes_));
    for (auto& line : tail_) {
        if (!line.logged)
            out.push_back(fmt::format("[SACP] Claude Code Agent stderr: {}", line.text));
        line.logged = true;
    }
    return out;
}

std::string StderrRecord::tail() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : tail_) {
        if (!out.empty())
            out += '\n';
        // A single line longer than the tail's room keeps its end.
        out +=
            line.text.size() > kStderrTailBytes
                ? line.text.substr(base::utf8_ceil(line.text, line.text.size() - kStderrTailBytes))
                : line.text;
    }
    return out;
}

asio::awaitable<void> forward_agent_stderr(asio::posix::stream_descriptor stderr_pipe,
                                           base::CancellationToken cancel_token,
                                           std::shared_ptr<StderrRecord> record) {
    auto log_stderr_line = [&record](std::string_view kept, std::size_t total) {
        const bool cut = total > kept.size();
        // A cut line's end may split a character; replacing it would show one that was not sent.
        const std::string line =
            base::to_valid_utf8(cut ? kept.substr(0, base::complete_utf8_prefix(kept)) : kept);
        auto trimmed = base::trim_ascii(line);
        if (trimmed.empty())
            return true;
        // Masked before the cut, which could leave a password without its '@'; the record's tail
        // reaches the answer of a failed start, so it keeps the masked line too.
        const std::string masked = base::log::masked_line(trimmed, total, kMaxStderrLineBytes);
        if (!record || record->keep(masked))
            MLOG_WARN(kSacpLog, "[SACP] Claude Code Agent stderr: {}", masked);
        return true;
    };
    // Whatever way the reader ends: the summary of what did not fit, then the word to the launch.
    struct Ending {
        std::shared_ptr<StderrRecord>& record;
        ~Ending() {
            if (!record)
                return;
            for (const auto& line : record->closing_lines())
                MLOG_WARN(kSacpLog, "{}", line);
            record->ended.cancel();
        }
    } ending{record};
    std::array<char, 8192> buf{};
    // What the mask needs past the cut of a long line is kept with it; the rest is dropped.
    base::log::BoundedLines lines(kMaxStderrLineBytes + base::log::kExcerptContext);
    auto flush = [&] { (void)lines.finish(log_stderr_line); };
    // The token fires when the agent has died: what it wrote last (often why) is still in the
    // pipe. Read what is there without waiting, bounded in case a writer survives.
    auto drain_and_end = [&] {
        boost::system::error_code ec;
        stderr_pipe.non_blocking(true, ec);
        for (int i = 0; !ec && i < 128; ++i) {
            auto n = stderr_pipe.read_some(asio::buffer(buf), ec);
            (void)lines.feed(std::string_view(buf.data(), n), log_stderr_line);
        }
        flush();
        MLOG_DEBUG(kSacpLog, "[SACP] stderr 读取任务收到取消信号");
    };
    for (;;) {
        if (cancel_token.is_cancelled()) {
            drain_and_end();
            co_return;
        }
        auto read = co_await base::until_cancelled(
            cancel_token,
            stderr_pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
        // A read cut short by the token completes with operation_aborted instead of nothing.
        if (!read ||
            (std::get<0>(*read) == asio::error::operation_aborted && cancel_token.is_cancelled())) {
            drain_and_end();
            co_return;
        }
        auto [ec, n] = *read;
        (void)lines.feed(std::string_view(buf.data(), n), log_stderr_line);
        if (ec == asio::error::eof) {
            flush();
            co_return;
        }
        if (ec) {
            MLOG_ERROR(kSacpLog, "[SACP] 读取 stderr 失败: {}", ec.message());
            co_return;
        }
    }
}

}  // namespace agent_abstraction::launcher
