#pragma once
// The one finder of a program's own processes among all that run: the agents the runner left, the
// sidecars, servers and browsers an earlier run of the application left. Read from /proc alone
// (a command line can be rewritten, and a helper such as pgrep may be missing, which must never
// read as "none"), and each found process held (HeldProcess) from the moment it matched.
//
//   base::OwnProcessQuery q;
//   q.mark = {"MIREL_AGENT_RUN_ID", {"run-1", "run-2"}};
//   auto found = base::find_own_processes(q);  // error: /proc cannot be read
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process/proc.hpp"
#include "base/result.hpp"

namespace base {

// The variable a program gives the processes it starts, which they hand on to theirs; its value
// names the owner. A process carrying it with another value is another owner's, never ours.
struct ProcessMark {
    std::string name;
    std::vector<std::string> values;  // ours
};

// What a process carries of `mark`: one of our values, another value, none (its whole
// environment was read), or unknown (unreadable, or cut by the reader's limit).
enum class MarkState { Ours, Another, None, Unknown };
MarkState process_mark_state(pid_t pid, const ProcessMark& mark);

struct OwnProcessQuery {
    ProcessMark mark;
    // A process carrying no `mark.name` at all (started before there was a mark) is ours when it
    // runs one of `programs` (that very file, or for node the script it runs) or a file inside one
    // of `trees`, links resolved. Only where its whole environment could be read: a mark may lie
    // behind the reader's limit.
    std::vector<std::filesystem::path> programs;
    std::vector<std::filesystem::path> trees;
    // Processes the caller knows as its own (children it has not reaped): what runs below them
    // is ours. They are not found themselves.
    std::vector<pid_t> roots;
};

// The processes of our effective uid, other than this one and not zombies, that carry one of our
// mark's values, that carry no mark and run one of the programs, or that run below one of the
// roots or of another process found (up to 32 generations; not when it carries another owner's
// mark). A process whose parent died is below nothing, so a family is found while its parents
// run. Each is held from the moment it matched; in ascending order of pid. Blocking: /proc is
// read whole. The error, when /proc cannot be read, is the operating system's text.
Result<std::vector<HeldProcess>> find_own_processes(const OwnProcessQuery& query);

// Whether the process runs one of `programs`: its executable or, when that is node, its script
// (the first operand after node's own options that names a file, resolved against the process's
// working directory), compared as files.
bool process_runs_program(pid_t pid, const std::vector<std::filesystem::path>& programs);
// Whether that file lies inside one of `trees`, links resolved.
bool process_runs_from(pid_t pid, const std::vector<std::filesystem::path>& trees);

}  // namespace base
