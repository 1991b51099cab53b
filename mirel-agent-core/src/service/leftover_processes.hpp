#pragma once
// Leftover processes of the sidecars: what an earlier run of this installation left running
// (the application was killed, a sidecar died before what it started), found by the one finder
// (base::find_own_processes) on the blocking pool and ended through their holds.
//
// A sidecar's own processes are those carrying its mark (sidecar_mark.hpp), whatever they show on
// their command lines, and what runs below them. By program alone only processes carrying no mark
// at all are taken (left by versions before the mark), of our user, running the installation's
// own program; a process carrying another installation's or another sidecar's mark never is.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/process/env.hpp"
#include "base/process/own_processes.hpp"

namespace mirel_agent_core {

// What a sidecar's clean-up takes: processes carrying one of `marks` (values of its mark), and
// with `program` (a start's clean-up; a path, or a bare name looked up on the child PATH as the
// start does) unmarked runs of that program. A program that cannot be found matches nothing.
base::OwnProcessQuery sidecar_query(std::vector<std::string> marks,
                                    const std::optional<std::string>& program = std::nullopt,
                                    const base::EnvTable& env = base::process_env());

// The processes `query` finds, each held from the moment it matched (a clean-up that acts later
// never reaches a process that got its id since). /proc is read on `rt`'s blocking pool. When it
// cannot be read: "[{tag}] 无法查找残留进程: {}" at warn, and none.
boost::asio::awaitable<std::vector<base::HeldProcess>> find_leftovers(base::Runtime& rt,
                                                                      std::string_view tag,
                                                                      base::OwnProcessQuery query);

// Ends what a clean-up found: `announce` at warn, then for each process `each` (one {} for its
// pid) at info and SIGKILL through its hold; then waits for their ends (at most
// kLeftoverEndWait in all) and says "[{tag}] 无法终止残留进程 PID: {}" at warn of each that
// could not be ended (a failed signal, or still running); then `pause` to let them go. Nothing
// when none was found. Returns whether every one has ended.
boost::asio::awaitable<bool> end_leftovers(base::Runtime& rt, std::string_view tag,
                                           const std::vector<base::HeldProcess>& found,
                                           std::string_view announce, std::string_view each,
                                           std::chrono::milliseconds pause);

// How long the processes a clean-up killed have to end.
inline constexpr std::chrono::seconds kLeftoverEndWait{5};

}  // namespace mirel_agent_core
