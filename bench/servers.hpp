#pragma once
// The servers under test: the runner program, bare_relay (the yardstick) and nginx (the yardstick
// of `health`), each started on its own cores with its agents, and what they cost.
#include <sys/types.h>

#include <string>

#include "common.hpp"

namespace bench {

const char* kind_name(Kind k);

// nginx from PATH or /usr/sbin (Debian's nginx-light), or empty when not installed.
std::string nginx_path();

struct Target {
    Kind kind = Kind::Runner;
    pid_t pid = 0;
    int port = 0;
    fs::path dir;
    fs::path log;
};

// Starts the runner or the bare relay with `agent` as every project's agent (or nginx) on
// `cores` and waits for its port.
Target start_target(Kind kind, AgentKind agent, const Cores& cores);
void stop_target(Target& t);

// CPU time and context switches of a process's live threads so far.
struct Usage {
    double cpu_s = 0;
    long switches = 0;
};
Usage usage_of(pid_t pid);
// The same over the runner's stream loops (threads "event-1", "event-2", ...); a server without
// such threads (the bare relay: one thread) is all loop.
Usage usage_of_stream_loops(pid_t pid);

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM": the peak so far); 0 when unreadable.
double status_mib(pid_t pid, const char* field);

// The last warning or error line of a server's log (300 characters at most), or empty.
std::string tail_of(const fs::path& log);

}  // namespace bench
