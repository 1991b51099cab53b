#pragma once
// Child processes: posix_spawn into their own process group, piped or redirected standard
// streams, exit awaited through a pidfd, signals to the process or to its whole group.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/process/env.hpp"
#include "base/result.hpp"

namespace base {

enum class Stdio { Pipe, Null, Inherit };

struct ProcessSpec {
    std::string program;            // a name without '/' is looked up on env's PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    EnvMap env;                     // the complete child environment (see EnvTable::merged_with)
    // Variables of `env` that stand first in the child's environment block, in this order (a
    // mark that a reader of /proc/<pid>/environ, which reads a bounded part, must find).
    std::vector<std::string> env_first;
    std::optional<std::filesystem::path> cwd;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // The child leads a new group whose id is its pid, so the group can be signalled as a whole.
    bool new_process_group = true;
    // The child leads a new session (and so a new group, whatever new_process_group says): it has
    // no controlling terminal, so an interactive shell cannot stop itself waiting for the
    // terminal of the session it came from.
    bool new_session = false;
};

// "program arg1 arg2": the command as one line for messages.
std::string command_line(const ProcessSpec& process_spec);

struct ExitStatus {
    std::optional<int> code;    // set when the process exited
    std::optional<int> signal;  // set when a signal ended it

    static ExitStatus exited(int code) { return {code, std::nullopt}; }
    static ExitStatus signalled(int sig) { return {std::nullopt, sig}; }
    bool success() const { return code == 0; }
    // "exit code 3" or "signal 9 (SIGKILL)".
    std::string describe() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "SIGTERM" for SIGTERM; "signal N" for numbers without a name.
std::string signal_name(int sig);

struct SignalOutcome {
    enum class Kind { Sent, NoSuchProcess, PermissionDenied, Other };
    Kind kind = Kind::Sent;
    int error = 0;  // errno when not sent

    static SignalOutcome from_errno(int err);
    bool sent() const { return kind == Kind::Sent; }
    // Symbolic errno name, e.g. "ESRCH"; empty when sent.
    std::string error_name() const;
    // "ESRCH: No such process"; "sent" when sent.
    std::string describe() const;
    friend bool operator==(const SignalOutcome&, const SignalOutcome&) = default;
};

namespace detail {
struct ProcessState;
}

// Signals a child's process group from places that do not own the Child (lifecycle guards).
// Shares the child's reap state: once the leader has been reaped its id may be reused by an
// unrelated process or group, so signals are then refused with NoSuchProcess instead of sent.
// The check and the send happen under the same lock as reaping.
class ProcessGroupHandle {
  public:
    ProcessGroupHandle() = default;
    pid_t pgid() const;  // 0 when there is no group
    bool leader_reaped() const;
    SignalOutcome signal(int sig) const;

  private:
    friend class Child;
    explicit ProcessGroupHandle(std::shared_ptr<detail::ProcessState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ProcessState> state_;
};

// A spawned child. Not thread-safe: one owner awaits it; use group() to signal from elsewhere.
// A Child must outlive its pending wait()/wait_exit() and must not be moved during them.
// Destroying a Child that was not reaped neither signals nor kills it: untaken pipes are closed
// and a process-wide background reaper collects the exit status later, so no zombie is left.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const;
    bool has_own_group() const;
    pid_t pgid() const;  // pid() when the child leads its own group, else 0

    // Parent ends of the pipes; empty when not piped or already taken.
    std::optional<boost::asio::posix::stream_descriptor> take_stdin();
    std::optional<boost::asio::posix::stream_descriptor> take_stdout();
    std::optional<boost::asio::posix::stream_descriptor> take_stderr();

    // Awaits the end of the process and reaps it. Cancelling the await gives an error value.
    boost::asio::awaitable<Result<ExitStatus>> wait();
    // Awaits the end but leaves the zombie, so the pid and group id stay reserved and the group
    // can still be signalled safely (e.g. to kill grandchildren after the leader ended).
    boost::asio::awaitable<Result<ExitStatus>> wait_exit();
    // Reaps when the process has ended; empty while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // The status when the process has ended, without reaping it (the id stays reserved).
    Result<std::optional<ExitStatus>> try_wait_exit();

    bool reaped() const;
    std::optional<ExitStatus> exit_status() const;  // once reaped

    // kill(pid, sig); NoSuchProcess without sending once reaped.
    SignalOutcome signal(int sig);
    // killpg(pgid, sig); NoSuchProcess without sending once the leader is reaped (the id may
    // have been reused), Other(EINVAL) without sending when the child has no group of its own.
    SignalOutcome signal_group(int sig);
    ProcessGroupHandle group() const;

  private:
    friend Result<Child> spawn(const boost::asio::any_io_executor& ex,
                               const ProcessSpec& process_spec);
    Child(boost::asio::any_io_executor ex, std::shared_ptr<detail::ProcessState> state);
    boost::asio::awaitable<Result<ExitStatus>> await_end(bool reap);
    void release();

    boost::asio::any_io_executor ex_;
    std::shared_ptr<detail::ProcessState> state_;
    std::optional<boost::asio::posix::stream_descriptor> pidfd_;
    std::optional<boost::asio::posix::stream_descriptor> stdin_;
    std::optional<boost::asio::posix::stream_descriptor> stdout_;
    std::optional<boost::asio::posix::stream_descriptor> stderr_;
};

// Starts the process. Errors: empty or unknown program ("program not found: 'x'"), missing
// working directory, invalid environment entries, and the system error of the spawn itself.
Result<Child> spawn(const boost::asio::any_io_executor& ex, const ProcessSpec& process_spec);

struct GroupStopReport {
    SignalOutcome term;                 // SIGTERM to the group
    bool exited_after_term = false;     // the leader ended within term_wait
    std::optional<SignalOutcome> kill;  // SIGKILL to the group, when sent
    Result<ExitStatus> status;          // the leader's status once reaped, or why not
};

// SIGTERM to the group (to the pid when the child has no group of its own), wait up to
// `term_wait` for the leader, then SIGKILL the group - also when the leader has ended, to catch
// descendants that ignore SIGTERM - and reap. The leader stays unreaped until after SIGKILL, so
// the group id cannot have been reused. Reaping waits at most `reap_wait` (a child that cannot be
// killed, e.g. EPERM, is then left to the background reaper).
boost::asio::awaitable<GroupStopReport> stop_group_gracefully(
    Child& child, std::chrono::milliseconds term_wait,
    std::chrono::milliseconds reap_wait = std::chrono::seconds(5));

}  // namespace base
