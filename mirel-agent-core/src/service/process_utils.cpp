/*
 * Runs helper processes in groups of their own, copies their output to the log and recognises
 * processes left from earlier runs. SidecarChild owns a child's group and kills it when the handle
 * goes; run_command_with_timeout builds on it for one-off commands. Output is cut into lines by
 * detached coroutines, one per pipe. A command-line search and the PID file give only candidates:
 * a pid is reported after its owner and the program it runs have been checked. The override of the
 * PID file's path is shared state behind a mutex.
 */
#include "mirel-agent-core/src/service/process_utils.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/process/path_list.hpp"
#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "base/util/read_file.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr std::size_t kReadBuffer = 8192;
// Also bounds the memory of a stream without newlines: `pending` is below 65536 bytes after a
// drain and grows by at most one read of 8192 before the next.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxPidFileBytes = 64 * 1024;

// Device and inode together identify a file, so two paths that reach it through different links
// still compare equal.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commands and children

std::string format_args_for_log(const std::vector<std::string>& args) {
    if (args.empty())
        return "<none>";
    std::string out;
    for (auto& a : args) {
        if (!out.empty())
            out += ' ';
        // For reading, not for a shell: quotes inside an argument are not escaped. {"-f", "a b"}
        // gives -f "a b".
        if (a.find(' ') != std::string::npos)
            out += '"' + a + '"';
        else
            out += a;
    }
    return out;
}

base::Result<SidecarChild> SidecarChild::spawn(const asio::any_io_executor& ex,
                                               base::ProcessSpec process_spec) {
    // Set whatever the caller asked for: kill() and kill_on_drop() signal the group, so the child
    // has to lead one of its own.
    process_spec.new_process_group = true;
    auto child = base::spawn(ex, process_spec);
    if (!child)
        return std::unexpected(child.error());
    return SidecarChild(std::move(*child));
}

// The child held so far is killed before its handle is overwritten, or nobody would be left to end
// it. Without the self-assignment test that would kill the very child to be kept.
SidecarChild& SidecarChild::operator=(SidecarChild&& other) noexcept {
    if (this != &other) {
        kill_on_drop();
        child_ = std::move(other.child_);
    }
    return *this;
}

SidecarChild::~SidecarChild() {
    kill_on_drop();
}

// Does nothing for pid 0 or a reaped child: after the reap the number may belong to an unrelated
// process.
void SidecarChild::kill_on_drop() {
    // The whole group: grandchildren of a sidecar must not outlive its handle. A leader that has
    // ended but is not reaped keeps the group id reserved, so this is safe until the reap.
    if (child_.pid() != 0 && !child_.reaped())
        (void)child_.signal_group(SIGKILL);
}

// None once the child is reaped, because the system may then give its number to another process.
std::optional<std::uint32_t> SidecarChild::pid() const {
    if (child_.pid() == 0 || child_.reaped())
        return std::nullopt;
    return static_cast<std::uint32_t>(child_.pid());
}

// Only sends the signal, to the whole group; it does not wait for the end.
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
    // The first to finish decides and the other is cancelled; index 0 is the child's end. as_tuple
    // makes the timer's error a value instead of an exception. Running out of time sends the child
    // no signal: that is left to the caller.
    auto first =
        co_await (child_.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

bool SidecarChild::has_exited() {
    auto st = child_.try_wait_exit();
    // A failed query counts as exited, so a caller that polls does not wait forever on a child
    // whose state cannot be read.
    return !st || st->has_value();
}

base::Result<std::optional<base::ExitStatus>> SidecarChild::try_wait() {
    return child_.try_wait();
}

// Later writes win: the inherited variables first, then the PATH built for children, then `extra`.
// An `extra` entry named PATH therefore replaces the built one.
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

// False stands for a failed spawn, a timeout, a failed wait and an unsuccessful exit alike; only
// the first three leave a warning in the log.
awaitable<bool> run_command_with_timeout(std::string program, std::vector<std::string> args,
                                         std::uint64_t timeout_secs) {
    CommandSpec command(std::move(program), std::move(args));
    MLOG_DEBUG(kServiceLog, "[Service] 运行命令(超时={}s): program={} args={}", timeout_secs,
               command.program, format_args_for_log(command.args));
    base::ProcessSpec process_spec;
    process_spec.program = command.program;
    process_spec.args = command.args;
    process_spec.env = sidecar_env();
    // The command shares our own streams, so there are no pipes to drain and its output bypasses
    // the forwarders.
    process_spec.stdin_mode = base::Stdio::Inherit;
    process_spec.stdout_mode = base::Stdio::Inherit;
    process_spec.stderr_mode = base::Stdio::Inherit;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec));
    if (!child) {
        MLOG_WARN(kServiceLog, "Failed to spawn command: {}", child.error().display());
        co_return false;
    }
    // Two layers: an empty optional means the time ran out, an error inside it that the wait
    // itself failed. The exit status may be read only after both are ruled out.
    auto status = co_await child->wait_for(std::chrono::seconds(timeout_secs));
    if (!status) {
        MLOG_WARN(kServiceLog, "Command timed out, killing process");
        (void)child->kill();
        // Dropping the handle hands the killed child to the background reaper: no zombie.
        co_return false;
    }
    if (!*status) {
        MLOG_WARN(kServiceLog, "Command wait failed: {}", status->error().display());
        co_return false;
    }
    co_return (*status)->success();
}

// ---------------------------------------------------------------------------------------------
// Output forwarding

namespace {

// Holds `name` by reference, so the string must outlive the sink; in forward_output_lines both
// live in the coroutine's frame.
struct LineSink {
    const std::string& name;
    bool is_stdout;

    void line(std::string_view text) const {
        // Newlines go first because they hide the carriage return: "ok\r\n" becomes "ok\r", then
        // "ok". A line of nothing else ends up empty and is not logged.
        while (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        while (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.empty())
            return;
        if (is_stdout)
            MLOG_INFO(kServiceLog, "[{} stdout] {}", name, base::log::escape_control(text));
        else
            MLOG_WARN(kServiceLog, "[{} stderr] {}", name, base::log::escape_control(text));
    }
    void read_error(std::string_view why) const {
        MLOG_DEBUG(kServiceLog, "[{} {}] read error: {}", name, is_stdout ? "stdout" : "stderr",
                   why);
    }
};

// Cuts complete lines out of `pending`; false (after logging the read error) when a line is not
// valid UTF-8.
bool drain_lines(std::string& pending, const LineSink& sink, bool at_end) {
    for (;;) {
        // A newline is looked for before the limit is applied, so a line can exceed it. With 65000
        // bytes pending and a read of 8192 more whose newline lands at index 70000, all 70001
        // bytes go out as one line.
        auto nl = pending.find('\n');
        std::size_t take = 0;
        if (nl != std::string::npos) {
            take = nl + 1;
        } else if (pending.size() >= kMaxLine) {
            // Backs up to a character boundary so that the cut does not make valid text look
            // invalid: a three-byte character starting at index 65535 stays in `pending` for the
            // next piece.
            take = base::complete_utf8_prefix(std::string_view(pending).substr(0, kMaxLine));
            // With no complete character to cut at, the full piece is taken; a `take` of 0 would
            // erase nothing and loop forever.
            if (take == 0)
                take = kMaxLine;
        } else if (at_end && !pending.empty()) {
            // The last line may lack its newline; at the end of the stream it is logged all the
            // same.
            take = pending.size();
        } else {
            return true;
        }
        std::string_view line(pending.data(), take);
        // Checked per cut line, not per read, because a read may end in the middle of a character.
        // False makes the forwarder stop, and what is still pending is dropped.
        if (!base::is_valid_utf8(line)) {
            sink.read_error("stream did not contain valid UTF-8");
            return false;
        }
        sink.line(line);
        // `line` is a view into `pending`, so the erase has to come after its last use.
        pending.erase(0, take);
    }
}

// Takes its name and pipe by value: the task is detached and may outlive the caller's variables.
awaitable<void> forward_output_lines(std::string name, bool is_stdout,
                                     asio::posix::stream_descriptor pipe) {
    LineSink sink{name, is_stdout};
    std::string pending;
    std::vector<char> buf(kReadBuffer);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf),
                                                      asio::as_tuple(asio::use_awaitable));
        // The bytes are used before the error is looked at, so nothing delivered by the same call
        // is lost.
        if (n > 0) {
            pending.append(buf.data(), n);
            if (!drain_lines(pending, sink, false))
                co_return;
        }
        // Only a regular end flushes an unfinished line; after another error it is dropped.
        if (ec == asio::error::eof) {
            (void)drain_lines(pending, sink, true);
            co_return;
        }
        if (ec) {
            sink.read_error(ec.message());
            co_return;
        }
    }
}

}  // namespace

// Each pipe gets its own task and copy of `name`, so a read error on one stream leaves the other
// running.
void spawn_output_forwarders(const asio::any_io_executor& ex, std::string name,
                             std::optional<asio::posix::stream_descriptor> stdout_pipe,
                             std::optional<asio::posix::stream_descriptor> stderr_pipe) {
    if (stdout_pipe)
        base::spawn(ex, forward_output_lines(name, true, std::move(*stdout_pipe)));
    if (stderr_pipe)
        base::spawn(ex, forward_output_lines(name, false, std::move(*stderr_pipe)));
}

// ---------------------------------------------------------------------------------------------
// Leftover processes

bool process_is_ours(pid_t pid) {
    // To kill(2), 0 and negative numbers mean groups, and 1 is the init process. Our own pid is
    // left out because a search pattern may match our own command line.
    return pid > 1 && pid != ::getpid() && base::process_euid(pid) == ::geteuid();
}

bool process_runs_program(pid_t pid, const std::vector<fs::path>& programs) {
    // The candidates are resolved once, up front. Those that do not exist are dropped, and with
    // none left no process can match.
    std::vector<struct stat> wanted;
    for (auto& p : programs) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0)
            wanted.push_back(st);
    }
    if (wanted.empty())
        return false;
    auto matches = [&](const fs::path& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            return false;
        for (auto& w : wanted)
            if (same_file(st, w))
                return true;
        return false;
    };
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    if (matches(proc / "exe"))
        return true;
    // A program run by node: its script is the first argument.
    auto exe = base::process_executable(pid);
    // For a script the executable is the interpreter, so the test above cannot hit; only
    // executables whose name starts with "node" get the second look.
    if (!exe || !exe->filename().string().starts_with("node"))
        return false;
    auto args = base::process_args(pid);
    if (args.size() < 2 || args[1].empty())
        return false;
    fs::path script = args[1];
    // A relative script belongs to that process's working directory, not ours: for pid 42,
    // "bin/x.js" is looked up as /proc/42/cwd/bin/x.js.
    if (script.is_relative())
        script = proc / "cwd" / script;
    return matches(script);
}

ProcessMatcher ProcessMatcher::sidecar(std::string pattern, const std::string& program,
                                       const base::EnvTable& env) {
    ProcessMatcher m;
    m.pattern = std::move(pattern);
    // A name with a slash is taken as a path. A bare one is looked up on the PATH our children
    // get, so it leads to the file a start would run. If it is not found, `programs` stays empty
    // and nothing matches.
    if (program.find('/') != std::string::npos) {
        m.programs.emplace_back(program);
    } else if (auto found = base::which(program, build_child_path(env))) {
        m.programs.push_back(*found);
    }
    return m;
}

namespace {

// pgrep -f pattern, bounded; ids in its output order. None when it cannot run or finds nothing.
awaitable<std::optional<std::vector<pid_t>>> pgrep(const std::string& pattern, bool need_success) {
    base::ProcessSpec process_spec;
    process_spec.program = "pgrep";
    process_spec.args = {"-f", pattern};
    process_spec.env = base::process_env().snapshot();
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await base::run_command(ex, std::move(process_spec),
                                          std::chrono::milliseconds(kHelperCommandLimit));
    // pgrep exits with 1 when nothing matches, which `need_success` turns into none.
    if (!out || (need_success && !out->status.success()))
        co_return std::nullopt;
    std::vector<pid_t> pids;
    std::istringstream in(base::to_valid_utf8(out->out));
    std::string line;
    while (std::getline(in, line)) {
        auto t = base::trim_ascii(line);
        // Ten digits suffice for 4294967295, the largest value accepted below. Longer or
        // non-numeric text is skipped before std::stoul, which throws on what it cannot convert.
        if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        auto value = std::stoul(std::string(t));
        // A value above 2147483647 turns negative in the cast, and process_is_ours then refuses
        // it.
        if (value <= 0xffffffffUL && value > 0)
            pids.push_back(static_cast<pid_t>(value));
    }
    co_return pids;
}

}  // namespace

awaitable<std::optional<std::vector<std::uint32_t>>> find_pids_matching(ProcessMatcher matcher) {
    auto found = co_await pgrep(matcher.pattern, true);
    if (!found)
        co_return std::nullopt;
    std::vector<std::uint32_t> out;
    // The pattern is matched against whole command lines, so an editor with the program's file
    // open is found too; the owner and the file really run decide.
    for (pid_t pid : *found)
        if (process_is_ours(pid) && process_runs_program(pid, matcher.programs))
            out.push_back(static_cast<std::uint32_t>(pid));
    // An empty list is never returned, which lets has_process_matching test for a value alone.
    if (out.empty())
        co_return std::nullopt;
    co_return out;
}

awaitable<bool> has_process_matching(ProcessMatcher matcher) {
    co_return (co_await find_pids_matching(std::move(matcher))).has_value();
}

// ---------------------------------------------------------------------------------------------
// Node.js

std::optional<std::string> resolve_node_executable(const base::EnvTable& env) {
    auto has_node = [](std::string_view dir) {
        std::error_code ec;
        return fs::exists(fs::path(dir) / "node", ec);
    };
    // The runtime directories come before PATH, so a `node` there wins over one installed on the
    // system.
    for (const auto& dir : base::runtime_dirs(env)) {
        if (has_node(dir)) {
            MLOG_DEBUG(kServiceLog, "[Service] Node 解析命中 MIREL_APP_RUNTIME_PATH: {}", dir);
            return dir;
        }
    }
    if (auto path = env_text(env, "PATH")) {
        for (const std::string_view dir : base::path_entries(*path)) {
            if (has_node(dir)) {
                MLOG_DEBUG(kServiceLog, "[Service] Node 解析命中 PATH: {}", dir);
                return std::string(dir);
            }
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The file server's PID file

namespace {

std::mutex& pid_file_mu() {
    static std::mutex mu;
    return mu;
}
// Empty means no override. The reference is to shared state: read or write it only while holding
// pid_file_mu().
fs::path& pid_file_override() {
    static fs::path path;
    return path;
}

// Compares the start of each path component: "/opt/mirel-file-server-2/run" matches,
// "/opt/my-mirel-file-server/run" does not.
bool names_file_server(std::string_view path_text) {
    for (auto& part : fs::path(path_text))
        if (part.string().starts_with("mirel-file-server"))
            return true;
    return false;
}

bool runs_file_server(pid_t pid) {
    auto exe = base::process_executable(pid);
    if (exe && names_file_server(exe->string()))
        return true;
    auto args = base::process_args(pid);
    // The first two arguments cover a direct start and an interpreter with its script. `tail -f
    // /tmp/mirel-file-server/log` has the name only at index 2 and is not taken for the server.
    for (std::size_t i = 0; i < args.size() && i < 2; ++i)
        if (names_file_server(args[i]))
            return true;
    return false;
}

}  // namespace

std::optional<fs::path> test_sandbox_dir(const base::EnvTable& env) {
    auto dir = env_text(env, "MIREL_TEST_SANDBOX");
    // A relative value is ignored like a missing one, as its meaning would change with the working
    // directory.
    if (!dir || dir->empty() || (*dir)[0] != '/')
        return std::nullopt;
    return fs::path(*dir).lexically_normal();
}

fs::path file_server_pid_file_path() {
    {
        // The override wins over the sandbox, and the sandbox over the fixed path. The lock covers
        // only the override and is released before the environment is read.
        std::lock_guard lock(pid_file_mu());
        if (!pid_file_override().empty())
            return pid_file_override();
    }
    if (auto sandbox = test_sandbox_dir())
        return *sandbox / "server.pid";
    return "/tmp/mirel-file-server/server.pid";
}

void set_file_server_pid_file_path(fs::path path) {
    std::lock_guard lock(pid_file_mu());
    pid_file_override() = std::move(path);
}

PidFileTarget read_file_server_pid_file() {
    PidFileTarget target;
    const auto path = file_server_pid_file_path();
    // No symbolic links and only our own file: anyone can write below /tmp.
    base::ReadFileOptions options;
    options.max_bytes = kMaxPidFileBytes;
    options.truncate = true;
    options.no_follow = true;
    options.owned_by_us = true;
    auto text = base::read_file_bounded(path, options);
    if (!text)
        return target;
    // Set before the contents are judged: a file that can be read but names no usable process
    // still counts as readable, so kill_file_server_by_pid_file removes it.
    target.readable = true;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return target;
    auto it = doc.find("pid");
    if (it == doc.end() || !it->is_number_integer())
        return target;
    // Clamped before the cast, since an unsigned value of 2^63 or more would turn negative.
    // 5000000000 becomes 2147483647, which passes the range test and is left to process_is_ours.
    std::int64_t pid = it->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                 it->get<std::uint64_t>(), 0x7fffffffULL))
                           : it->get<std::int64_t>();
    if (pid <= 1 || pid > 0x7fffffff)
        return target;
    auto p = static_cast<pid_t>(pid);
    // The server may have ended and its number been reused since the file was written, so the
    // process must be this user's and run the file server.
    if (process_is_ours(p) && runs_file_server(p))
        target.pid = p;
    return target;
}

awaitable<void> kill_file_server_by_pid_file() {
    auto target = read_file_server_pid_file();
    // A file that could not be read, or was refused as a link or another user's, is left in place.
    if (!target.readable)
        co_return;
    if (target.pid) {
        std::string program = "kill";
        std::vector<std::string> args{"-9", std::to_string(*target.pid)};
        const auto limit = static_cast<std::uint64_t>(kHelperCommandLimit.count());
        (void)co_await run_command_with_timeout(std::move(program), std::move(args), limit);
    }
    std::error_code ec;
    fs::remove(file_server_pid_file_path(), ec);
}

awaitable<bool> is_file_server_pid_alive() {
    auto target = read_file_server_pid_file();
    if (!target.pid)
        co_return false;
    // Signal 0 delivers nothing; it only asks whether the process exists and may be signalled.
    co_return ::kill(*target.pid, 0) == 0;
}

}  // namespace mirel_agent_core
