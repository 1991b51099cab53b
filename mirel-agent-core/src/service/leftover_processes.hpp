#pragma once
// Leftover processes of the sidecars: which running processes a clean-up may touch.
//
// Leftover clean-ups never match by name alone: other programs of this user (and, as root, of
// every user) may mention a sidecar's name. A process matches only when it runs under our
// effective uid, is not this process, and its executable (or, for a program run by an
// interpreter such as node, its script) is the very file we start.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/process/env.hpp"

namespace mirel_agent_core {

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
// run. pgrep runs at most kHelperCommandLimit; the /proc checks run on `rt`'s blocking pool.
boost::asio::awaitable<std::optional<std::vector<std::uint32_t>>> find_pids_matching(
    base::Runtime& rt, ProcessMatcher matcher);
boost::asio::awaitable<bool> has_process_matching(base::Runtime& rt, ProcessMatcher matcher);

// The checks of one candidate process, exposed for tests and the Chrome clean-up.
bool process_is_ours(pid_t pid);
bool process_runs_program(pid_t pid, const std::vector<std::filesystem::path>& programs);

// Tests keep the services away from processes they did not start: with MIREL_TEST_SANDBOX set to
// an absolute directory, the file server's PID file is read there and the DevTools browser
// clean-up takes only browsers whose profile lies inside it. Unset in normal runs.
std::optional<std::filesystem::path> test_sandbox_dir(const base::EnvTable& env = base::process_env());

}  // namespace mirel_agent_core
