/*
 * Supplies the clock, child registry, core lists and loopback sockets that the benchmark runs on.
 * Failures here mostly end in die(), which prints the reason, sends SIGTERM to the registered
 * children and exits with status 2, so callers get no error to handle; try_connect() is the
 * exception and leaves the choice to its caller. The registry is shared between threads and
 * touched under its mutex.
 */
#include "common.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace bench {

fs::path g_root;

namespace {

std::vector<pid_t> g_children;
std::mutex g_children_mu;

}  // namespace

std::int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void track_child(pid_t pid) {
    std::lock_guard lock(g_children_mu);
    g_children.push_back(pid);
}

void untrack_child(pid_t pid) {
    std::lock_guard lock(g_children_mu);
    std::erase(g_children, pid);
}

void die(const std::string& why) {
    std::fprintf(stderr, "runner_bench: %s\n", why.c_str());
    if (!g_root.empty())
        std::fprintf(stderr, "runner_bench: the servers' stderr is kept in %s\n", g_root.c_str());
    {
        std::lock_guard lock(g_children_mu);
        for (const pid_t pid : g_children)
            kill(pid, SIGTERM);
    }
    std::exit(2);
}

// An empty piece has end == at and is skipped: "a,,b" gives "a" and "b", and an empty text gives
// nothing.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(sep, at), text.size());
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

Cores parse_cores(const std::string& text) {
    Cores c{{}, text};
    CPU_ZERO(&c.set);
    for (const std::string& part : split(text)) {
        int lo = 0, hi = 0;
        // The range form is tried first, because "%d" alone would also accept "2-3" and keep just
        // the 2.
        if (std::sscanf(part.c_str(), "%d-%d", &lo, &hi) == 2) {
        } else if (std::sscanf(part.c_str(), "%d", &lo) == 1) {
            hi = lo;
        } else {
            die("bad core list: " + text);
        }
        // A reversed range such as "3-2" adds no core; it is fatal only when the whole list ends
        // up empty.
        for (int i = std::max(lo, 0); i <= hi && i < CPU_SETSIZE; ++i)
            CPU_SET(i, &c.set);
    }
    if (CPU_COUNT(&c.set) == 0)
        die("empty core list: " + text);
    return c;
}

void pin_this_thread(const Cores& cores) { sched_setaffinity(0, sizeof cores.set, &cores.set); }

void keep_within(Cores& cores, const cpu_set_t& allowed) {
    cpu_set_t both;
    CPU_AND(&both, &cores.set, &allowed);
    if (CPU_COUNT(&both) > 0) {
        // A list that loses nothing keeps its text as written, "4-7" rather than "4,5,6,7".
        if (CPU_EQUAL(&both, &cores.set))
            return;
        cores.set = both;
    } else {
        cores.set = allowed;
    }
    std::string text;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &cores.set))
            text += (text.empty() ? "" : ",") + std::to_string(i);
    }
    cores.text = text;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

int try_connect(int port, int rcvbuf) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    // Set before connect(), since the window scale offered in the TCP handshake depends on the
    // buffer size.
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, which connect_to() still needs for its message.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int connect_to(int port, int rcvbuf) {
    const int fd = try_connect(port, rcvbuf);
    if (fd < 0)
        die("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Binding to port 0 makes the kernel choose a port; getsockname() reads back which one.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return here instead of a SIGPIPE that
        // would kill the process.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die(std::string("send: ") + std::strerror(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The default core lists call parse_cores() during static initialisation; g_root and g_children,
// which die() uses, are defined above and so are constructed first.
Options g_opt;

}  // namespace bench
