// Progress-path figures of the runner program (mirel-agent-runner), each next to the same figure
// of bare_relay (one thread, poll, one write per read: the yardstick) and their ratio.
//
//   build/bench/runner_bench                       the default run (~1-2 minutes)
//   build/bench/runner_bench --figures c,turn      some figures only
//   build/bench/runner_bench --slow-client         adds the slow-client run (a flood of 100,000)
//   build/bench/runner_bench --targets runner      the runner alone (no ratios)
//   build/bench/runner_bench --help                every option with its default
//
// Figures (names for --figures):
//   node     msgs/s on one stream, the node scripted agent flooding (flood:N)
//   c        msgs/s on one stream, bench/acp_producer flooding
//   turn     agent stdout -> SSE client latency, one message per turn (p50/p99)
//   steady   the same latency at a steady rate (default 1,000 msgs/s)
//   health   GET /health req/s, the server pinned to one core, keep-alive load of our own; nginx
//            (one worker, when installed) is measured too and is this figure's yardstick
//   receipt  POST /computer/chat receipt p50 with 100 open progress streams (bare relay: one)
//   slow     a flood read by a client that takes --slow-client bytes/s: must arrive whole (run
//            once, not --repeat times)
// Latency is measured from the CLOCK_MONOTONIC time the producer writes into each message's text
// ("#q<seq>t<ns>#") to the client's read of it; the seq numbers are checked on every stream: a
// gap, a duplicate or a reordering marks the run LOSSY, and so does a stream the server ends
// early. Each run starts its own runner (or bare relay), so a failed run spoils no other; each
// figure runs --repeat times (3) on each server, alternating, and the median run is printed.
// The exit status is 1 when any run was lossy or failed, 0 otherwise (goals missed or not).
// The producer alone: build/bench/acp_producer is an ACP agent on stdio (its commands are at the
// top of bench/acp_producer.c); a runner started by hand runs it when it is linked as
// <app-data-dir>/node_modules/.bin/claude-code-acp-ts, as this program does.
// Cores: this program's threads run on --client-cores, the servers and their agents on
// --target-cores, and for `health` the server on --one-core alone; the table says which.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<pid_t> g_children;  // servers still running; die() ends them
std::mutex g_children_mu;

fs::path g_root;  // this run's temp directory, kept when the run fails

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "runner_bench: %s\n", why.c_str());
    if (!g_root.empty())
        std::fprintf(stderr, "runner_bench: the servers' stderr is kept in %s\n", g_root.c_str());
    std::lock_guard lock(g_children_mu);
    for (const pid_t pid : g_children)
        kill(pid, SIGTERM);
    std::exit(2);
}

// ---- cores ----

struct Cores {
    cpu_set_t set;
    std::string text;
};

Cores parse_cores(const std::string& text) {
    Cores c{{}, text};
    CPU_ZERO(&c.set);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string part = text.substr(at, end - at);
        int lo = 0, hi = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &lo, &hi) == 2) {
        } else if (std::sscanf(part.c_str(), "%d", &lo) == 1) {
            hi = lo;
        } else {
            die("bad core list: " + text);
        }
        for (int i = lo; i <= hi && i < CPU_SETSIZE; ++i)
            CPU_SET(i, &c.set);
        at = end + 1;
    }
    if (CPU_COUNT(&c.set) == 0)
        die("empty core list: " + text);
    return c;
}

void pin_this_thread(const Cores& cores) { sched_setaffinity(0, sizeof cores.set, &cores.set); }

// Keeps a core list inside the cores this program may use (under taskset, or on a machine with
// fewer cores than the defaults name); a list with none of them left becomes all of them.
void keep_within(Cores& cores, const cpu_set_t& allowed) {
    cpu_set_t both;
    CPU_AND(&both, &cores.set, &allowed);
    if (CPU_COUNT(&both) > 0) {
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

// ---- servers under test ----

enum class Kind { Runner, Bare, Nginx };  // nginx: only the yardstick of `health`
enum class AgentKind { Node, C };

const char* kind_name(Kind k) {
    return k == Kind::Runner ? "runner" : k == Kind::Bare ? "bare relay" : "nginx";
}

// nginx from PATH or /usr/sbin (Debian's nginx-light), or empty when not installed.
std::string nginx_path() {
    std::string path = "/usr/sbin:/sbin:";
    if (const char* p = std::getenv("PATH"))
        path += p;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find(':', at), path.size());
        const fs::path cand = fs::path(path.substr(at, end - at)) / "nginx";
        if (end > at && access(cand.c_str(), X_OK) == 0)
            return cand.string();
        at = end + 1;
    }
    return {};
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A connected socket to 127.0.0.1:port, or -1 (errno set).
int try_connect(int port, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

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

// One nginx worker answering /health with a body like the runner's, no access log, no limit on
// the requests of a keep-alive connection.
std::vector<std::string> nginx_args(const fs::path& dir, int port) {
    const std::string d = dir.string();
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

struct Target {
    Kind kind = Kind::Runner;
    pid_t pid = 0;
    int port = 0;
    fs::path dir;
    fs::path log;
};

int g_target_count = 0;

// Starts the runner or the bare relay with `agent` on `cores` and waits for its port.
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
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child inherits this thread's cores.
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    sched_setaffinity(0, sizeof cores.set, &cores.set);
    const int rc = posix_spawnp(&t.pid, argv[0], &fa, &attr, argv.data(), environ);
    sched_setaffinity(0, sizeof mine, &mine);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (rc != 0)
        die(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
    {
        std::lock_guard lock(g_children_mu);
        g_children.push_back(t.pid);
    }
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
    for (int i = 0; i < 1000 && waitpid(t.pid, &status, WNOHANG) == 0; ++i)
        sleep_ms(10);
    if (waitpid(t.pid, &status, WNOHANG) == 0) {
        kill(-t.pid, SIGKILL);
        waitpid(t.pid, &status, 0);
    }
    std::lock_guard lock(g_children_mu);
    std::erase(g_children, t.pid);
    t.pid = 0;
}

// ---- HTTP/1.1, just enough ----

int connect_to(int port, int rcvbuf = 0) {
    const int fd = try_connect(port, rcvbuf);
    if (fd < 0)
        die("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die(std::string("send: ") + std::strerror(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t header_value(std::string_view head, std::string_view name_colon, std::string* out) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, next - at - 2);
        if (line.size() >= name_colon.size() &&
            strncasecmp(line.data(), name_colon.data(), name_colon.size()) == 0) {
            std::string_view v = line.substr(name_colon.size());
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            *out = std::string(v);
            return 1;
        }
        at = next;
    }
    return 0;
}

// Undoes chunked transfer coding as bytes arrive; hands on the payload pieces.
class ChunkDecoder {
public:
    // false once the last chunk has been seen or the framing is broken.
    bool feed(const char* p, std::size_t n, const std::function<void(const char*, std::size_t)>& out) {
        while (n > 0 && !done_) {
            if (left_ > 0) {
                const std::size_t take = std::min<std::size_t>(left_, n);
                out(p, take);
                p += take;
                n -= take;
                left_ -= take;
                if (left_ == 0)
                    skip_crlf_ = 2;
                continue;
            }
            if (skip_crlf_ > 0) {
                --skip_crlf_;
                ++p;
                --n;
                continue;
            }
            const char c = *p++;
            --n;
            if (c == '\n') {
                std::size_t size = 0;
                if (std::sscanf(line_.c_str(), "%zx", &size) != 1)
                    return !(done_ = true);
                line_.clear();
                if (size == 0)
                    done_ = true;
                left_ = size;
            } else if (line_.size() < 64) {
                line_ += c;
            }
        }
        return !done_;
    }

private:
    std::string line_;
    std::size_t left_ = 0;
    int skip_crlf_ = 0;
    bool done_ = false;
};

// A keep-alive connection for plain requests.
class HttpClient {
public:
    explicit HttpClient(int port) : port_(port) {}
    ~HttpClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Status and body; dies on a broken connection.
    std::pair<int, std::string> request(std::string_view method, std::string_view path,
                                        std::string_view body = {}) {
        if (fd_ < 0) {
            fd_ = connect_to(port_);
            timeval tv{30, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        std::string req = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!body.empty())
            req += "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
        req += "\r\n";
        req += body;
        send_all(fd_, req);
        std::size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
            more();
        const std::string head = buf_.substr(0, head_end);
        buf_.erase(0, head_end + 4);
        int status = 0;
        std::sscanf(head.c_str(), "HTTP/1.1 %d", &status);
        std::string value, out;
        if (header_value(head, "content-length:", &value)) {
            const std::size_t length = std::stoul(value);
            while (buf_.size() < length)
                more();
            out = buf_.substr(0, length);
            buf_.erase(0, length);
        } else if (header_value(head, "transfer-encoding:", &value)) {
            ChunkDecoder dec;
            for (;;) {
                std::string data;
                data.swap(buf_);
                if (!dec.feed(data.data(), data.size(),
                              [&](const char* p, std::size_t n) { out.append(p, n); }))
                    break;
                more();
            }
        }
        return {status, out};
    }

private:
    void more() {
        char b[65536];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0)
            die("HTTP connection to port " + std::to_string(port_) + " broke");
        buf_.append(b, static_cast<std::size_t>(n));
    }
    int port_;
    int fd_ = -1;
    std::string buf_;
};

// ---- the progress stream client ----

struct Turn {
    std::uint64_t received = 0;    // chunks with a seq
    std::uint64_t lost = 0;        // seqs skipped
    std::uint64_t disordered = 0;  // duplicates and seqs out of order
    std::int64_t first_ns = 0, last_ns = 0;
    std::vector<std::int64_t> latency_ns;

    bool whole(std::uint64_t expected) const {
        return received == expected && lost == 0 && disordered == 0;
    }
    double rate() const {
        return last_ns > first_ns ? static_cast<double>(received - 1) * 1e9 /
                                        static_cast<double>(last_ns - first_ns)
                                  : 0;
    }
    std::string damage(std::uint64_t expected) const {
        std::string s = std::to_string(received) + "/" + std::to_string(expected) + " arrived";
        if (lost > 0)
            s += ", " + std::to_string(lost) + " skipped";
        if (disordered > 0)
            s += ", " + std::to_string(disordered) + " duplicate or out of order";
        return s;
    }
};

// One SSE client on its own thread. Every agent_message_chunk with a seq ("#q<seq>t<ns>#" from
// acp_producer, "flood <seq>" from the scripted agent) is checked against the one before; a
// prompt end closes the turn. The first turn seen may begin anywhere: the stream only carries
// what was pushed after it attached.
class Stream {
public:
    Stream(int port, const std::string& session, const Cores& cores, bool keep_latency,
           std::int64_t slow_bytes_per_s = 0)
        : keep_latency_(keep_latency), slow_bps_(slow_bytes_per_s) {
        fd_ = connect_to(port, slow_bps_ > 0 ? 16384 : 0);
        send_all(fd_, "GET /computer/progress/" + session +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
        thread_ = std::thread([this, cores] {
            pin_this_thread(cores);
            loop();
        });
    }
    ~Stream() { close_now(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void close_now() {
        if (thread_.joinable()) {
            shutdown(fd_, SHUT_RDWR);
            thread_.join();
            close(fd_);
        }
    }

    // Waits until `count` turns have ended; false on time-out or when the stream ended first.
    bool wait_turns(std::size_t count, double seconds) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                     [&] { return turns_.size() >= count || ended_; });
        return turns_.size() >= count;
    }
    std::size_t turns_done() {
        std::lock_guard lock(mu_);
        return turns_.size();
    }
    Turn turn(std::size_t index) {
        std::lock_guard lock(mu_);
        return index < turns_.size() ? turns_[index] : current_;
    }
    bool ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }
    bool idle_answer() {
        std::lock_guard lock(mu_);
        return idle_answer_;
    }

private:
    void loop() {
        std::vector<char> buf(slow_bps_ > 0 ? 16384 : 1 << 18);
        std::string head;
        bool in_body = false, chunked = false;
        ChunkDecoder dec;
        const std::int64_t start = mono_ns();
        std::int64_t total = 0;
        for (;;) {
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            const std::int64_t now = mono_ns();
            std::lock_guard lock(mu_);
            const char* p = buf.data();
            std::size_t len = static_cast<std::size_t>(n);
            if (!in_body) {
                head.append(p, len);
                const auto end = head.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                int status = 0;
                std::sscanf(head.c_str(), "HTTP/1.1 %d", &status);
                std::string te;
                chunked = header_value(head.substr(0, end), "transfer-encoding:", &te) != 0;
                if (status != 200) {
                    end_reason_ = "status " + std::to_string(status);
                    break;
                }
                in_body = true;
                const std::string rest = head.substr(end + 4);
                if (!body(rest.data(), rest.size(), chunked, dec, now))
                    break;
                cv_.notify_all();
                continue;
            }
            if (!body(p, len, chunked, dec, now))
                break;
            cv_.notify_all();
            if (slow_bps_ > 0) {
                total += n;
                const std::int64_t due = start + total * 1'000'000'000 / slow_bps_;
                if (due > now) {
                    mu_.unlock();
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
                    mu_.lock();
                }
            }
        }
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    bool body(const char* p, std::size_t n, bool chunked, ChunkDecoder& dec, std::int64_t now) {
        if (!chunked) {
            lines(p, n, now);
            return true;
        }
        return dec.feed(p, n, [&](const char* q, std::size_t m) { lines(q, m, now); });
    }

    void lines(const char* p, std::size_t n, std::int64_t now) {
        while (n > 0) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
            if (!nl) {
                partial_.append(p, n);
                return;
            }
            const std::size_t take = static_cast<std::size_t>(nl - p);
            if (partial_.empty()) {
                line(std::string_view(p, take), now);
            } else {
                partial_.append(p, take);
                line(partial_, now);
                partial_.clear();
            }
            p = nl + 1;
            n -= take + 1;
        }
    }

    // One SSE line: "field: value" (the blank after the colon is optional), a blank line ends
    // the event.
    void line(std::string_view l, std::int64_t now) {
        if (l.ends_with('\r'))
            l.remove_suffix(1);
        if (l.empty()) {
            event_.clear();
            return;
        }
        const std::size_t colon = l.find(':');
        const std::string_view field = l.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
        if (field == "event") {
            event_ = value;
            return;
        }
        if (field != "data")
            return;
        const std::string_view data = value;
        if (event_ == "agent_message_chunk") {
            chunk(data, now);
        } else if (event_ == "end_turn" ||
                   data.find("\"messageType\":\"sessionPromptEnd\"") != std::string_view::npos) {
            if (data.find("Agent 当前无在执行任务") != std::string_view::npos)
                idle_answer_ = true;
            turns_.push_back(std::move(current_));
            current_ = Turn{};
            expected_ = 1;
        }
    }

    void chunk(std::string_view data, std::int64_t now) {
        std::uint64_t seq = 0;
        std::int64_t sent = 0;
        if (auto at = data.find("#q"); at != std::string_view::npos) {
            const char* s = data.data() + at + 2;
            char* end = nullptr;
            seq = std::strtoull(s, &end, 10);
            if (*end == 't')
                sent = std::strtoll(end + 1, nullptr, 10);
        } else if (auto f = data.find("flood "); f != std::string_view::npos) {
            seq = std::strtoull(data.data() + f + 6, nullptr, 10);
        }
        if (seq == 0)
            return;
        Turn& t = current_;
        if (t.received++ == 0)
            t.first_ns = now;
        t.last_ns = now;
        if (keep_latency_ && sent > 0)
            t.latency_ns.push_back(now - sent);
        if (expected_ == 0 || seq == expected_) {
            expected_ = seq + 1;
        } else if (seq > expected_) {
            t.lost += seq - expected_;
            expected_ = seq + 1;
        } else {
            ++t.disordered;
        }
    }

    int fd_ = -1;
    bool keep_latency_;
    std::int64_t slow_bps_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Turn> turns_;
    Turn current_;
    std::uint64_t expected_ = 0;  // 0: the first seq seen starts the count
    std::string partial_, event_, end_reason_;
    bool ended_ = false, idle_answer_ = false;
};

// ---- sessions ----

struct Options {
    std::vector<std::string> figures = {"node", "c", "turn", "steady", "health", "receipt"};
    std::vector<Kind> targets = {Kind::Runner, Kind::Bare, Kind::Nginx};
    std::uint64_t node_flood = 20'000, flood = 200'000, slow_flood = 100'000;
    double flood_seconds = 10;
    int repeat = 3, turns = 200, rate = 1000, rate_count = 3000, connections = 16, streams = 100, chats = 200;
    double health_seconds = 3;
    std::int64_t slow_bps = 2'000'000;
    Cores client = parse_cores("2-3"), target = parse_cores("4-7"), one = parse_cores("7");
};

Options g_opt;

// One project's session with its progress stream attached.
struct Session {
    Target* target = nullptr;
    std::string project, sid;
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<Stream> stream;

    // POST /computer/chat; the receipt's round trip in ms (an agent still finishing its last
    // turn answers "9010" for a moment: asked again).
    double chat(const std::string& prompt) {
        // The session id keeps the project on its agent: without it a chat starts a new session.
        nlohmann::json request{{"user_id", "bench"}, {"project_id", project}, {"prompt", prompt}};
        if (!sid.empty())
            request["session_id"] = sid;
        const std::string body = request.dump();
        const std::int64_t give_up = mono_ns() + 30'000'000'000;
        for (;;) {
            const std::int64_t t0 = mono_ns();
            const auto [status, text] = http->request("POST", "/computer/chat", body);
            const double ms = static_cast<double>(mono_ns() - t0) / 1e6;
            const auto answer = nlohmann::json::parse(text, nullptr, false);
            const std::string code =
                answer.is_object() && answer.contains("code") && answer["code"].is_string()
                    ? answer["code"].get<std::string>()
                    : "";
            if (code == "0000") {
                sid = answer["data"]["session_id"].get<std::string>();
                return ms;
            }
            if (code != "9010" || mono_ns() > give_up)
                die("chat answered " + std::to_string(status) + ": " + text);
            sleep_ms(2);
        }
    }

    // Runs one turn and waits for its end; false when it did not end within `seconds`.
    bool turn(const std::string& prompt, double seconds, double* receipt_ms = nullptr) {
        const std::size_t before = stream->turns_done();
        const double ms = chat(prompt);
        if (receipt_ms)
            *receipt_ms = ms;
        return stream->wait_turns(before + 1, seconds);
    }
};

// The warm-up turn keeps the agent busy while the stream attaches (an idle session's stream is
// answered with one prompt end and closed).
const char* kWarmUp = "slow:10:20";

void attach(Session& s, bool keep_latency, std::int64_t slow_bps) {
    s.stream = std::make_unique<Stream>(s.target->port, s.sid, g_opt.client, keep_latency, slow_bps);
}

// Starts the warm-up turn and attaches the stream; finish_session() waits for it.
std::unique_ptr<Session> begin_session(Target& t, const std::string& project, bool keep_latency,
                                       std::int64_t slow_bps = 0) {
    auto s = std::make_unique<Session>();
    s->target = &t;
    s->project = project;
    s->http = std::make_unique<HttpClient>(t.port);
    s->chat(kWarmUp);
    attach(*s, keep_latency, slow_bps);
    return s;
}

// Waits for the warm-up turn on the stream; a stream that came too late (the turn was over and
// the server answered "idle") is attached again with a new warm-up.
void finish_session(Session& s, bool keep_latency, std::int64_t slow_bps = 0) {
    for (int attempt = 0;; ++attempt) {
        if (s.stream->wait_turns(1, 60) && !s.stream->idle_answer() && !s.stream->ended())
            return;
        if (attempt == 4)
            die(std::string("could not attach a progress stream to the ") +
                kind_name(s.target->kind));
        s.stream.reset();
        sleep_ms(300);  // the warm-up turn may still be running
        s.chat(kWarmUp);
        attach(s, keep_latency, slow_bps);
    }
}

std::unique_ptr<Session> open_session(Target& t, const std::string& project, bool keep_latency,
                                      std::int64_t slow_bps = 0) {
    auto s = begin_session(t, project, keep_latency, slow_bps);
    finish_session(*s, keep_latency, slow_bps);
    return s;
}

// ---- figures ----

struct Result {
    bool ran = false;
    bool failed = false;  // lossy, cut short, or no figure
    double value = 0;
    std::string note;
};

struct Row {
    std::string name, unit, goal;
    std::function<bool(const Result& runner, const Result& bare)> goal_met;
    Result runner, bare;
    Result nginx;  // `health` only, when nginx is installed
};

std::string tail_of(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (l.find("WARN") != std::string::npos || l.find("ERROR") != std::string::npos)
            lines.push_back(l);
    return lines.empty() ? "" : lines.back().substr(0, 300);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The figure is the `p` percentile of `v` (ms); the note gives the `other` one too.
Result summarise(Result r, const std::vector<double>& v, double p, double other) {
    r.value = percentile(v, p);
    char b[96];
    std::snprintf(b, sizeof b, "p%.0f %.3f ms, ", other * 100, percentile(v, other));
    r.note = b + r.note;
    return r;
}

std::vector<double> to_ms(const std::vector<std::int64_t>& ns) {
    std::vector<double> out;
    out.reserve(ns.size());
    for (const auto v : ns)
        out.push_back(static_cast<double>(v) / 1e6);
    return out;
}

// CPU time and context switches of a process's live threads so far.
struct Usage {
    double cpu_s = 0;
    long switches = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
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

// msgs/s of one flood of `count`; a flood still running after `seconds` is cut and rated on what
// arrived; a stream that ended, or lost or reordered anything, fails the run.
Result flood_run(Kind kind, AgentKind agent, std::uint64_t count, double seconds,
                 std::int64_t slow_bps = 0) {
    Result r{true, false, 0, ""};
    Target t = start_target(kind, agent, g_opt.target);
    auto s = open_session(t, "p", false, slow_bps);
    const Usage before = usage_of(t.pid);
    const bool done = s->turn("flood:" + std::to_string(count), seconds);
    const Usage after = usage_of(t.pid);
    const Turn got = s->stream->turn(1);
    r.value = got.rate();
    if (!done && s->stream->ended()) {
        r.failed = true;
        r.note = "LOSSY: stream ended by the server, " + got.damage(count);
        if (const auto w = tail_of(t.log); !w.empty())
            r.note += "\n      last warning: " + w;
    } else if (!done) {
        r.failed = true;
        r.note = "cut at " + std::to_string(static_cast<int>(seconds)) + " s: " + got.damage(count);
    } else if (!got.whole(count)) {
        r.failed = true;
        r.note = "LOSSY: " + got.damage(count);
    } else {
        r.note = "whole (" + std::to_string(count) + ")";
    }
    if (!s->stream->ended() && got.received > 0) {
        char b[128];
        const double n = static_cast<double>(got.received);
        std::snprintf(b, sizeof b, "; server: %.1f us CPU and %.2f context switches per message",
                      (after.cpu_s - before.cpu_s) * 1e6 / n,
                      static_cast<double>(after.switches - before.switches) / n);
        r.note += b;
    }
    s.reset();
    stop_target(t);
    return r;
}

// Latencies of `turns` single-message turns, or of one steady-rate turn.
Result latency_run(Kind kind, bool steady, std::vector<double>* all) {
    Result r{true, false, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    auto s = open_session(t, "p", true);
    std::uint64_t expected = 0, received = 0;
    bool whole = true;
    if (steady) {
        const std::uint64_t n = static_cast<std::uint64_t>(g_opt.rate_count);
        const double seconds = static_cast<double>(n) / g_opt.rate + 60;
        if (!s->turn("rate:" + std::to_string(g_opt.rate) + ":" + std::to_string(n), seconds))
            whole = false;
        const Turn got = s->stream->turn(1);
        expected = n;
        received = got.received;
        whole = whole && got.whole(n);
        const auto ms = to_ms(got.latency_ns);
        all->insert(all->end(), ms.begin(), ms.end());
        r.note = "rate " + std::to_string(static_cast<int>(got.rate())) + " msgs/s";
    } else {
        for (int i = 0; i < g_opt.turns && whole; ++i) {
            whole = s->turn("one", 30);
            const Turn got = s->stream->turn(static_cast<std::size_t>(i) + 1);
            whole = whole && got.whole(1);
            ++expected;
            received += got.received;
            const auto ms = to_ms(got.latency_ns);
            all->insert(all->end(), ms.begin(), ms.end());
        }
        r.note = std::to_string(received) + " turns";
    }
    if (!whole) {
        r.failed = true;
        r.note = "LOSSY: " + std::to_string(received) + "/" + std::to_string(expected) +
                 " arrived" + (s->stream->ended() ? ", stream ended by the server" : "");
    }
    s.reset();
    stop_target(t);
    return r;
}

// GET /health answers per second: `connections` keep-alive connections, one request in flight
// on each, from two threads on the client cores; the server alone on one core.
Result health_run(Kind kind) {
    Result r{true, false, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.one);
    std::atomic<int> phase{0};  // 0 warm-up, 1 counting, 2 stop
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> broken{false};
    const int threads = 2;
    std::vector<std::thread> pool;
    for (int th = 0; th < threads; ++th) {
        pool.emplace_back([&, th] {
            pin_this_thread(g_opt.client);
            const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            std::vector<pollfd> fds;
            std::vector<std::string> in;
            for (int i = th; i < g_opt.connections; i += threads) {
                const int fd = connect_to(t.port);
                fcntl(fd, F_SETFL, O_NONBLOCK);
                fds.push_back({fd, POLLIN, 0});
                in.emplace_back();
                send_all(fd, req);
            }
            std::uint64_t count = 0;
            char buf[65536];
            while (phase.load() < 2) {
                if (poll(fds.data(), fds.size(), 100) <= 0)
                    continue;
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n <= 0) {
                        if (n < 0 && errno == EAGAIN)
                            continue;
                        broken = true;
                        phase = 2;
                        break;
                    }
                    in[i].append(buf, static_cast<std::size_t>(n));
                    for (;;) {
                        const auto end = in[i].find("\r\n\r\n");
                        if (end == std::string::npos)
                            break;
                        std::string cl;
                        const std::size_t body =
                            header_value(std::string_view(in[i]).substr(0, end), "content-length:", &cl)
                                ? std::stoul(cl)
                                : 0;
                        if (in[i].size() < end + 4 + body)
                            break;
                        in[i].erase(0, end + 4 + body);
                        if (phase.load() == 1)
                            ++count;
                        send_all(fds[i].fd, req);
                    }
                }
            }
            answered += count;
            for (auto& p : fds)
                close(p.fd);
        });
    }
    sleep_ms(500);
    const Usage before = usage_of(t.pid);
    phase = 1;
    const std::int64_t t0 = mono_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_opt.health_seconds));
    const double seconds = static_cast<double>(mono_ns() - t0) / 1e9;
    const Usage after = usage_of(t.pid);
    phase = 2;
    for (auto& th : pool)
        th.join();
    r.value = static_cast<double>(answered.load()) / seconds;
    char cpu[96] = "";
    if (answered.load() > 0)
        std::snprintf(cpu, sizeof cpu, "; server: %.1f us CPU per request",
                      (after.cpu_s - before.cpu_s) * 1e6 / static_cast<double>(answered.load()));
    r.note = std::to_string(g_opt.connections) + " connections" + cpu;
    if (broken) {
        r.failed = true;
        r.note += ", a connection was closed by the server";
    }
    stop_target(t);
    return r;
}

// Receipt of chats on a reused session while `streams` progress streams are open (each its own
// project and agent); the bare relay has one agent and so one stream.
Result receipt_run(Kind kind, std::vector<double>* all) {
    Result r{true, false, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    const int streams = kind == Kind::Runner ? g_opt.streams : 1;
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < streams; ++i)
        sessions.push_back(begin_session(t, "p" + std::to_string(i), false));
    for (auto& s : sessions)
        finish_session(*s, false);
    Session& s = *sessions.front();
    for (int i = 0; i < g_opt.chats; ++i) {
        double ms = 0;
        if (!s.turn("one", 30, &ms) || !s.stream->turn(s.stream->turns_done() - 1).whole(1)) {
            r.failed = true;
            r.note = std::string("a turn did not end whole") + (s.stream->ended() ? " (stream ended by the server)" : "") + "; last warning: " + tail_of(t.log);
            break;
        }
        all->push_back(ms);
    }
    std::size_t open = 0;
    for (auto& x : sessions)
        open += x->stream->ended() ? 0 : 1;
    if (r.note.empty())
        r.note = std::to_string(open) + " streams open, " + std::to_string(all->size()) + " chats";
    if (open != sessions.size())
        r.failed = true;
    sessions.clear();
    stop_target(t);
    return r;
}

std::string fmt_value(double v, const std::string& unit) {
    char b[64];
    if (unit == "ms")
        std::snprintf(b, sizeof b, "%.3f ms", v);
    else if (v >= 100)
        std::snprintf(b, sizeof b, "%.0f %s", v, unit.c_str());
    else
        std::snprintf(b, sizeof b, "%.1f %s", v, unit.c_str());
    return b;
}

bool wanted(const std::string& figure) {
    return std::find(g_opt.figures.begin(), g_opt.figures.end(), figure) != g_opt.figures.end();
}

bool target_wanted(Kind k) {
    return std::find(g_opt.targets.begin(), g_opt.targets.end(), k) != g_opt.targets.end();
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

void usage() {
    std::printf(
        "runner_bench [options]\n"
        "  --figures LIST       node,c,turn,steady,health,receipt,slow (default all but slow)\n"
        "  --targets LIST       runner,bare,nginx (default all; nginx is measured on `health`)\n"
        "  --node-flood N       messages of the scripted agent's flood (20000)\n"
        "  --flood N            messages of acp_producer's flood (200000)\n"
        "  --flood-seconds S    a flood still running after S s is cut and rated (10)\n"
        "  --turns N            single-message turns for `turn` (200)\n"
        "  --rate R             msgs/s for `steady` (1000)\n"
        "  --rate-count N       messages for `steady` (3000)\n"
        "  --health-seconds S   load time for `health` (3)\n"
        "  --connections N      keep-alive connections for `health` (16)\n"
        "  --streams N          open progress streams for `receipt` on the runner (100)\n"
        "  --chats N            chats timed for `receipt` (200)\n"
        "  --slow-client [BPS]  add `slow`: the client reads BPS bytes/s (2000000)\n"
        "  --slow-flood N       messages for `slow` (100000)\n"
        "  --client-cores L     cores of this program's threads (2-3)\n"
        "  --target-cores L     cores of the servers and their agents (4-7)\n"
        "  --one-core C         the server's core for `health` (7)\n"
        "  --repeat N           run each figure N times and print the median run (3)\n");
}

void parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool has_value = i + 1 < argc && argv[i + 1][0] != '-';
        auto value = [&]() -> std::string {
            if (!has_value)
                die("option " + flag + " needs a value");
            return argv[++i];
        };
        auto number = [&] { return std::stod(value()); };
        auto set = [&](auto& field) { field = static_cast<std::decay_t<decltype(field)>>(number()); };
        const std::pair<std::string_view, std::function<void()>> numbers[] = {
            {"--node-flood", [&] { set(g_opt.node_flood); }},
            {"--flood", [&] { set(g_opt.flood); }},
            {"--flood-seconds", [&] { set(g_opt.flood_seconds); }},
            {"--turns", [&] { set(g_opt.turns); }},
            {"--rate", [&] { set(g_opt.rate); }},
            {"--rate-count", [&] { set(g_opt.rate_count); }},
            {"--health-seconds", [&] { set(g_opt.health_seconds); }},
            {"--connections", [&] { set(g_opt.connections); }},
            {"--streams", [&] { set(g_opt.streams); }},
            {"--chats", [&] { set(g_opt.chats); }},
            {"--slow-flood", [&] { set(g_opt.slow_flood); }},
            {"--repeat", [&] { set(g_opt.repeat); }},
        };
        if (const auto* n = std::find_if(std::begin(numbers), std::end(numbers),
                                         [&](const auto& e) { return e.first == flag; });
            n != std::end(numbers)) {
            n->second();
            continue;
        }
        if (flag == "--help" || flag == "-h") {
            usage();
            std::exit(0);
        } else if (flag == "--figures") {
            g_opt.figures = split(value());
            static constexpr std::string_view known[] = {"node",   "c",       "turn", "steady",
                                                         "health", "receipt", "slow"};
            for (const auto& f : g_opt.figures)
                if (std::find(std::begin(known), std::end(known), f) == std::end(known))
                    die("unknown figure " + f);
        } else if (flag == "--targets") {
            g_opt.targets.clear();
            for (const auto& t : split(value())) {
                if (t == "runner")
                    g_opt.targets.push_back(Kind::Runner);
                else if (t == "bare")
                    g_opt.targets.push_back(Kind::Bare);
                else if (t == "nginx")
                    g_opt.targets.push_back(Kind::Nginx);
                else
                    die("unknown target " + t);
            }
        } else if (flag == "--slow-client") {
            if (has_value)
                g_opt.slow_bps = static_cast<std::int64_t>(number());
            if (!wanted("slow"))
                g_opt.figures.push_back("slow");
        } else if (flag == "--client-cores") {
            g_opt.client = parse_cores(value());
        } else if (flag == "--target-cores") {
            g_opt.target = parse_cores(value());
        } else if (flag == "--one-core") {
            g_opt.one = parse_cores(value());
        } else {
            usage();
            die("unknown option " + flag);
        }
    }
    if (g_opt.rate <= 0 || g_opt.rate_count <= 0 || g_opt.turns <= 0 || g_opt.chats <= 0 ||
        g_opt.streams <= 0 || g_opt.connections <= 0 || g_opt.flood == 0 ||
        g_opt.node_flood == 0 || g_opt.slow_flood == 0 || g_opt.slow_bps <= 0 ||
        g_opt.repeat <= 0)
        die("sizes must be positive");
}

}  // namespace

int main(int argc, char** argv) {
    parse_args(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (Cores* c : {&g_opt.client, &g_opt.target, &g_opt.one})
            keep_within(*c, allowed);
    }
    pin_this_thread(g_opt.client);
    g_root = fs::temp_directory_path() / ("runner-bench-" + std::to_string(getpid()));
    fs::create_directories(g_root);
    setenv("MIREL_LOG", "warn", 1);  // logging itself is not measured
    setenv("SCRIPTED_AGENT_TICK_MS", "20", 1);
    setenv("NO_COLOR", "1", 1);
    unsetenv("IS_SANDBOX");

    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("runner_bench: client on cores %s, servers and agents on cores %s (health: server "
                "on core %s); %u CPUs, load average %s\n",
                g_opt.client.text.c_str(), g_opt.target.text.c_str(), g_opt.one.text.c_str(),
                std::thread::hardware_concurrency(), load.substr(0, load.find(' ', 15)).c_str());
    std::fflush(stdout);

    std::vector<Row> rows;
    auto ratio_at_least = [](double goal) {
        return [goal](const Result& r, const Result& b) {
            return r.ran && b.ran && !r.failed && b.value > 0 && r.value / b.value >= goal;
        };
    };
    auto runner_below = [](double goal) {
        return [goal](const Result& r, const Result&) { return r.ran && !r.failed && r.value < goal; };
    };
    auto runner_above = [](double goal) {
        return [goal](const Result& r, const Result&) { return r.ran && !r.failed && r.value >= goal; };
    };
    // Runs a figure on each server --repeat times, alternating, and keeps the median run; one
    // lossy or failed run marks the figure.
    auto each = [&](Row row, const std::function<Result(Kind)>& run, int repeat = g_opt.repeat,
                    bool with_nginx = false) {
        std::vector<Result> got[3];
        for (int rep = 0; rep < repeat; ++rep) {
            for (const Kind k : {Kind::Runner, Kind::Bare, Kind::Nginx}) {
                if (!target_wanted(k) || (k == Kind::Nginx && !with_nginx))
                    continue;
                std::printf("  %s: %s%s ...\n", row.name.c_str(), kind_name(k),
                            repeat > 1 ? (" #" + std::to_string(rep + 1)).c_str() : "");
                std::fflush(stdout);
                got[static_cast<int>(k)].push_back(run(k));
            }
        }
        for (int i = 0; i < 3; ++i) {
            auto& v = got[i];
            if (v.empty())
                continue;
            std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.value < b.value; });
            Result median = v[v.size() / 2];
            for (const Result& r : v) {
                if (r.failed && !median.failed) {
                    median.failed = true;
                    median.note += "; another run: " + r.note;
                }
            }
            if (v.size() > 1) {
                char b[96];
                std::snprintf(b, sizeof b, "median of %zu (%s .. %s): ", v.size(),
                              fmt_value(v.front().value, row.unit).c_str(),
                              fmt_value(v.back().value, row.unit).c_str());
                median.note = b + median.note;
            }
            (i == 0 ? row.runner : i == 1 ? row.bare : row.nginx) = median;
        }
        rows.push_back(std::move(row));
    };
    const auto t_start = mono_ns();

    const bool node_ready =
        fs::exists(fs::path(MIREL_SOURCE_DIR) / "tests/peers/node_modules/@agentclientprotocol/sdk");
    if (wanted("node") && !node_ready)
        std::printf("  node figure skipped: tests/peers has no node_modules (scripts/setup.sh)\n");
    if (wanted("node") && node_ready)
        each({"one stream, node scripted agent flooding (" + std::to_string(g_opt.node_flood) + ")",
              "msgs/s", ">= 50% of bare", ratio_at_least(0.5), {}, {}, {}},
             [](Kind k) { return flood_run(k, AgentKind::Node, g_opt.node_flood, g_opt.flood_seconds * 3); });
    if (wanted("c"))
        each({"one stream, acp_producer flooding (" + std::to_string(g_opt.flood) + ")", "msgs/s",
              ">= 50,000 msgs/s", runner_above(50'000), {}, {}, {}},
             [](Kind k) { return flood_run(k, AgentKind::C, g_opt.flood, g_opt.flood_seconds); });
    if (wanted("turn"))
        each({"stdout -> client p99, one message per turn", "ms", "< 1 ms", runner_below(1.0), {}, {}, {}},
             [](Kind k) {
                 std::vector<double> v;
                 Result r = latency_run(k, false, &v);
                 return summarise(r, v, 0.99, 0.5);
             });
    if (wanted("steady"))
        each({"latency p99 at a steady " + std::to_string(g_opt.rate) + " msgs/s", "ms", "< 1 ms",
              runner_below(1.0), {}, {}, {}},
             [](Kind k) {
                 std::vector<double> v;
                 Result r = latency_run(k, true, &v);
                 return summarise(r, v, 0.99, 0.5);
             });
    // The yardstick of `health` is nginx when it is installed (Debian's nginx-light), else the
    // bare relay.
    const bool nginx_ready = target_wanted(Kind::Nginx) && !nginx_path().empty();
    if (wanted("health") && target_wanted(Kind::Nginx) && !nginx_ready)
        std::printf("  health measured against the bare relay: nginx is not installed\n");
    if (wanted("health"))
        each({"/health, server on one core", "req/s",
              nginx_ready ? ">= 50% of nginx" : ">= 50% of bare", ratio_at_least(0.5), {}, {}, {}},
             [](Kind k) { return health_run(k); }, g_opt.repeat, nginx_ready);
    if (wanted("receipt"))
        each({"chat receipt p50, " + std::to_string(g_opt.streams) + " open streams (bare: 1)", "ms",
              "< 2 ms", runner_below(2.0), {}, {}, {}},
             [](Kind k) {
                 std::vector<double> v;
                 Result r = receipt_run(k, &v);
                 return summarise(r, v, 0.5, 0.99);
             });
    if (wanted("slow"))
        each({"slow client (" + std::to_string(g_opt.slow_bps) + " B/s), flood " +
                  std::to_string(g_opt.slow_flood),
              "msgs/s", "whole",
              [](const Result& r, const Result&) { return r.ran && !r.failed; }, {}, {}, {}},
             [](Kind k) {
                 const double bytes = static_cast<double>(g_opt.slow_flood) * 400;
                 return flood_run(k, AgentKind::C, g_opt.slow_flood,
                                  bytes / static_cast<double>(g_opt.slow_bps) * 3 + 60, g_opt.slow_bps);
             },
             1);  // a check of wholeness, and long: once is enough

    std::printf("\n%-52s %16s %16s %10s  %-16s %s\n", "figure", "runner", "bare relay",
                "runner/bare", "goal (runner)", "met");
    bool any_failed = false;
    for (const Row& row : rows) {
        auto cell = [&](const Result& r) {
            return !r.ran ? std::string("-") : fmt_value(r.value, row.unit) + (r.failed ? "!" : "");
        };
        std::string ratio = "-";
        if (row.runner.ran && row.bare.ran && row.bare.value > 0) {
            char b[32];
            std::snprintf(b, sizeof b, "%.3f", row.runner.value / row.bare.value);
            ratio = b;
        }
        const bool met = row.goal_met(row.runner, row.nginx.ran ? row.nginx : row.bare);
        std::printf("%-52s %16s %16s %10s  %-16s %s\n", row.name.c_str(), cell(row.runner).c_str(),
                    cell(row.bare).c_str(), ratio.c_str(), row.goal.c_str(),
                    row.runner.ran ? (met ? "yes" : "NO") : "-");
        if (row.runner.ran)
            std::printf("    runner: %s\n", row.runner.note.c_str());
        if (row.bare.ran)
            std::printf("    bare relay: %s\n", row.bare.note.c_str());
        if (row.nginx.ran) {
            std::printf("    nginx: %s, %s; runner/nginx %.3f\n", cell(row.nginx).c_str(),
                        row.nginx.note.c_str(),
                        row.nginx.value > 0 ? row.runner.value / row.nginx.value : 0.0);
        }
        any_failed = any_failed || row.runner.failed || row.bare.failed;
    }
    std::printf("(! = a lossy, cut or failed run; total %.0f s)\n",
                static_cast<double>(mono_ns() - t_start) / 1e9);
    fs::remove_all(g_root);
    return any_failed ? 1 : 0;
}
