/*
 * Runs each measured server as a child process on chosen cores and reads its CPU time and memory
 * from /proc. start_target makes a numbered directory under g_root, so g_root must be set first,
 * then builds the command line, spawns it and waits until the server gives its port or accepts a
 * connection. The Target it returns carries the pid that the usage and memory readers take while
 * the server lives, and stop_target ends and reaps that process. A server that fails to start ends
 * the whole program through die.
 */
#include "servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

extern char** environ;

namespace bench {

namespace {

// One nginx worker answering /health with a body like the runner's, no access log, no limit on
// the requests of a keep-alive connection.
std::vector<std::string> nginx_args(const fs::path& dir, int port) {
    const std::string d = dir.string();
    // With no daemon and no master process, the spawned pid is itself the process that serves, so
    // signals and /proc readings of that pid reach the right one.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log warn;\nevents { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 1000000000;\n"
        << "  keepalive_timeout 600s;\n  client_body_temp_path " << d << "/body;\n"
        << "  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location = /health {\n      default_type application/json;\n"
        << "      return 200 '{\"status\":\"healthy\",\"timestamp\":\"2026-01-01T00:00:00.000Z\","
           "\"service\":\"agent-runner\"}';\n    }\n  }\n}\n";
    return {nginx_path(), "-p", d, "-c", (dir / "nginx.conf").string(), "-e", d + "/error.log"};
}

// Raised before use, so the first directory is t1. It is a plain int, so start_target must not run
// on two threads at once.
int g_target_count = 0;

}  // namespace

const char* kind_name(Kind k) {
    return k == Kind::Runner ? "runner" : k == Kind::Bare ? "bare relay" : "nginx";
}

// The sbin directories come first because a user's PATH often lacks them. An empty result means no
// executable nginx was found.
std::string nginx_path() {
    std::string path = "/usr/sbin:/sbin:";
    if (const char* p = std::getenv("PATH"))
        path += p;
    for (const std::string& dir : split(path, ':')) {
        const fs::path cand = fs::path(dir) / "nginx";
        if (access(cand.c_str(), X_OK) == 0)
            return cand.string();
    }
    return {};
}

Target start_target(Kind kind, AgentKind agent, const Cores& cores) {
    Target t;
    t.kind = kind;
    t.dir = g_root / ("t" + std::to_string(++g_target_count));
    const fs::path bin = t.dir / "app" / "node_modules" / ".bin";
    fs::create_directories(bin);
    fs::create_directories(t.dir / "ws");
    const std::string node_agent = std::string(MIREL_SOURCE_DIR) + "/tests/peers/scripted-agent.mjs";
    std::vector<std::string> args;
    if (kind == Kind::Nginx) {
        t.port = free_port();
        args = nginx_args(t.dir, t.port);
    } else if (kind == Kind::Runner) {
        // The runner runs app-data/node_modules/.bin/claude-code-acp-ts as its agent.
        const fs::path acp = bin / "claude-code-acp-ts";
        if (agent == AgentKind::C) {
            fs::create_symlink(MIREL_ACP_PRODUCER_PATH, acp);
        } else {
            // The temporary stream closes at the end of the statement, so the script is complete
            // before anything runs it.
            std::ofstream(acp) << "#!/bin/sh\nexec node \"" << node_agent << "\" \"$@\"\n";
            fs::permissions(acp, fs::perms::owner_all);
        }
        args = {MIREL_RUNNER_PATH, "--port",         "0", "--workspace", (t.dir / "ws").string(),
                "--app-data-dir",  (t.dir / "app").string()};
    } else {
        args = {MIREL_BARE_RELAY_PATH, "--workspace", (t.dir / "ws").string(), "--"};
        if (agent == AgentKind::C)
            args.push_back(MIREL_ACP_PRODUCER_PATH);
        else
            args.insert(args.end(), {"node", node_agent});
    }
    t.log = t.dir / "stderr.log";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program; the dup2 copy on descriptor 1
    // lacks the flag and stays open as its stdout.
    if (pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, t.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child leader of a new group numbered by its own pid, which lets
    // stop_target kill it together with the agents in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The pointers lead into the strings of args, which must stay unchanged until the spawn
    // returns.
    argv.push_back(nullptr);
    // The child inherits this thread's cores.
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    // Moving this thread before the spawn puts the child on its cores from its first instruction;
    // the old set is restored right after, whether or not the spawn worked.
    sched_setaffinity(0, sizeof cores.set, &cores.set);
    const int rc = posix_spawnp(&t.pid, argv[0], &fa, &attr, argv.data(), environ);
    sched_setaffinity(0, sizeof mine, &mine);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // If this write end stayed open, a server that died early would give no end of file and would
    // be noticed only at the 60 s deadline.
    close(out[1]);
    if (rc != 0)
        die(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
    track_child(t.pid);
    std::string text;
    const std::int64_t deadline = mono_ns() + 60'000'000'000;
    if (kind == Kind::Nginx) {  // prints nothing: ready once it accepts
        close(out[0]);
        for (;;) {
            if (const int fd = try_connect(t.port); fd >= 0) {
                close(fd);
                return t;
            }
            int status = 0;
            // A child that has already exited is reaped here, so a bad start is reported at once.
            if (waitpid(t.pid, &status, WNOHANG) == t.pid || mono_ns() > deadline)
                die("nginx did not start; see " + t.log.string() + " and " +
                    (t.dir / "error.log").string());
            sleep_ms(20);
        }
    }
    while (text.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 && errno != EINTR)
            die("poll");
        char buf[256];
        // A timed-out or interrupted poll leaves revents at 0 and n at -1, which is neither end of
        // file nor data, so the loop goes on and the deadline is checked at least about once a
        // second.
        const ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? read(out[0], buf, sizeof buf) : -1;
        if (n == 0 || mono_ns() > deadline)
            die(std::string(kind_name(kind)) + " did not print LISTENING; see " + t.log.string());
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (std::sscanf(text.c_str(), "LISTENING %d", &t.port) != 1)
        die("unexpected output of " + std::string(kind_name(kind)) + ": " + text);
    return t;
}

void stop_target(Target& t) {
    if (t.pid <= 0)
        return;
    kill(t.pid, SIGTERM);
    int status = 0;
    // Waits up to 1000 x 10 ms, about 10 s, for a clean exit. If the loop reaped the child, the
    // next waitpid returns -1 rather than 0 and the SIGKILL is skipped.
    for (int i = 0; i < 1000 && waitpid(t.pid, &status, WNOHANG) == 0; ++i)
        sleep_ms(10);
    if (waitpid(t.pid, &status, WNOHANG) == 0) {
        kill(-t.pid, SIGKILL);
        waitpid(t.pid, &status, 0);
    }
    untrack_child(t.pid);
    // A second call now returns at once.
    t.pid = 0;
}

namespace {

// Sums the threads of `pid` that `wanted` picks by name.
template <class Pick>
Usage usage_of_threads(pid_t pid, Pick&& wanted) {
    // The totals count from each thread's start, so the cost of a run is the difference of two
    // readings. A process that is gone gives zeros.
    Usage u;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (!wanted(name))
            continue;
        std::ifstream schedstat(task.path() / "schedstat");  // ns on a CPU, first field
        double ns = 0;
        if (schedstat >> ns)
            u.cpu_s += ns / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                u.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    return u;
}

bool is_stream_loop(const std::string& name) {
    return name.starts_with("event-") && name != "event-0";
}

}  // namespace

Usage usage_of(pid_t pid) {
    return usage_of_threads(pid, [](const std::string&) { return true; });
}

// The predicate sets `any` as it goes; when no thread has a stream loop's name, the whole process
// is counted instead.
Usage usage_of_stream_loops(pid_t pid) {
    bool any = false;
    const Usage loops = usage_of_threads(pid, [&](const std::string& name) {
        any = any || is_stream_loop(name);
        return is_stream_loop(name);
    });
    return any ? loops : usage_of(pid);
}

double status_mib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon stops a field from matching a longer name. For VmRSS, a line with 20480 kB gives
    // 20.0; a missing field or process gives 0.
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key))
            return std::atof(line.c_str() + key.size()) / 1024.0;  // kB
    return 0;
}

// Gives the last WARN or ERROR line, cut to 300 bytes, or an empty string when there is none or
// the log can't be opened.
std::string tail_of(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (l.find("WARN") != std::string::npos || l.find("ERROR") != std::string::npos)
            lines.push_back(l);
    return lines.empty() ? "" : lines.back().substr(0, 300);
}

}  // namespace bench
