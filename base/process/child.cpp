/*
 * Starts programs with posix_spawn, gives their piped streams to Boost.Asio and follows each
 * process until its exit status is collected. Signals and reaping go through one state object
 * shared by the child, its group handles and the background reaper; its mutex keeps a signal from
 * going to a pid that this code has already given back. Waiting coroutines sleep on a pidfd, or on
 * a short timer where there is none, and then read the status. A child dropped while still running
 * is not killed but passed to the background reaper, so that it leaves no zombie.
 */
#include "base/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "base/util/unique_fd.hpp"

namespace base {

namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;

// ---------------------------------------------------------------------------------------------
// Small value types

std::string command_line(const ProcessSpec& process_spec) {
    // Joins with single spaces and no quoting: the argument "a b" looks the same as the two
    // arguments "a" and "b". The text is for display, not for a shell.
    std::string line = process_spec.program;
    for (const auto& a : process_spec.args) {
        line += ' ';
        line += a;
    }
    return line;
}

std::string signal_name(int sig) {
    // Gives "TERM" for SIGTERM and null for numbers without an abbreviation, such as real-time
    // signals, which then read like "signal 40".
    if (const char* abbrev = ::sigabbrev_np(sig)) {
        return std::string("SIG") + abbrev;
    }
    return fmt::format("signal {}", sig);
}

std::string ExitStatus::describe() const {
    if (code) {
        return fmt::format("exit code {}", *code);
    }
    if (signal) {
        return fmt::format("signal {} ({})", *signal, signal_name(*signal));
    }
    return "unknown status";
}

SignalOutcome SignalOutcome::from_errno(int err) {
    switch (err) {
        case 0:
            return {Kind::Sent, 0};
        case ESRCH:
            return {Kind::NoSuchProcess, err};
        case EPERM:
            return {Kind::PermissionDenied, err};
        default:
            return {Kind::Other, err};
    }
}

std::string SignalOutcome::error_name() const {
    if (error == 0) {
        return {};
    }
    const char* name = ::strerrorname_np(error);
    // Numbers unknown to the C library come out as "E" and the number, for example "E9999".
    return name != nullptr ? name : fmt::format("E{}", error);
}

std::string SignalOutcome::describe() const {
    if (sent()) {
        return "sent";
    }
    return fmt::format("{}: {}", error_name(), std::strerror(error));
}

// ---------------------------------------------------------------------------------------------
// Reap state shared by Child, ProcessGroupHandle and the background reaper

namespace detail {

// The link between a process and those who may signal or reap it. Reaping through poll() and
// sending both hold `mu`, so the pid cannot be collected here between the check of `reaped` and
// the kill.
struct ProcessState {
    ProcessState(pid_t p, bool group) : pid(p), own_group(group) {}

    const pid_t pid;
    const bool own_group;
    mutable std::mutex mu;
    // Also set when the process turns out not to be ours any more. `status` then stays empty, and
    // that is how poll() tells the two cases apart.
    bool reaped = false;
    std::optional<ExitStatus> status;

    // The exit status once the process has ended, empty while it runs. With `reap` the zombie
    // is collected; without, it stays and keeps the pid reserved.
    Result<std::optional<ExitStatus>> poll(bool reap) {
        std::lock_guard lock(mu);
        if (reaped) {
            if (status) {
                return status;
            }
            return fail("process {} was reaped elsewhere", pid);
        }
        siginfo_t info{};
        // WNOHANG keeps the call, and so the time `mu` is held, short. WNOWAIT reads the status
        // but leaves the zombie in place for a later reaping call.
        int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int err = errno;
            if (err == ECHILD) {
                // Not our child any more (SIGCHLD ignored, or reaped by someone else): the pid
                // may be reused, so treat it as gone.
                reaped = true;
            }
            return fail("waiting for process {} failed: {}", pid, std::strerror(err));
        }
        // waitid also returns 0 when the process still runs. The zeroed `info` then keeps si_pid
        // at 0, which is the only sign of it.
        if (info.si_pid == 0) {
            return std::optional<ExitStatus>{};
        }
        // si_status holds the exit code or the signal number depending on si_code: exit(3) gives
        // CLD_EXITED and 3, a SIGKILL gives CLD_KILLED and 9.
        ExitStatus st = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                                   : ExitStatus::signalled(info.si_status);
        if (reap) {
            reaped = true;
            // Remembered only when the zombie is collected, because the kernel will not report it
            // again. A look without reaping leaves exit_status() empty.
            status = st;
        }
        return std::optional<ExitStatus>{st};
    }

    // Blocks until the process has ended (without reaping it).
    void block_until_ended() const {
        // Works without `mu`: holding it here would block send() and poll() for as long as the
        // process runs.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
    }

    SignalOutcome send(int sig, bool to_group) {
        std::lock_guard lock(mu);
        if (reaped) {
            return SignalOutcome::from_errno(ESRCH);
        }
        // Without a group of its own the child's pid is not a group id, so killpg could not be
        // aimed at it. The caller gets EINVAL.
        if (to_group && !own_group) {
            return SignalOutcome::from_errno(EINVAL);
        }
        int rc = to_group ? ::killpg(pid, sig) : ::kill(pid, sig);
        return SignalOutcome::from_errno(rc == 0 ? 0 : errno);
    }
};

}  // namespace detail

namespace {

// Collects the exit status of children whose Child was dropped unreaped: one thread waiting on
// their pidfds with epoll. Created on first use and never destroyed (it may still hold children
// at process exit).
class BackgroundReaper {
  public:
    static BackgroundReaper& instance() {
        static auto* reaper = new BackgroundReaper();
        return *reaper;
    }

    // Takes ownership of `pidfd`, which may be -1. `state` is moved only after epoll has accepted
    // the descriptor, so the fallback thread below still has it in the other cases.
    void adopt(std::shared_ptr<detail::ProcessState> state, int pidfd) {
        if (pidfd >= 0) {
            // Held over both the registration and the insertion. If the child has already ended,
            // run() may wake at once, but it then waits for the lock and finds the entry.
            std::lock_guard lock(mu_);
            if (epfd_ >= 0) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = pidfd;
                if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) == 0) {
                    entries_[pidfd] = std::move(state);
                    return;
                }
            }
            ::close(pidfd);
        }
        // Without a pidfd: one blocking waiter thread for this child.
        std::thread([state = std::move(state)] {
            // Waits first without the state's lock and reaps afterwards, so group handles can
            // still signal the process meanwhile.
            state->block_until_ended();
            (void)state->poll(true);
        }).detach();
    }

  private:
    BackgroundReaper() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
        // If epoll could not be created no thread is started, and adopt() gives each child its own
        // waiter thread.
        if (epfd_ >= 0) {
            std::thread([this] { run(); }).detach();
        }
    }

    void run() {
        epoll_event events[16];
        for (;;) {
            int n = ::epoll_wait(epfd_, events, 16, -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            std::lock_guard lock(mu_);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                auto it = entries_.find(fd);
                if (it == entries_.end()) {
                    continue;
                }
                auto st = it->second->poll(true);
                // An error ends the entry too, since polling again would not help; only a process
                // that still runs stays registered.
                if (!st || *st) {
                    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    // Done under the same lock as the close, because the descriptor number can be
                    // reused and become the key of the next adopted child.
                    entries_.erase(it);
                }
            }
        }
    }

    int epfd_;
    std::mutex mu_;
    std::unordered_map<int, std::shared_ptr<detail::ProcessState>> entries_;
};

// Pipe ends must not sit on 0..2: dup2 of one standard stream could overwrite another's source
// when this process runs with a closed standard stream.
Result<UniqueFd> above_stdio(int fd) {
    UniqueFd owned(fd);
    if (fd > 2) {
        return owned;
    }
    // Takes the lowest free number from 3 upwards and keeps close-on-exec. `owned` closes the low
    // descriptor on return, whether or not the copy succeeded.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return fail("cannot create pipe: {}", std::strerror(errno));
    }
    return UniqueFd(moved);
}

std::optional<stream_descriptor> wrap(const asio::any_io_executor& ex, UniqueFd fd) {
    // A stream that was not piped arrives here as -1 and simply yields no descriptor.
    if (fd.get() < 0) {
        return std::nullopt;
    }
    stream_descriptor sd(ex);
    boost::system::error_code ec;
    sd.assign(fd.get(), ec);
    if (ec) {
        return std::nullopt;
    }
    // Given up only after assign() succeeded; on the error path above `fd` still owns the
    // descriptor and closes it.
    fd.release();
    return sd;
}

// glibc's sigfillset leaves out its two internal signals (32, 33), which its spawn helper sets
// to SIG_IGN; unless they are in the default set they stay ignored after exec. sigaddset refuses
// them, so set the bits directly (glibc layout: bit sig-1 of an array of unsigned long).
void add_libc_internal_signals(sigset_t& set) {
    auto* words = reinterpret_cast<unsigned long*>(&set);
    constexpr unsigned bits = sizeof(unsigned long) * 8;
    for (unsigned sig = 32; sig < static_cast<unsigned>(SIGRTMIN); ++sig) {
        // With 64-bit words, signal 32 is bit 31 of word 0 and signal 33 is bit 32 of the same
        // word.
        words[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits);
    }
}

// The flags record which init call succeeded, because destroying an uninitialised object is
// undefined. The destructor then covers every return path of spawn().
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnResources() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ready) {
            posix_spawnattr_destroy(&attr);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Spawn

Result<Child> spawn(const asio::any_io_executor& ex, const ProcessSpec& process_spec) {
    // A NUL would cut the string short at the C interface, so a different program than the one
    // named could be started. Arguments are checked below for the same reason.
    if (process_spec.program.empty() || process_spec.program.find('\0') != std::string::npos) {
        return fail("program not found: '{}'", process_spec.program);
    }
    std::vector<std::string> argv{process_spec.program};
    for (const auto& a : process_spec.args) {
        if (a.find('\0') != std::string::npos) {
            return fail("argument of '{}' holds a NUL byte", process_spec.program);
        }
        argv.push_back(a);
    }
    std::filesystem::path cwd;
    if (process_spec.cwd) {
        std::error_code ec;
        // Checked in advance so that the error names the directory; a failure inside posix_spawn
        // would not tell which step went wrong.
        if (!std::filesystem::is_directory(*process_spec.cwd, ec)) {
            return fail("working directory not found: '{}'", process_spec.cwd->string());
        }
        cwd = *process_spec.cwd;
    }
    // The search uses the PATH the child will get, not this process's own, and falls back to
    // kDefaultPath when the child's environment has none.
    auto path_entry = process_spec.env.find("PATH");
    auto resolved = which(
        process_spec.program,
        path_entry != process_spec.env.end() ? std::string_view(path_entry->second) : kDefaultPath,
        cwd);
    if (!resolved) {
        return fail("program not found: '{}'", process_spec.program);
    }
    auto env = env_strings(process_spec.env, process_spec.env_first);
    if (!env) {
        return std::unexpected(env.error());
    }
    CStringArray argv_c(std::move(argv));
    CStringArray envp_c(std::move(*env));

    const Stdio modes[3] = {process_spec.stdin_mode, process_spec.stdout_mode,
                            process_spec.stderr_mode};
    // Indexed by stream number. The owners close whatever was opened if a later step returns
    // early.
    UniqueFd parent_end[3];
    UniqueFd child_end[3];
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe) {
            continue;
        }
        int p[2];
        // Close-on-exec keeps these ends out of other children started at the same time; a copy
        // held there would delay end of file on the pipe.
        if (::pipe2(p, O_CLOEXEC) != 0) {
            return fail("cannot create pipe: {}", std::strerror(errno));
        }
        // Both ends get an owner before either result is checked, so a failure with one does not
        // leak the other.
        auto r = above_stdio(p[0]);
        auto w = above_stdio(p[1]);
        if (!r || !w) {
            return std::unexpected(!r ? r.error() : w.error());
        }
        // For standard input (0) the parent keeps the write end and the child the read end; for
        // output and error (1 and 2) it is the other way round.
        parent_end[i] = std::move(i == 0 ? *w : *r);
        child_end[i] = std::move(i == 0 ? *r : *w);
    }

    SpawnResources res;
    auto check = [&](int rc, const char* what) -> Result<void> {
        // These functions return the error number instead of setting errno, so `rc` itself goes to
        // strerror.
        if (rc != 0) {
            return fail("cannot start '{}': {}: {}", process_spec.program, what, std::strerror(rc));
        }
        return {};
    };
    Result<void> ok = check(posix_spawn_file_actions_init(&res.actions), "file actions");
    res.actions_ready = ok.has_value();
    if (ok) {
        ok = check(posix_spawnattr_init(&res.attr), "attributes");
        res.attr_ready = ok.has_value();
    }
    if (ok && !cwd.empty()) {
        // Changes the directory in the child only; that of this process is shared by all its
        // threads and must not move.
        ok = check(posix_spawn_file_actions_addchdir_np(&res.actions, cwd.c_str()), "chdir");
    }
    for (int i = 0; ok && i < 3; ++i) {
        // The copy made by dup2 has no close-on-exec flag and survives exec, while the original
        // pipe ends close there. A mode that is neither Pipe nor Null adds no action, so the child
        // inherits the stream.
        if (modes[i] == Stdio::Pipe) {
            ok = check(posix_spawn_file_actions_adddup2(&res.actions, child_end[i].get(), i),
                       "dup2");
        } else if (modes[i] == Stdio::Null) {
            ok = check(posix_spawn_file_actions_addopen(&res.actions, i, "/dev/null",
                                                        i == 0 ? O_RDONLY : O_WRONLY, 0),
                       "open /dev/null");
        }
    }
    if (ok) {
        // Default dispositions for every signal (ignored ones such as SIGPIPE would otherwise
        // be inherited across exec) and an empty mask.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        add_libc_internal_signals(all);
        sigemptyset(&none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (process_spec.new_session) {
            // A session leader leads its group too; setpgid would then fail.
            flags |= POSIX_SPAWN_SETSID;
        } else if (process_spec.new_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        ok = check(posix_spawnattr_setflags(&res.attr, flags), "attributes");
        if (ok) {
            // Zero makes the child's own pid its group id, which is why the rest of the code can
            // use the pid as pgid. It has no effect unless POSIX_SPAWN_SETPGROUP is set.
            ok = check(posix_spawnattr_setpgroup(&res.attr, 0), "attributes");
        }
        if (ok) {
            ok = check(posix_spawnattr_setsigdefault(&res.attr, &all), "attributes");
        }
        if (ok) {
            ok = check(posix_spawnattr_setsigmask(&res.attr, &none), "attributes");
        }
    }
    if (!ok) {
        return std::unexpected(ok.error());
    }

    pid_t pid = 0;
    // The file to run is the resolved path, while argv[0] stays the name given in the spec.
    int rc = ::posix_spawn(&pid, resolved->c_str(), &res.actions, &res.attr, argv_c.data(),
                           envp_c.data());
    if (rc != 0) {
        return fail("cannot start '{}': {}", process_spec.program, std::strerror(rc));
    }
    if (pid <= 0) {
        return fail("cannot start '{}': no process id", process_spec.program);
    }
    // The parent must not keep these ends: with the write end of the child's output still open
    // here, a reader would never see end of file.
    for (auto& fd : child_end) {
        fd.reset();
    }

    Child child(ex, std::make_shared<detail::ProcessState>(
                        pid, process_spec.new_process_group || process_spec.new_session));
    // Without pidfds (refused by this system) the end is polled for.
    if (UniqueFd pidfd = open_pidfd(pid)) {
        child.pidfd_ = wrap(ex, std::move(pidfd));
    }
    child.stdin_ = wrap(ex, std::move(parent_end[0]));
    child.stdout_ = wrap(ex, std::move(parent_end[1]));
    child.stderr_ = wrap(ex, std::move(parent_end[2]));
    return child;
}

// ---------------------------------------------------------------------------------------------
// Child

Child::Child(asio::any_io_executor ex, std::shared_ptr<detail::ProcessState> state)
    : ex_(std::move(ex)), state_(std::move(state)) {}

Child::Child(Child&& other) noexcept
    : ex_(std::move(other.ex_)),
      state_(std::move(other.state_)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    // Moving from an optional leaves it engaged, so the source is cleared by hand. Its `state_` is
    // already null, which makes release() do nothing more for it.
    other.pidfd_.reset();
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is reaped or passed on before its state is overwritten. Without
        // the self-assignment check this would let go of the very child being assigned.
        release();
        ex_ = std::move(other.ex_);
        state_ = std::move(other.state_);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pidfd_.reset();
        other.stdin_.reset();
        other.stdout_.reset();
        other.stderr_.reset();
    }
    return *this;
}

Child::~Child() {
    release();
}

// Lets go of the process without signalling it. Closing the pipes comes first, so a child reading
// its input can see end of file.
void Child::release() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (!state_) {
        pidfd_.reset();
        return;
    }
    // Three outcomes: it has ended and is reaped here, it cannot be waited for and is forgotten,
    // or it still runs and goes to the background reaper.
    auto st = state_->poll(true);
    int fd = -1;
    if (st && !*st && pidfd_) {
        // Detaches the raw descriptor from Asio without closing it; the reset() below would
        // otherwise close it before the reaper could use it.
        fd = pidfd_->release();
    }
    pidfd_.reset();
    if (st && !*st) {
        BackgroundReaper::instance().adopt(std::move(state_), fd);
    }
    state_.reset();
}

pid_t Child::pid() const {
    // Zero means no process. Do not pass it to kill(), where 0 addresses the caller's own group.
    return state_ ? state_->pid : 0;
}
bool Child::has_own_group() const {
    return state_ && state_->own_group;
}
pid_t Child::pgid() const {
    return has_own_group() ? state_->pid : 0;
}

std::optional<stream_descriptor> Child::take_stdin() {
    // Passes ownership to the caller and leaves the member empty, so a second call returns nullopt
    // and release() no longer closes this stream.
    return std::exchange(stdin_, std::nullopt);
}
std::optional<stream_descriptor> Child::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}
std::optional<stream_descriptor> Child::take_stderr() {
    return std::exchange(stderr_, std::nullopt);
}

awaitable<Result<ExitStatus>> Child::wait() {
    return await_end(true);
}
awaitable<Result<ExitStatus>> Child::wait_exit() {
    return await_end(false);
}

// Keep the Child alive and do not move it while this is suspended: the coroutine goes on using its
// members after each wake-up.
awaitable<Result<ExitStatus>> Child::await_end(bool reap) {
    if (!state_) {
        co_return fail("no child process");
    }
    for (;;) {
        // Polled before any waiting, so a process that has already ended is reported without
        // suspending. A wake-up only prompts another poll; the status always comes from here.
        auto st = state_->poll(reap);
        if (!st) {
            co_return std::unexpected(st.error());
        }
        if (*st) {
            co_return **st;
        }
        boost::system::error_code ec;
        if (pidfd_) {
            // as_tuple delivers the error as a value, so a cancelled wait ends in a failed Result
            // instead of an exception.
            std::tie(ec) = co_await pidfd_->async_wait(stream_descriptor::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
        } else {
            // No pidfd (old kernel): poll the status.
            asio::steady_timer timer(ex_, std::chrono::milliseconds(20));
            std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (ec) {
            co_return fail("waiting for process {} failed: {}", state_->pid, ec.message());
        }
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!state_) {
        return fail("no child process");
    }
    return state_->poll(true);
}

Result<std::optional<ExitStatus>> Child::try_wait_exit() {
    if (!state_) {
        return fail("no child process");
    }
    return state_->poll(false);
}

bool Child::reaped() const {
    if (!state_) {
        // An empty or moved-from Child counts as reaped: there is nothing left to collect or
        // signal.
        return true;
    }
    std::lock_guard lock(state_->mu);
    return state_->reaped;
}

std::optional<ExitStatus> Child::exit_status() const {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mu);
    return state_->status;
}

SignalOutcome Child::signal(int sig) {
    return state_ ? state_->send(sig, false) : SignalOutcome::from_errno(ESRCH);
}

SignalOutcome Child::signal_group(int sig) {
    return state_ ? state_->send(sig, true) : SignalOutcome::from_errno(ESRCH);
}

ProcessGroupHandle Child::group() const {
    // The handle shares the state, so it may outlive the Child. Once the leader is reaped its
    // signals give ESRCH and do not reach a process that reuses the number.
    return ProcessGroupHandle(state_);
}

// ---------------------------------------------------------------------------------------------
// ProcessGroupHandle

pid_t ProcessGroupHandle::pgid() const {
    return state_ && state_->own_group ? state_->pid : 0;
}

bool ProcessGroupHandle::leader_reaped() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mu);
    return state_->reaped;
}

SignalOutcome ProcessGroupHandle::signal(int sig) const {
    return state_ ? state_->send(sig, true) : SignalOutcome::from_errno(ESRCH);
}

// ---------------------------------------------------------------------------------------------
// Graceful group stop

awaitable<GroupStopReport> stop_group_gracefully(Child& child, std::chrono::milliseconds term_wait,
                                                 std::chrono::milliseconds reap_wait) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const bool group = child.has_own_group();
    // Falls back to the single process when the child leads no group, since send() refuses a group
    // signal then.
    auto send = [&](int sig) { return group ? child.signal_group(sig) : child.signal(sig); };

    GroupStopReport report;
    report.term = send(SIGTERM);
    if (!report.term.sent()) {
        // Gone already, or not ours to signal: report what is known without waiting.
        auto st = child.try_wait();
        if (!st) {
            report.status = std::unexpected(st.error());
        } else if (*st) {
            report.status = **st;
        } else {
            report.status = fail("process {} still runs: {}", child.pid(), report.term.describe());
        }
        co_return report;
    }
    {
        asio::steady_timer timer(ex, term_wait);
        // Uses wait_exit() so that the ended leader stays a zombie. That keeps the group id
        // reserved for the SIGKILL below, which send() would refuse after a reap. Whichever side
        // finishes first cancels the other.
        auto first =
            co_await (child.wait_exit() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 0 means the wait ended before the timer, but it may have ended with an error, so
        // the result is checked as well.
        report.exited_after_term = first.index() == 0 && std::get<0>(first).has_value();
    }
    // Sent even if the leader left after SIGTERM, because other members of the group may have
    // ignored it.
    report.kill = send(SIGKILL);
    asio::steady_timer timer(ex, reap_wait);
    // Reaps the leader, now that no more signals are needed. The time starts anew here, so the two
    // waits together can take about term_wait plus reap_wait.
    auto reaped = co_await (child.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (reaped.index() == 0) {
        report.status = std::move(std::get<0>(reaped));
    } else {
        // The process is still unreaped at this point; the Child keeps it and can be waited on
        // again or dropped to the background reaper.
        report.status = fail("process {} did not end within {} ms", child.pid(), reap_wait.count());
    }
    co_return report;
}

}  // namespace base
