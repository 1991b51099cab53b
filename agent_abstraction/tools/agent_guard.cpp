// mirel-agent-guard: runs one agent so that it cannot outlive the runner that started it.
//
//   mirel-agent-guard <runner-pid> <program> [args...]
//
// The runner starts the guard as the leader of a new process group; the guard starts the agent
// in that group with the guard's standard streams and waits for it. When the runner dies
// (SIGKILL included: the kernel's parent-death signal reaches the guard) the guard kills its whole
// group, agent and descendants. Otherwise it mirrors the agent: SIGTERM and SIGINT are passed on,
// and the agent's exit code or deadly signal becomes the guard's own.
//
// Only system calls here: no allocation, no threads, so nothing can fail half-way.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The parent-death signal; a SIGHUP from anyone else is checked against the parent and ignored.
constexpr int kParentDeath = SIGHUP;

[[noreturn]] void kill_group() {
    ::kill(0, SIGKILL);
    ::_exit(137);  // not reached: the guard is in the group
}

// Ends the guard the way the agent ended.
[[noreturn]] void mirror(int status) {
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mirel-agent-guard <runner-pid> <program> [args...]\n");
        return 125;
    }
    char* end = nullptr;
    const long runner = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || runner <= 1) {
        std::fprintf(stderr, "mirel-agent-guard: invalid runner pid '%s'\n", argv[1]);
        return 125;
    }

    sigset_t watched;
    sigset_t previous;
    ::sigemptyset(&watched);
    for (int sig : {SIGCHLD, kParentDeath, SIGTERM, SIGINT})
        ::sigaddset(&watched, sig);
    ::sigprocmask(SIG_BLOCK, &watched, &previous);
    ::prctl(PR_SET_PDEATHSIG, kParentDeath);
    // The runner may have died before the line above took effect.
    if (::getppid() != static_cast<pid_t>(runner))
        kill_group();

    const pid_t agent = ::fork();
    if (agent < 0) {
        std::fprintf(stderr, "mirel-agent-guard: fork failed: %s\n", std::strerror(errno));
        return 126;
    }
    if (agent == 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execv(argv[2], argv + 2);
        std::fprintf(stderr, "mirel-agent-guard: cannot run %s: %s\n", argv[2],
                     std::strerror(errno));
        ::_exit(127);
    }

    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&watched, &info);
        if (sig < 0)
            continue;  // EINTR
        if (sig == SIGCHLD) {
            int status = 0;
            if (::waitpid(agent, &status, WNOHANG) == agent)
                mirror(status);
        } else if (sig == kParentDeath) {
            if (::getppid() != static_cast<pid_t>(runner))
                kill_group();
        } else {
            ::kill(agent, sig);
        }
    }
}
