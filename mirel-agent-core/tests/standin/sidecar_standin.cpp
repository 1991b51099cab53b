// Stand-in for the sidecar programs in tests. Copied into a temporary resources tree under a
// sidecar's name (mirel-lanproxy, mcp-proxy, mirel-file-server, …); its own build name mentions
// no sidecar, so leftover clean-ups never match the test runner or an unused copy.
//
// Behaviour comes from "<its own path>.control.json" (all members optional):
//   {"stdout": ["line", …], "stderr": [...],        printed at start (exactly as given)
//    "stderr_hex": "ff0a",                            raw bytes on standard error
//    "echo_args": true,                               its arguments as one line on both, as a
//                                                     tunnel client reports what it was given
//    "grandchild": true,                              a child that sleeps in the same group
//    "spawn": ["/path/prog", "arg", …],              a child running that program, same group
//    "ignore_sigterm": true,
//    "daemonize": true, "pid_file": "/path",          a detached daemon (own session) whose pid
//                                                     is written as {"pid": N} to pid_file
//    "listen_port": 12345, "listen_after_ms": 200,    listen on 127.0.0.1 (accept and close)
//    "title": "name",                                 then its command line reads `name`: written
//                                                     over its arguments, as node's
//                                                     process.title does
//    "helpers": 2,                                    children that write its arguments, with
//                                                     "--type=renderer" first, as their title over
//                                                     their arguments and their environment, as
//                                                     Chromium's zygote, GPU, utility and renderer
//                                                     processes do: their /proc/PID/environ then
//                                                     holds no variable of theirs; they run on
//                                                     when it ends
//    "exit_code": 3, "exit_after_ms": 100}            exit instead of running forever
// Each start appends one JSON line to "<its own path>.record.jsonl": pid, pgid, argv, env, and
// the pids of the grandchild, the spawned child, the daemon and the helpers when started. The
// record is written after those are started (the spawned child may not have reached its program
// yet) and before the title is set and it listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "standin";
    return std::string(buf, static_cast<std::size_t>(n));
}

void write_all(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

void sleep_forever() {
    for (;;)
        ::pause();
}

void sleep_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Double fork: the daemon lives in its own session, reparented away from the launcher.
pid_t start_daemon(const std::string& pid_file) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t first = ::fork();
    if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        if (second == 0) {
            ::close(fds[0]);
            pid_t me = ::getpid();
            std::string tmp = pid_file + ".tmp";
            std::ofstream(tmp) << json{{"pid", me}}.dump();
            ::rename(tmp.c_str(), pid_file.c_str());
            write_all(fds[1], std::to_string(me) + "\n");
            ::close(fds[1]);
            sleep_forever();
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        text.push_back(c);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(first, &status, 0);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// The area the kernel shows as /proc/PID/cmdline and, with `with_environment`, /proc/PID/environ
// (the strings of argv and then of the environment lie there one after another), zeroed and
// `title` written at its start.
void write_title(int argc, char** argv, const std::string& title, bool with_environment) {
    char* begin = argv[0];
    char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    if (with_environment)
        for (char** e = environ; e && *e; ++e)
            if (*e == end)
                end = *e + std::strlen(*e) + 1;
    const std::size_t room = static_cast<std::size_t>(end - begin);
    std::memset(begin, 0, room);
    std::memcpy(begin, title.data(), std::min(title.size(), room - 1));
}

void serve(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::perror("standin: listen");
        std::exit(97);
    }
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0)
            ::close(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = self_path();
    json control = json::object();
    {
        std::ifstream in(self + ".control.json");
        if (in)
            control = json::parse(in, nullptr, false);
        if (control.is_discarded())
            control = json::object();
    }
    if (control.value("ignore_sigterm", false))
        ::signal(SIGTERM, SIG_IGN);

    json record = {{"pid", ::getpid()}, {"pgid", ::getpgrp()}};
    record["argv"] = json::array();
    for (int i = 0; i < argc; ++i)
        record["argv"].push_back(argv[i]);
    record["env"] = json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            record["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (control.value("grandchild", false)) {
        pid_t child = ::fork();
        if (child == 0)
            sleep_forever();
        record["grandchild_pid"] = child;
    }
    if (control.contains("spawn")) {
        std::vector<std::string> args = control["spawn"].get<std::vector<std::string>>();
        std::vector<char*> child_argv;
        for (auto& a : args)
            child_argv.push_back(a.data());
        child_argv.push_back(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            ::execv(child_argv[0], child_argv.data());
            ::_exit(127);
        }
        record["spawn_pid"] = child;
    }
    if (control.value("daemonize", false))
        record["daemon_pid"] = start_daemon(control.value("pid_file", std::string("server.pid")));
    if (int helpers = control.value("helpers", 0); helpers > 0) {
        std::string title = std::string(argv[0]) + " --type=renderer";
        for (int i = 1; i < argc; ++i)
            title += std::string(" ") + argv[i];
        record["helper_pids"] = json::array();
        for (int i = 0; i < helpers; ++i) {
            pid_t child = ::fork();
            if (child == 0) {
                write_title(argc, argv, title, true);
                sleep_forever();
            }
            record["helper_pids"].push_back(child);
        }
    }

    {
        std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        int fd = ::open((self + ".record.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            write_all(fd, line);
            ::close(fd);
        }
    }

    for (auto& line : control.value("stdout", json::array()))
        write_all(1, line.get<std::string>());
    for (auto& line : control.value("stderr", json::array()))
        write_all(2, line.get<std::string>());
    if (control.contains("stderr_hex"))
        write_all(2, from_hex(control["stderr_hex"].get<std::string>()));
    if (control.value("echo_args", false)) {
        std::string line = "started with";
        for (int i = 1; i < argc; ++i)
            line += std::string(" ") + argv[i];
        write_all(1, line + "\n");
        write_all(2, line + "\n");
    }

    if (control.contains("title"))
        write_title(argc, argv, control["title"].get<std::string>(), false);

    if (control.contains("exit_code")) {
        sleep_ms(control.value("exit_after_ms", 0L));
        return control["exit_code"].get<int>();
    }
    if (control.contains("listen_port")) {
        sleep_ms(control.value("listen_after_ms", 0L));
        serve(control["listen_port"].get<int>());
    }
    sleep_forever();
}
