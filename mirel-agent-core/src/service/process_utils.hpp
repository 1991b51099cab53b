#pragma once
// The process toolbox of the sidecar starts and stops: the child handle the service manager
// keeps, short commands under a time limit, output forwarding into the log, leftover-process
// lookups, the Node.js directory and the file server's PID file.
//
// Leftover clean-ups never match by name alone: other programs of this user (and, as root, of
// every user) may mention a sidecar's name. A process matches only when it runs under our
// effective uid, is not this process, and its executable (or, for a program run by an
// interpreter such as node, its script) is the very file we start.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/process/child.hpp"
#include "base/process/env.hpp"
#include "base/result.hpp"

namespace mirel_agent_core {

// Log target of the process utilities ("[Service]" lines).
inline constexpr std::string_view kServiceLog = "mirel_agent_core::service";

// Bound of every pgrep / kill run, so a window close or quit never hangs on them.
inline constexpr std::chrono::seconds kHelperCommandLimit{5};

// A program and its arguments, passed one by one, never through a shell.
struct CommandSpec {
    std::string program;  // a name without '/' is looked up on the child's PATH
    std::vector<std::string> args;

    CommandSpec(std::string program_, std::vector<std::string> args_)
        : program(std::move(program_)), args(std::move(args_)) {}
};

// "<none>" for no arguments; otherwise the arguments joined by spaces, an argument holding a
// space (U+0020 only) written in double quotes without escaping.
std::string format_args_for_log(const std::vector<std::string>& args);

// A sidecar child: leader of its own process group.
// - kill(): SIGKILL to the whole group at once, no waiting; an error once the group is gone.
// - wait(): the exit status (reaps the child); success is a normal exit with code 0.
// - has_exited(): non-blocking, does not reap (the group stays signallable).
// - pid(): the child's id until it has been reaped.
// - Dropping a handle whose child was not reaped sends SIGKILL to the whole group; the exit is
//   collected in the background, so no zombie is left.
// Not thread-safe: the slot's lock serialises its users. Must not be moved during wait().
class SidecarChild {
  public:
    // Starts `process_spec` as the leader of a new group (process_spec.new_process_group is forced on).
    static base::Result<SidecarChild> spawn(const boost::asio::any_io_executor& ex,
                                            base::ProcessSpec process_spec);

    SidecarChild(SidecarChild&&) noexcept = default;
    SidecarChild& operator=(SidecarChild&& other) noexcept;
    ~SidecarChild();

    std::optional<std::uint32_t> pid() const;
    base::Result<> kill();
    boost::asio::awaitable<base::Result<base::ExitStatus>> wait();
    // wait() bounded by `limit`: nullopt when the limit came first (the child is left as is).
    boost::asio::awaitable<std::optional<base::Result<base::ExitStatus>>> wait_for(
        std::chrono::milliseconds limit);
    bool has_exited();
    // The exit status when it has ended (reaps it), empty while it runs.
    base::Result<std::optional<base::ExitStatus>> try_wait();

    std::optional<boost::asio::posix::stream_descriptor> take_stdout() {
        return child_.take_stdout();
    }
    std::optional<boost::asio::posix::stream_descriptor> take_stderr() {
        return child_.take_stderr();
    }
    base::Child& raw() { return child_; }

  private:
    explicit SidecarChild(base::Child child) : child_(std::move(child)) {}
    void kill_on_drop();
    base::Child child_;
};

// The environment of a child started by the service: cleared, then the passthrough variables
// (collect_passthrough_env), then PATH = build_child_path(), then `extra` in order.
base::EnvMap sidecar_env(const std::vector<std::pair<std::string, std::string>>& extra = {},
                         const base::EnvTable& env = base::process_env());

// Runs the command (environment of sidecar_env, standard streams shared with the application,
// own process group) and waits at most `timeout_secs`. True only for a normal exit with code 0.
// Logs debug "[Service] 运行命令(超时={}s): program={} args={}"; warn "Failed to spawn command: {}",
// "Command timed out, killing process" (the group is killed and reaped), "Command wait failed: {}".
boost::asio::awaitable<bool> run_command_with_timeout(std::string program,
                                                      std::vector<std::string> args,
                                                      std::uint64_t timeout_secs);

// Detached tasks that log the child's output line by line under `name`: standard output at info
// "[{name} stdout] {line}", standard error at warn "[{name} stderr] {line}"; trailing LF/CR
// removed, empty lines skipped; a read error or invalid UTF-8 ends that stream's task with a
// debug "[{name} stdout] read error: {}". Lines are limited to 64 KiB (the rest of a longer line
// is dropped).
void spawn_output_forwarders(const boost::asio::any_io_executor& ex, std::string name,
                             std::optional<boost::asio::posix::stream_descriptor> stdout_pipe,
                             std::optional<boost::asio::posix::stream_descriptor> stderr_pipe);

// What a leftover clean-up may touch. `pattern` is the pgrep -f text (a cheap first filter);
// `programs` are the files that identify the sidecar. A process matches when its effective uid
// is ours, it is not this process, and its executable or its first argument (an interpreter's
// script, resolved against the process's working directory) is one of `programs` after
// resolving symbolic links.
struct ProcessMatcher {
    std::string pattern;
    std::vector<std::filesystem::path> programs;

    // `program` as a sidecar start names it: a path, or a bare name looked up on the child PATH
    // (build_child_path) like the start does. A program that cannot be found matches nothing.
    static ProcessMatcher sidecar(std::string pattern, const std::string& program,
                                  const base::EnvTable& env = base::process_env());
};

// Process ids (pgrep's order) of the matching processes; none when there is none or pgrep cannot
// run. pgrep runs at most kHelperCommandLimit.
boost::asio::awaitable<std::optional<std::vector<std::uint32_t>>> find_pids_matching(
    ProcessMatcher matcher);
boost::asio::awaitable<bool> has_process_matching(ProcessMatcher matcher);

// The checks of one candidate process, exposed for tests and the Chrome clean-up.
bool process_is_ours(pid_t pid);
bool process_runs_program(pid_t pid, const std::vector<std::filesystem::path>& programs);

// The directory holding `node`: the first piece of MIREL_APP_RUNTIME_PATH (trimmed, empty skipped)
// that holds an entry `node`, else the first PATH entry that does (an empty entry is the working
// directory, answered as "."). Debug "[Service] Node 解析命中 MIREL_APP_RUNTIME_PATH: {}" / "... PATH: {}".
std::optional<std::string> resolve_node_executable(
    const base::EnvTable& env = base::process_env());

// Tests keep the services away from processes they did not start: with MIREL_TEST_SANDBOX set to
// an absolute directory, the file server's PID file is read there and the DevTools browser
// clean-up takes only browsers whose profile lies inside it. Unset in normal runs.
std::optional<std::filesystem::path> test_sandbox_dir(const base::EnvTable& env = base::process_env());

// /tmp/mirel-file-server/server.pid, written by the file server daemon; "<sandbox>/server.pid"
// under a test sandbox, or the path a test set.
std::filesystem::path file_server_pid_file_path();
void set_file_server_pid_file_path(std::filesystem::path path);

// The pid named by the PID file when it is safe to act on: the file is a regular file owned by
// our effective uid, its "pid" member is an integer > 1 that is not ours, and that process is
// ours and runs the file server (its executable or first two arguments name mirel-file-server).
// `readable` tells whether the file could be read at all.
struct PidFileTarget {
    bool readable = false;
    std::optional<pid_t> pid;
};
PidFileTarget read_file_server_pid_file();

// Reads the PID file; an unreadable file is left alone. A target passing the checks above gets
// `kill -9` (run_command_with_timeout, 5 s); then the file is deleted (also when its content was
// unusable, without a kill). Logs nothing itself.
boost::asio::awaitable<void> kill_file_server_by_pid_file();
// True when the PID file names a live file server process passing the checks above. Never
// deletes the file.
boost::asio::awaitable<bool> is_file_server_pid_alive();

}  // namespace mirel_agent_core
