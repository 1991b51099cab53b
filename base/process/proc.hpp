#pragma once
// What the kernel tells about a process through /proc. Every reader is bounded and answers
// "unknown" (empty) for a process that is gone or unreadable, never an exception.
#include <sys/types.h>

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

// The ids of every process /proc lists, in directory order.
std::vector<pid_t> list_processes();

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
std::vector<std::string> process_environ(pid_t pid);

// Whether one entry of the process's environment is, whole, one of `entries` ("NAME=value").
// The environment a process was started with stays there whatever it later does to its
// arguments or its own copy of the variables.
bool process_environ_holds(pid_t pid, const std::vector<std::string>& entries);

// The file the process runs (the link /proc/<pid>/exe).
std::optional<std::filesystem::path> process_executable(pid_t pid);

// The file this process runs; the error is the operating system's text.
Result<std::filesystem::path> current_executable();

// A process held through a pidfd: a signal sent through it reaches that process or, once it has
// been reaped, none; never a process that got its id later. What was found by id must be held
// this way before anything acts on it: ids are reused.
class HeldProcess {
  public:
    // The process that has the id `pid` now, when `wanted(pid)` holds for it. The pidfd is
    // opened first and the checks (reads of /proc/<pid>) count only when the process it holds
    // has not been reaped after them: had it been, the id may have been another's when they
    // read. None for a process that is gone or not wanted.
    static std::optional<HeldProcess> hold_if(pid_t pid, const std::function<bool(pid_t)>& wanted);

    pid_t pid() const noexcept { return pid_; }
    // Sends `signal` to the held process: true when it got it, false when it has been reaped;
    // the error is the operating system's text.
    Result<bool> signal(int signal) const;

  private:
    HeldProcess(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

    pid_t pid_ = 0;
    UniqueFd fd_;
};

// hold_if for each of `pids`: the wanted ones that are still there, held, in order.
std::vector<HeldProcess> hold_all_if(const std::vector<pid_t>& pids,
                                     const std::function<bool(pid_t)>& wanted);

// The ids of `held`, in order.
std::vector<pid_t> pids_of(const std::vector<HeldProcess>& held);

}  // namespace base
