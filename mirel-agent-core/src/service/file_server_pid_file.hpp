#pragma once
// The file server's PID file: which daemon it names, and its clean-up.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/process/proc.hpp"

namespace mirel_agent_core {

// /tmp/mirel-file-server/server.pid, written by the file server daemon; "<sandbox>/server.pid"
// under a test sandbox, or the path a test set.
std::filesystem::path file_server_pid_file_path();
void set_file_server_pid_file_path(std::filesystem::path path);

// The process named by the PID file when it is safe to act on, held from the moment it passed
// the checks (base::HeldProcess): the file is a regular file owned by our effective uid, its
// "pid" member is an integer > 1 that is not ours, and that process is ours (our effective uid,
// and no mark but one of `marks`, the file server's mark) and runs the file server (its
// executable or first two arguments name mirel-file-server). `readable` tells whether the file
// could be read at all; `another_owners` that it names a running file server of another
// installation (the path is the same for all), whose file is left alone.
struct PidFileTarget {
    bool readable = false;
    bool another_owners = false;
    std::optional<base::HeldProcess> process;
};
PidFileTarget read_file_server_pid_file(const std::vector<std::string>& marks = {});

// Reads the PID file; an unreadable file, and another installation's, are left alone. A target
// passing the checks above gets SIGKILL through its hold, and the file is deleted once the
// process has ended (within kLeftoverEndWait; one that does not end keeps its file, so the next
// look still finds it); a file whose content names nothing of ours is deleted without a kill.
// Logs nothing itself. The file and /proc are read on `rt`'s blocking pool, as below.
boost::asio::awaitable<void> kill_file_server_by_pid_file(base::Runtime& rt,
                                                          const std::vector<std::string>& marks = {});
// Its second half, for a target read before.
boost::asio::awaitable<void> end_file_server(base::Runtime& rt, PidFileTarget target);
// True when the PID file names a live file server process passing the checks above. Never
// deletes the file.
boost::asio::awaitable<bool> is_file_server_pid_alive(base::Runtime& rt,
                                                      const std::vector<std::string>& marks = {});

}  // namespace mirel_agent_core
