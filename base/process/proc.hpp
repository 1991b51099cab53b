#pragma once
// What the kernel tells about a process through /proc. Every reader is bounded and answers
// "unknown" (empty) for a process that is gone or unreadable, never an exception.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/util/unique_fd.hpp"

namespace base {

// Fields of /proc/<pid>/stat. The command name in parentheses may hold spaces and ')', so the
// fields are read after its last ')'.
struct ProcStat {
    pid_t pid = 0;
    char state = 0;  // 'R', 'S', 'Z' (zombie), ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    // Clock ticks after boot at which the process started; with the pid it names one process
    // for good, since ids are reused.
    unsigned long long start_time = 0;
};

std::optional<ProcStat> read_proc_stat(pid_t pid);

// Present and not a zombie (a zombie still answers kill(pid, 0)).
bool process_alive(pid_t pid);

// Whether `pid` still names the process that started at `start_time` (ProcStat::start_time): an
// id is reused only once its process has been reaped, so with the start time it names one
// process for good.
bool same_process(pid_t pid, unsigned long long start_time);

// The ids of every process /proc lists, in directory order.
std::vector<pid_t> list_processes();
// The same; the error, when /proc cannot be read, is the operating system's text.
Result<std::vector<pid_t>> read_process_list();

// The processes below `roots` in the process tree (their children, the children's children, …),
// at most `max_depth` generations down, from one pass over /proc. The roots are not listed.
std::vector<ProcStat> process_descendants(const std::vector<pid_t>& roots, int max_depth = 32);

// The effective uid of the process (the second "Uid:" field of /proc/<pid>/status).
std::optional<uid_t> process_euid(pid_t pid);

// The process's arguments from /proc/<pid>/cmdline (at most 256 KiB of them; an argument cut
// there is left out); empty when unreadable.
std::vector<std::string> process_args(pid_t pid);

// The most bytes of /proc/<pid>/environ read.
inline constexpr std::size_t kMaxEnvironBytes = std::size_t{1} << 20;

// The process's environment entries ("NAME=value") from /proc/<pid>/environ (at most
// kMaxEnvironBytes of them; an entry cut there is left out, since its beginning may read as
// another entry whole; only processes of our own user are readable); empty when unreadable.
// What a process shows there is the area it was started with, as it is now: most programs leave
// it alone, whatever they do to their arguments or their own copy of the variables; a program
// that writes its title over its arguments and beyond (Chromium's zygote, GPU, utility and
// renderer processes) leaves its title there instead.
std::vector<std::string> process_environ(pid_t pid);

// process_environ, and whether it was read whole (neither unreadable nor cut by the limit).
struct ProcEnviron {
    std::vector<std::string> entries;
    bool whole = false;
};
ProcEnviron read_process_environ(pid_t pid);

// Whether one entry of the process's environment is, whole, one of `entries` ("NAME=value").
// The environment a process was started with stays there whatever it later does to its
// arguments or its own copy of the variables.
bool process_environ_holds(pid_t pid, const std::vector<std::string>& entries);

// The file the process runs (the link /proc/<pid>/exe).
std::optional<std::filesystem::path> process_executable(pid_t pid);

// The file this process runs; the error is the operating system's text.
Result<std::filesystem::path> current_executable();

// A pidfd of the process `pid`; empty when the process is gone or this system refuses pidfds (a
// kernel before 5.3, a seccomp filter), which the log says once ("[Process] ..." at warn).
UniqueFd open_pidfd(pid_t pid);

// Tests: from now on every pidfd is refused as a kernel without them refuses it (ENOSYS), or
// again allowed; the log may say it once more.
void refuse_pidfds_for_tests(bool refuse);

// A process held from the moment it was found: a signal sent through the hold reaches that
// process or, once it has been reaped, none; never a process that got its id later. What was
// found by id must be held this way before anything acts on it: ids are reused.
// It is held through a pidfd, or, where the system refuses pidfds, by its id and start time,
// checked again right before each signal (the window between that check and the kill is a few
// microseconds, where a pidfd leaves none).
class HeldProcess {
  public:
    // The process that has the id `pid` now, when `wanted(pid)` holds for it. The hold is taken
    // first and the checks (reads of /proc/<pid>) count only when the process it holds has not
    // been reaped after them: had it been, the id may have been another's when they read. None
    // for a process that is gone or not wanted.
    static std::optional<HeldProcess> hold_if(pid_t pid, const std::function<bool(pid_t)>& wanted);

    pid_t pid() const noexcept { return pid_; }
    // Sends `signal` to the held process: true when it got it, false when it has been reaped;
    // the error is the operating system's text.
    Result<bool> signal(int signal) const;
    // Whether it has ended (a zombie has).
    bool ended() const;
    // Waits at most `limit` for its end (blocking); true once it has ended.
    bool wait_ended(std::chrono::milliseconds limit) const;

  private:
    HeldProcess(pid_t pid, UniqueFd fd, unsigned long long start_time)
        : pid_(pid), fd_(std::move(fd)), start_time_(start_time) {}

    pid_t pid_ = 0;
    UniqueFd fd_;  // empty where pidfds are refused
    unsigned long long start_time_ = 0;
};

// The ids of `held`, in order.
std::vector<pid_t> pids_of(const std::vector<HeldProcess>& held);

}  // namespace base
