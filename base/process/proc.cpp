/*
 * Reads facts about processes from /proc and signals or waits for a process without mistaking a
 * later one with the same id for it. The readers share a bounded file read and small field
 * parsers, and report a process that vanished midway as an empty result. HeldProcess builds on
 * them: hold_if ties the caller's checks to one process, by a pidfd where the system allows it and
 * otherwise by id and start time. signal and wait_ended then use whichever of the two was kept.
 * The pidfd wrappers report through errno, so it must survive from the call to the test that reads
 * it.
 */
#include "base/process/proc.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log/log.hpp"
#include "base/util/os_error.hpp"
#include "base/util/read_file.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxStatusBytes = 16384;
constexpr std::size_t kMaxArgsBytes = 256 * 1024;

fs::path proc_entry(pid_t pid, const char* name) {
    return fs::path("/proc") / std::to_string(pid) / name;
}

std::optional<std::string> read_proc_file(pid_t pid, const char* name, std::size_t limit) {
    ReadFileOptions options;
    options.max_bytes = limit;
    options.truncate = true;  // the kernel states no size for these files
    auto text = read_file_bounded(proc_entry(pid, name), options);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// The NUL-terminated entries of a /proc file (cmdline, environ) within its first `limit` bytes;
// `whole` tells whether the file was read and not cut.
std::vector<std::string> read_nul_list(pid_t pid, const char* name, std::size_t limit,
                                       bool* whole = nullptr) {
    std::vector<std::string> out;
    // One byte more tells a file cut at the limit from one that ends there.
    auto text = read_proc_file(pid, name, limit + 1);
    if (whole)
        *whole = text && text->size() <= limit;
    if (!text)
        return out;
    if (text->size() > limit) {
        // The entry the limit cuts is not whole: "NAME=/dir-beta" cut after "/dir" would read
        // as "NAME=/dir".
        const auto last_nul = text->rfind('\0', limit - 1);
        // The search starts at the last byte within the limit, so the extra byte is never taken
        // for a terminator. With a limit of 8, "A=1", NUL, "B=234" is 9 bytes long; the NUL at
        // index 3 is found and only "A=1" stays. Without a NUL nothing is kept.
        text->resize(last_nul == std::string::npos ? 0 : last_nul + 1);
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        // Two NULs in a row yield an empty entry, so an empty argument keeps its position in the
        // list. Text after the last NUL still counts as an entry.
        out.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        rest.remove_prefix(nul + 1);
    }
    return out;
}

// The next field separated by blanks; empty at the end.
std::string_view next_field(std::string_view& rest) {
    const auto begin = rest.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    // At the last field the search gives npos, which min turns into the remaining length.
    const auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

template <class T>
bool read_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be the number: "12a", an empty field and a value too large for T are all
    // refused.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    auto text = read_proc_file(pid, "stat", kMaxStatBytes);
    if (!text)
        return std::nullopt;
    // The program name stands in parentheses and may itself hold blanks and ')'. In "7 (a) b) S 1
    // 7" only the last ')' ends the name, leaving "S 1 7" to split into fields.
    const auto close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    ProcStat stat;
    stat.pid = pid;
    const std::string_view state = next_field(rest);
    if (state.size() != 1 || !read_number(next_field(rest), stat.ppid) ||
        !read_number(next_field(rest), stat.pgrp))
        return std::nullopt;
    stat.state = state.front();
    // From the session (6th field) to the start time (22nd).
    std::string_view field;
    for (int i = 6; i <= 22; ++i)
        field = next_field(rest);
    // If the line ends early, next_field has returned an empty field, which read_number refuses,
    // so a short line gives no result instead of a wrong start time.
    if (!read_number(field, stat.start_time))
        return std::nullopt;
    return stat;
}

bool process_alive(pid_t pid) {
    const auto stat = read_proc_stat(pid);
    // A zombie has finished running and only waits to be reaped, so it does not count as alive.
    return stat && stat->state != 'Z';
}

bool same_process(pid_t pid, unsigned long long start_time) {
    const auto stat = read_proc_stat(pid);
    // The kernel reuses ids, so the id alone does not identify a process; the start time tells two
    // holders of it apart. A zombie still matches.
    return stat && stat->start_time == start_time;
}

std::vector<pid_t> list_processes() {
    // A /proc that cannot be opened looks like an empty list here; callers that must tell the two
    // apart need read_process_list.
    return read_process_list().value_or(std::vector<pid_t>{});
}

Result<std::vector<pid_t>> read_process_list() {
    std::vector<pid_t> out;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return fail(os_error_text(errno));
    while (const dirent* entry = ::readdir(proc.get())) {
        pid_t pid = 0;
        // Entries such as "self" or "meminfo" are not numbers and drop out here. A listed process
        // may already have ended when the caller looks at it.
        if (read_number(std::string_view(entry->d_name), pid) && pid > 0)
            out.push_back(pid);
    }
    return out;
}

std::vector<ProcStat> process_descendants(const std::vector<pid_t>& roots, int max_depth) {
    // Parent links are gathered in one pass over /proc, then walked level by level without reading
    // it again.
    std::unordered_map<pid_t, std::vector<ProcStat>> children;
    for (pid_t pid : list_processes())
        if (auto stat = read_proc_stat(pid))
            children[stat->ppid].push_back(*stat);
    std::vector<ProcStat> out;
    // Seeding `seen` with the roots keeps them out of the result, even a root that runs below
    // another one. It also ends the walk if ids reused during the pass form a loop.
    std::unordered_set<pid_t> seen(roots.begin(), roots.end());
    std::vector<pid_t> level(roots.begin(), roots.end());
    // A max_depth of 1 gives the children alone, 2 adds the grandchildren, and 0 gives nothing.
    // Nearer generations come first in the result.
    for (int depth = 0; depth < max_depth && !level.empty(); ++depth) {
        std::vector<pid_t> next;
        for (pid_t parent : level) {
            auto it = children.find(parent);
            if (it == children.end())
                continue;
            for (const auto& child : it->second) {
                if (!seen.insert(child.pid).second)
                    continue;
                out.push_back(child);
                next.push_back(child.pid);
            }
        }
        level = std::move(next);
    }
    return out;
}

std::optional<uid_t> process_euid(pid_t pid) {
    auto status = read_proc_file(pid, "status", kMaxStatusBytes);
    if (!status)
        return std::nullopt;
    std::string_view rest = *status;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        // The last line may lack a newline; min then stops at the end instead of stepping past it.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.starts_with("Uid:"))
            continue;
        line.remove_prefix(4);
        uid_t real = 0;
        uid_t effective = 0;
        // The real uid comes first and the effective one second: "Uid: 1000 0 0 0" returns 0.
        if (!read_number(next_field(line), real) || !read_number(next_field(line), effective))
            return std::nullopt;
        return effective;
    }
    return std::nullopt;
}

std::vector<std::string> process_args(pid_t pid) {
    return read_nul_list(pid, "cmdline", kMaxArgsBytes);
}

std::vector<std::string> process_environ(pid_t pid) {
    return read_nul_list(pid, "environ", kMaxEnvironBytes);
}

ProcEnviron read_process_environ(pid_t pid) {
    ProcEnviron out;
    out.entries = read_nul_list(pid, "environ", kMaxEnvironBytes, &out.whole);
    return out;
}

bool process_environ_holds(pid_t pid, const std::vector<std::string>& entries) {
    if (entries.empty())
        return false;
    // Entries must match in full, name and value. An unreadable environment gives an empty list
    // and so answers false.
    for (const auto& entry : process_environ(pid))
        if (std::find(entries.begin(), entries.end(), entry) != entries.end())
            return true;
    return false;
}

std::optional<fs::path> process_executable(pid_t pid) {
    std::error_code ec;
    // The link's text is read, not followed, so a result is possible even when the file was
    // deleted; Linux then adds " (deleted)" to the path.
    auto exe = fs::read_symlink(proc_entry(pid, "exe"), ec);
    if (ec)
        return std::nullopt;
    return exe;
}

Result<fs::path> current_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(os_error_text(ec));
    return exe;
}

namespace {

constexpr std::string_view kProcessLog = "base::process";

// Set through refuse_pidfds_for_tests alone. A refusal by the system does not set it, so later
// calls still try the system call.
std::atomic<bool> g_pidfds_refused{false};
std::atomic<bool> g_refusal_said{false};

// An errno of pidfd_open that says this system has no pidfds, not that the process is gone: no
// such call (ENOSYS), or a seccomp filter's answer (EPERM, EACCES; the call itself checks no
// permission). pidfd_send_signal's EPERM is the process's own answer, so there only ENOSYS.
bool refuses_pidfds(int err) {
    return err == ENOSYS || err == EPERM || err == EACCES;
}

// Logs the refusal once; errno is kept.
void say_pidfds_refused(int err) {
    // exchange lets just one thread see false, so simultaneous refusals log a single warning.
    if (!g_refusal_said.exchange(true))
        MLOG_WARN(kProcessLog,
                  "[Process] 系统不支持 pidfd（{}），改为按进程号与启动时间确认进程后再发送信号",
                  os_error_text(err));
    errno = err;
}

// pidfd_send_signal: 0, or -1 with errno (ENOSYS where this system refuses it).
int pidfd_signal(int fd, int signal) {
    if (g_pidfds_refused) {
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

}  // namespace

UniqueFd open_pidfd(pid_t pid) {
    int fd = -1;
    if (g_pidfds_refused)
        errno = ENOSYS;
    else
        fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && refuses_pidfds(errno))
        say_pidfds_refused(errno);
    // On failure errno still holds the reason, which hold_if reads to tell a missing process from
    // a system without pidfds.
    return UniqueFd(fd);
}

void refuse_pidfds_for_tests(bool refuse) {
    g_pidfds_refused = refuse;
    // Forgetting the earlier warning lets the next refusal log again.
    g_refusal_said = false;
}

std::optional<HeldProcess> HeldProcess::hold_if(pid_t pid,
                                                const std::function<bool(pid_t)>& wanted) {
    // kill gives 0 and negative ids a meaning of their own, as process groups or every process, so
    // they must never be held.
    if (pid <= 0)
        return std::nullopt;
    // The order matters: take the pidfd, read the start time, run `wanted`, then confirm the
    // process. Confirming before `wanted` would leave open whose data the checks had read.
    UniqueFd fd = open_pidfd(pid);
    if (!fd && !refuses_pidfds(errno))
        return std::nullopt;  // gone
    // Without a pidfd the start time, read before the checks, names the process they look at.
    const auto before = read_proc_stat(pid);
    if (!before || !wanted(pid))
        return std::nullopt;
    // Signal 0 reaches a process until it is reaped (a zombie too): the id was its own
    // throughout the checks.
    if (fd && pidfd_signal(fd.get(), 0) == 0)
        return HeldProcess(pid, std::move(fd), before->start_time);
    // Any answer but ENOSYS, such as ESRCH for a reaped process, means the checks cannot be tied
    // to this process, so it is not held.
    if (fd && errno != ENOSYS)
        return std::nullopt;
    if (fd)
        say_pidfds_refused(errno);
    // If the id had start time 500 before the checks and 900 now, `wanted` may have looked at the
    // newcomer, so nothing is held.
    if (!same_process(pid, before->start_time))
        return std::nullopt;
    return HeldProcess(pid, UniqueFd(), before->start_time);
}

// True means the signal was sent, false that the process is gone; an error is left for other
// refusals, such as a missing permission.
Result<bool> HeldProcess::signal(int signal) const {
    if (fd_) {
        if (pidfd_signal(fd_.get(), signal) == 0)
            return true;
        if (errno == ESRCH)
            return false;
        if (errno != ENOSYS)
            return fail(os_error_text(errno));
        say_pidfds_refused(errno);
    }
    // Reached without a pidfd, or when sending through it is not supported. A different start time
    // means the id now belongs to another process, which must not get the signal.
    if (!same_process(pid_, start_time_))
        return false;
    if (::kill(pid_, signal) == 0)
        return true;
    if (errno == ESRCH)
        return false;
    return fail(os_error_text(errno));
}

bool HeldProcess::ended() const {
    return wait_ended(std::chrono::milliseconds(0));
}

bool HeldProcess::wait_ended(std::chrono::milliseconds limit) const {
    if (fd_) {
        // A pidfd turns readable once its process has ended.
        pollfd p{fd_.get(), POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (rc < 0 && errno == EINTR);
        // A timeout gives 0 and a failed poll -1; both are reported as not ended.
        return rc > 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto stat = read_proc_stat(pid_);
        // A missing entry, a new start time and a zombie all count as ended. This look comes
        // before the deadline test, so a limit of 0, as ended() passes, still gets one.
        if (!stat || stat->start_time != start_time_ || stat->state == 'Z')
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<pid_t> pids_of(const std::vector<HeldProcess>& held) {
    std::vector<pid_t> out;
    out.reserve(held.size());
    for (const auto& process : held)
        out.push_back(process.pid());
    return out;
}

}  // namespace base
