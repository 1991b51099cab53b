#pragma once
// Leftover processes of the sidecars: which running processes a clean-up may touch.
//
// Leftover clean-ups never match by name alone: other programs of this user (and, as root, of
// every user) may mention a sidecar's name, or run their own copy of it. A process matches only
// when it runs under our effective uid, is not this process, and either its executable (or, for
// a program run by an interpreter such as node, its script) is a file of ours, a process we
// started is its ancestor, or it carries our mark in its environment. A program may overwrite
// its command line (node's process.title does), so the name and the script are only what it
// still shows; the environment it was started with stays.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/process/env.hpp"
#include "base/process/proc.hpp"

namespace mirel_agent_core {

// The processes below some of ours (children, their children, …) as they were when looked at,
// each known by pid and start time: a pid is reused once its process is gone, and a process
// whose parent died is no longer found below it, so a family is taken while the parents run.
class ProcessFamily {
  public:
    ProcessFamily() = default;
    // Reads /proc (blocking).
    static ProcessFamily below(const std::vector<pid_t>& roots);
    // Still the very process that was seen (reads its /proc/<pid>/stat).
    bool contains(pid_t pid) const;
    bool empty() const noexcept { return members_.empty(); }
    // Adds the members of `other` (a family taken below other processes).
    void add(const ProcessFamily& other);

  private:
    std::vector<std::pair<pid_t, unsigned long long>> members_;
};

// What a leftover clean-up may touch. `pattern` is the pgrep -f text (a cheap first filter). A
// process matches when its effective uid is ours, it is not this process, and one of these holds:
// its executable or, when the executable is node, its script (the first operand after node's
// own options that names a file, resolved against the process's working directory) is one of
// `programs` after resolving symbolic links; that file lies inside one of `trees` (an
// installation's directories, after resolving links); it belongs to `family`; its environment
// holds one of `marks` (see sidecar_mark).
struct ProcessMatcher {
    std::string pattern;
    std::vector<std::filesystem::path> programs;
    std::vector<std::filesystem::path> trees;
    ProcessFamily family;
    std::vector<std::string> marks;

    // `program` as a sidecar start names it: a path, or a bare name looked up on the child PATH
    // (build_child_path) like the start does. A program that cannot be found matches nothing.
    static ProcessMatcher sidecar(std::string pattern, const std::string& program,
                                  const base::EnvTable& env = base::process_env());
};

// pgrep -f `pattern`, run at most kHelperCommandLimit: the ids it lists, in its order. None when
// it cannot run or, with `need_success`, finds nothing. A first filter only: see ProcessMatcher.
boost::asio::awaitable<std::optional<std::vector<pid_t>>> pgrep_pids(const std::string& pattern,
                                                                     bool need_success);

// The matching processes (pgrep's order), each held from the moment it matched
// (base::HeldProcess: a clean-up that acts later never reaches a process that got its id since);
// none when there is none or pgrep cannot run. pgrep runs at most kHelperCommandLimit; the /proc
// checks run on `rt`'s blocking pool.
boost::asio::awaitable<std::vector<base::HeldProcess>> find_processes_matching(base::Runtime& rt,
                                                                             ProcessMatcher matcher);
boost::asio::awaitable<bool> has_process_matching(base::Runtime& rt, ProcessMatcher matcher);

// Ends what a clean-up found: `announce` at warn, then for each process `each` (one {} for its
// pid) at info and SIGKILL through its pidfd ("[{tag}] 终止进程 {} 失败: {}" at warn when that
// fails for another reason than its end), then `pause` to let them go. Nothing when none was found.
boost::asio::awaitable<void> end_leftovers(std::string_view tag,
                                           const std::vector<base::HeldProcess>& found,
                                           std::string_view announce, std::string_view each,
                                           std::chrono::milliseconds pause);

// The checks of one candidate process, exposed for tests and the Chrome clean-up.
bool process_is_ours(pid_t pid);
bool process_runs_program(pid_t pid, const std::vector<std::filesystem::path>& programs);
bool process_runs_from(pid_t pid, const std::vector<std::filesystem::path>& trees);

// The variable that marks what the application's sidecars run: the MCP proxy gets it, and each
// MCP server it starts through the configuration's `env`; what those start (a server's browser,
// its helpers) inherits it. Its value names the installation, so a leftover of an earlier run
// of the same installation carries it and nothing of another installation, another HOME or
// another test sandbox does.
inline constexpr std::string_view kSidecarMarkVariable = "MIREL_SIDECAR_OF";

// The mark is the proxy's alone. A program of ours started below a proxy (from its browser, by a
// program one of its servers launched) inherits it and would hand it to all it starts (the
// runner, the agents, their own DevTools servers and browsers), which the next clean-up would
// then take for ours. Every program of ours that starts children drops it first thing in main,
// before any thread exists.
void drop_inherited_sidecar_mark();

// The mark ("MIREL_SIDECAR_OF=<dir>") of the installation whose private packages live in
// `packages_dir`: the directory with its links resolved. None without an absolute directory
// whose name is valid UTF-8, and under a test sandbox none outside it.
std::optional<std::string> sidecar_mark(const std::optional<std::string>& packages_dir,
                                        const base::EnvTable& env = base::process_env());

// Tests keep the services away from processes they did not start: with MIREL_TEST_SANDBOX set to
// an absolute directory, the file server's PID file is read there, the DevTools clean-ups take
// only servers installed inside it and browsers whose profile lies inside it, and only an
// installation inside it has a mark. Unset in normal runs.
std::optional<std::filesystem::path> test_sandbox_dir(const base::EnvTable& env = base::process_env());

}  // namespace mirel_agent_core
