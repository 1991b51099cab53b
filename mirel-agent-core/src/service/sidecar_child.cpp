/*
 * Starts child processes as leaders of their own groups and ties the life of each group to a
 * handle: an unreaped child's group is killed when the handle is destroyed or assigned over.
 * Secrets found in the arguments are held beside the child and shared with the readers of its
 * output. The helpers build a child's environment, and run_command_with_timeout puts the parts
 * together: spawn, forward the output, wait within a limit, kill on timeout.
 */
#include "mirel-agent-core/src/service/sidecar_child.hpp"

#include <signal.h>

#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "mirel-agent-core/src/service/output_forwarding.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
using asio::awaitable;

// For reading in a log, not for parsing back: {"-p", "80", "a b"} gives -p 80 "a b", and a quote
// inside an argument stays as it is.
std::string format_args_for_log(const std::vector<std::string>& args) {
    if (args.empty())
        return "<none>";
    std::string out;
    for (auto& a : args) {
        if (!out.empty())
            out += ' ';
        if (a.find(' ') != std::string::npos)
            out += '"' + a + '"';
        else
            out += a;
    }
    return out;
}

base::Result<SidecarChild> SidecarChild::spawn(const asio::any_io_executor& ex,
                                               base::ProcessSpec process_spec,
                                               const std::vector<std::string>& also_secret) {
    process_spec.new_process_group = true;
    // Collected before the spawn, so the secrets are already held when the child can write its
    // first line.
    auto secrets = std::make_shared<base::SecretHold>(shared_types::arg_secrets(process_spec.args));
    secrets->add(also_secret);
    auto child = base::spawn(ex, process_spec);
    if (!child)
        return std::unexpected(child.error());
    return SidecarChild(std::move(*child), std::move(secrets));
}

// The child held so far is killed before it is overwritten, since afterwards nothing here would
// know its group. Without the self check, a self-move would kill the very child it should keep.
SidecarChild& SidecarChild::operator=(SidecarChild&& other) noexcept {
    if (this != &other) {
        kill_on_drop();
        child_ = std::move(other.child_);
        secrets_ = std::move(other.secrets_);
    }
    return *this;
}

SidecarChild::~SidecarChild() {
    kill_on_drop();
}

void SidecarChild::kill_on_drop() {
    // The whole group: grandchildren of a sidecar must not outlive its handle. A leader that has
    // ended but is not reaped keeps the group id reserved, so this is safe until the reap.
    if (child_.pid() != 0 && !child_.reaped())
        (void)child_.signal_group(SIGKILL);
}

// Once the child is reaped the system may give its number to another process, so none is reported
// from then on.
std::optional<std::uint32_t> SidecarChild::pid() const {
    if (child_.pid() == 0 || child_.reaped())
        return std::nullopt;
    return static_cast<std::uint32_t>(child_.pid());
}

base::Result<> SidecarChild::kill() {
    auto sent = child_.signal_group(SIGKILL);
    if (!sent.sent())
        return base::fail("{}", sent.describe());
    return {};
}

awaitable<base::Result<base::ExitStatus>> SidecarChild::wait() {
    return child_.wait();
}

awaitable<std::optional<base::Result<base::ExitStatus>>> SidecarChild::wait_for(
    std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other. The timer reports through a tuple, so its
    // cancellation is a value and not an exception. Index 0 is the child's wait; index 1 means the
    // limit passed, and the caller decides what happens to the running child.
    auto first =
        co_await (child_.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

// A failed query counts as exited too, so callers treat a child they cannot ask about as gone.
bool SidecarChild::has_exited() {
    auto st = child_.try_wait_exit();
    return !st || st->has_value();
}

base::Result<std::optional<base::ExitStatus>> SidecarChild::try_wait() {
    return child_.try_wait();
}

void give_sidecar_mark(base::ProcessSpec& process_spec, const std::optional<std::string>& mark) {
    if (!mark)
        return;
    const std::string name(kSidecarMarkVariable);
    process_spec.env[name] = *mark;
    // The entry in env holds the value; env_first only lists names, and inserting at the front
    // puts this one ahead of names already there.
    process_spec.env_first.insert(process_spec.env_first.begin(), name);
}

// Later writes win. A passthrough PATH is replaced by the built one, and a PATH in `extra`
// replaces that in turn.
base::EnvMap sidecar_env(const std::vector<std::pair<std::string, std::string>>& extra,
                         const base::EnvTable& env) {
    base::EnvMap out;
    for (auto& [name, value] : collect_passthrough_env(env))
        out[name] = value;
    out["PATH"] = build_child_path(env);
    for (auto& [name, value] : extra)
        out[name] = value;
    return out;
}

// The parameters are taken by value because the coroutine outlives the call expression; references
// to temporaries could dangle after the first suspension.
awaitable<bool> run_command_with_timeout(std::string program, std::vector<std::string> args,
                                         std::uint64_t timeout_secs) {
    CommandSpec command(std::move(program), std::move(args));
    MLOG_DEBUG(kServiceLog, "[Service] 运行命令(超时={}s): program={} args={}", timeout_secs,
               command.program, format_args_for_log(command.args));
    base::ProcessSpec process_spec;
    process_spec.program = command.program;
    process_spec.args = command.args;
    process_spec.env = sidecar_env();
    process_spec.stdin_mode = base::Stdio::Inherit;
    // Into the log, whose door masks it, never straight onto the application's own output.
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Pipe;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec));
    if (!child) {
        MLOG_WARN(kServiceLog, "Failed to spawn command: {}", child.error().display());
        co_return false;
    }
    // The forwarders get shared ownership of the secrets, so they can still mask the last lines
    // after this coroutine has dropped the child.
    spawn_output_forwarders(ex, std::filesystem::path(command.program).filename().string(),
                            child->take_stdout(), child->take_stderr(), child->secrets());
    auto status = co_await child->wait_for(std::chrono::seconds(timeout_secs));
    if (!status) {
        MLOG_WARN(kServiceLog, "Command timed out, killing process");
        (void)child->kill();
        // Dropping the handle hands the killed child to the background reaper: no zombie.
        co_return false;
    }
    // The outer optional told whether the limit passed; this inner result tells whether the wait
    // itself worked.
    if (!*status) {
        MLOG_WARN(kServiceLog, "Command wait failed: {}", status->error().display());
        co_return false;
    }
    co_return (*status)->success();
}

}  // namespace mirel_agent_core
