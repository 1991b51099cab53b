#pragma once
// The child handle the service manager keeps for a sidecar, and short commands under a time limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/process/child.hpp"
#include "base/process/env.hpp"
#include "base/util/known_secrets.hpp"
#include "base/result.hpp"

namespace mirel_agent_core {

// Log target of the process utilities ("[Service]" lines).
inline constexpr std::string_view kServiceLog = "mirel_agent_core::service";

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
    // What its arguments carry that must not reach a log (a key after "-k", an address's
    // password), and `also_secret`, are held (base::SecretHold) from before the start for as
    // long as the handle or a holder of secrets() lives.
    static base::Result<SidecarChild> spawn(const boost::asio::any_io_executor& ex,
                                            base::ProcessSpec process_spec,
                                            const std::vector<std::string>& also_secret = {});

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
    // For readers of its output, which may outlive the handle by a few lines.
    std::shared_ptr<const base::SecretHold> secrets() const { return secrets_; }

  private:
    SidecarChild(base::Child child, std::shared_ptr<const base::SecretHold> secrets)
        : child_(std::move(child)), secrets_(std::move(secrets)) {}
    void kill_on_drop();
    base::Child child_;
    std::shared_ptr<const base::SecretHold> secrets_;
};

// Gives the child `mark` (sidecar_mark) as MIREL_SIDECAR_OF, first in its environment; nothing
// without one.
void give_sidecar_mark(base::ProcessSpec& process_spec, const std::optional<std::string>& mark);

// The environment of a child started by the service: cleared, then the passthrough variables
// (collect_passthrough_env), then PATH = build_child_path(), then `extra` in order.
base::EnvMap sidecar_env(const std::vector<std::pair<std::string, std::string>>& extra = {},
                         const base::EnvTable& env = base::process_env());

// Runs the command (environment of sidecar_env, standard input shared with the application, its
// output forwarded to the log under the program's file name, own process group) and waits at most
// `timeout_secs`. True only for a normal exit with code 0.
// Logs debug "[Service] 运行命令(超时={}s): program={} args={}"; warn
// "Failed to spawn command: {}", "Command timed out, killing process" (the group is killed and
// reaped), "Command wait failed: {}".
boost::asio::awaitable<bool> run_command_with_timeout(std::string program,
                                                      std::vector<std::string> args,
                                                      std::uint64_t timeout_secs);

}  // namespace mirel_agent_core
