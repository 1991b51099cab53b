// The yardstick for the runner's progress path: one thread, one poll() loop, the endpoints the
// benchmark uses (POST /computer/chat, GET /computer/progress/{id}, GET /health), one agent child
// per project (started, with its session, by the project's first chat, the loop waiting
// meanwhile). Each read of an agent's stdout goes to its SSE client as one write; while that
// client has not taken the last write, the agent's stdout is not read (the agent waits, nothing
// is lost). Not product code: just enough HTTP/1.1 for runner_bench's own client.
//
//   bare_relay --workspace DIR -- AGENT [ARGS...]
// prints "LISTENING <port>" on stdout once it accepts connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Bounds both a header block that has not ended yet and a declared body length; 1 << 20 is 1048576
// bytes.
constexpr std::size_t kMaxRequest = 1 << 20;
constexpr std::size_t kReadSize = 64 << 10;

// Ends the whole process, so callers need no error path after it. The message text comes from
// errno, so nothing that may change errno belongs between a failed call and this one.
[[noreturn]] void die(const char* why) {
    std::fprintf(stderr, "bare_relay: %s (%s)\n", why, std::strerror(errno));
    std::exit(1);
}

struct Conn;

// One child process with the relay's ends of its two pipes. `sse` and Conn::feeding point at each
// other while a client is attached; attach() and drop() keep the pair in step, as a one-sided
// change could leave a pointer to a freed connection.
struct Agent {
    pid_t pid = 0;
    int in = -1, out = -1;
    std::string partial;  // an incomplete last line of stdout
    std::string session;  // the agent's session id, as a JSON string token
    // start_agent() uses ids 1 and 2 for its own requests; prompts count up from here.
    long next_id = 10;
    // Set by chat() when a prompt is sent and cleared by relay() when its answer arrives, so an
    // agent works on one prompt at a time.
    bool busy = false;
    Conn* sse = nullptr;  // the live progress client
};

Agent spawn_agent(char** argv) {
    int to[2], from[2];
    // Close-on-exec keeps these ends out of agents started later. The copies that adddup2 makes as
    // the child's 0 and 1 do not carry the flag and survive the exec.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    Agent a;
    if (posix_spawnp(&a.pid, argv[0], &fa, nullptr, argv, environ) != 0)
        die("spawn agent");
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies. Were from[1] left open here, reading `out` would not report
    // the end of the stream after the agent exits.
    close(to[0]);
    close(from[1]);
    a.in = to[1];
    a.out = from[0];
    return a;
}

// A pipe may take only part of the text, so the loop cuts off what was written and goes on. `in`
// stays a blocking descriptor, which is why a full pipe needs no case of its own.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("write to agent");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One whole stdout line of the agent, waiting at most 30 s.
std::string read_line(Agent& a) {
    for (;;) {
        // Looks in `partial` before reading, since one read can bring several lines: "a\nb\nc"
        // gives "a" now and leaves "b\nc" for the next call.
        if (const auto nl = a.partial.find('\n'); nl != std::string::npos) {
            std::string line = a.partial.substr(0, nl);
            a.partial.erase(0, nl + 1);
            return line;
        }
        pollfd p{a.out, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            die("agent did not answer in 30 s");
        char buf[4096];
        const ssize_t n = read(a.out, buf, sizeof buf);
        if (n <= 0)
            die("agent closed stdout");
        a.partial.append(buf, static_cast<std::size_t>(n));
    }
}

// The raw JSON string token after "key": in `text` (quotes and escapes kept), or empty.
std::string_view json_string_token(std::string_view text, std::string_view key) {
    // The result is a view into `text`, which must outlive it. An empty JSON string gives its two
    // quote characters, so an empty result means no such key, no string after it or no closing
    // quote.
    const std::string quoted = "\"" + std::string(key) + "\"";
    auto at = text.find(quoted);
    if (at == std::string_view::npos)
        return {};
    at = text.find_first_not_of(" \t\r\n:", at + quoted.size());
    if (at == std::string_view::npos || text[at] != '"')
        return {};
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        // Steps over the escaped character, so that \" does not end the token.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return text.substr(at, i + 1 - at);
    }
    return {};
}

// The runner's answer has the same shape: a status and the time of the request.
std::string health_body() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc;
    gmtime_r(&ts.tv_sec, &utc);
    char text[128];
    // n is the length up to the seconds, 19 characters for a four-digit year; the nanoseconds go
    // in from there, padded to nine digits, so 5 ns becomes ".000000005Z".
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%09ldZ", ts.tv_nsec);
    return std::string(R"({"status":"healthy","timestamp":")") + text +
           R"(","service":"agent-runner"})";
}

struct Conn {
    int fd = -1;
    // `in` holds bytes not yet handled as requests, `out` bytes the socket has not taken.
    std::string in, out;
    Agent* feeding = nullptr;  // the agent whose progress stream this is
    bool closing = false;      // close once `out` is written
};

// The JSON-RPC answer with `id` among the agent's lines, waiting at most 30 s for each.
std::string await_answer(Agent& a, std::string_view id) {
    // The tag has no blank after the colon, so the agent has to write its JSON that compactly.
    // Lines that come before the answer are thrown away.
    const std::string tag = "\"id\":" + std::string(id);
    for (;;) {
        std::string line = read_line(a);
        if (line.find(tag) != std::string::npos)
            return line;
    }
}

// Starts the agent of a project and opens its session (the poll loop waits meanwhile).
std::unique_ptr<Agent> start_agent(char** argv, const std::string& workspace) {
    auto a = std::make_unique<Agent>(spawn_agent(argv));
    write_all(a->in,
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{"
              "\"protocolVersion\":1,\"clientCapabilities\":{\"fs\":{\"readTextFile\":false,"
              "\"writeTextFile\":false},\"terminal\":false}}}\n");
    await_answer(*a, "1");
    write_all(a->in, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/new\",\"params\":{"
                     "\"cwd\":\"" + workspace + "\",\"mcpServers\":[]}}\n");
    // The temporary string from await_answer() lives to the end of this statement, long enough for
    // the token to be copied. The token keeps its quotes, so it can be pasted into later JSON as
    // it is.
    a->session = std::string(json_string_token(await_answer(*a, "2"), "sessionId"));
    if (a->session.empty())
        die("session/new gave no sessionId");
    // Done only after the handshake, which polls before each read. From now on a read that finds
    // no data must return to the loop rather than hold up the other connections.
    fcntl(a->out, F_SETFL, O_NONBLOCK);
    return a;
}

struct Relay {
    char** agent_argv = nullptr;
    std::string workspace;
    int listener = -1;
    // std::less<> lets find() take a string_view without building a string first. The keys keep
    // their JSON quotes.
    std::map<std::string, std::unique_ptr<Agent>, std::less<>> agents;  // by project id token
    std::vector<std::unique_ptr<Conn>> conns;

    // Sends until `out` is empty or the socket is full; the rest waits for POLLOUT. A failure
    // empties `out` and sets `closing` instead of dropping the connection here, because callers
    // still hold a reference to it; run() drops it in its walk over the connections.
    void send_out(Conn& c) {
        while (!c.out.empty()) {
            const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {
                c.out.clear();
                c.closing = true;
                return;
            }
            c.out.erase(0, static_cast<std::size_t>(n));
        }
    }

    // Only queues the answer. run() sends after serve() returns, so answers to several requests
    // from one read keep their order.
    void respond(Conn& c, std::string_view status, std::string_view type, std::string_view body) {
        c.out += "HTTP/1.1 ";
        c.out += status;
        c.out += "\r\nContent-Type: ";
        c.out += type;
        c.out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        c.out += body;
    }

    void chat(Conn& c, std::string_view body) {
        // Both tokens are views into c.in, valid until serve() erases the request; respond()
        // touches only c.out.
        const std::string_view prompt = json_string_token(body, "prompt");
        const std::string_view project = json_string_token(body, "project_id");
        if (prompt.empty() || project.empty()) {
            respond(c, "400 Bad Request", "text/plain", "no prompt or project");
            return;
        }
        auto found = agents.find(project);
        if (found == agents.end())
            found = agents.emplace(std::string(project), start_agent(agent_argv, workspace)).first;
        Agent& agent = *found->second;
        // Busy is reported with HTTP status 200, so a client has to look at the code in the body.
        if (agent.busy) {
            respond(c, "200 OK", "application/json",
                    R"({"code":"9010","message":"Agent busy","data":null,"tid":null,"success":false})");
            return;
        }
        agent.busy = true;
        // The prompt token goes in with its own quotes and escapes, so it needs no decoding and
        // encoding. The HTTP answer below does not wait for the turn, whose outcome arrives on the
        // progress stream.
        write_all(agent.in, "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(agent.next_id++) +
                                ",\"method\":\"session/prompt\",\"params\":{\"sessionId\":" +
                                agent.session + ",\"prompt\":[{\"type\":\"text\",\"text\":" +
                                std::string(prompt) + "}]}}\n");
        respond(c, "200 OK", "application/json",
                "{\"code\":\"0000\",\"message\":\"成功\",\"data\":{\"session_id\":" +
                    agent.session + "},\"tid\":null,\"success\":true}");
    }

    Agent* agent_of_session(std::string_view id) {
        for (auto& [project, agent] : agents) {
            const std::string_view token = agent->session;
            // The stored token has quotes and the id from the path has none: a token of 4
            // characters matches an id of 2, compared from position 1.
            if (token.size() == id.size() + 2 && token.substr(1, id.size()) == id)
                return agent.get();
        }
        return nullptr;
    }

    void attach(Conn& c, Agent& agent) {
        if (Conn* old = agent.sse) {  // a newer client replaces the older one
            // The zero-size chunk ends the old client's body; run() closes that connection once
            // the chunk is written.
            old->out += "0\r\n\r\n";
            old->closing = true;
            old->feeding = nullptr;
        }
        agent.sse = &c;
        c.feeding = &agent;
        c.out +=
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\n\r\n";
        const std::string ping = "event: ping\ndata: {}\n\n";
        char size[24];
        // Chunk sizes are hexadecimal and leave out the closing CRLF: the ping has 22 bytes, so
        // its size line is "16".
        std::snprintf(size, sizeof size, "%zx\r\n", ping.size());
        c.out += size + ping + "\r\n";
    }

    // Handles the whole requests in c.in; false when the connection is to be closed.
    bool serve(Conn& c) {
        for (;;) {
            // One read can hold several requests or a part of one. An incomplete request stays in
            // c.in and is parsed again from its start when more bytes arrive.
            const auto head_end = c.in.find("\r\n\r\n");
            if (head_end == std::string::npos)
                return c.in.size() <= kMaxRequest;
            const std::string_view head(c.in.data(), head_end);
            std::size_t length = 0;
            for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
                 at = head.find("\r\n", at + 2)) {
                // The last header has no CRLF after it inside `head`; find() then gives npos and
                // substr() cuts the huge count down to the end.
                const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
                // The size test comes first because the view has no terminator and strncasecmp may
                // look at 15 characters.
                if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
                    length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
            }
            // Tested before the length is added to anything, so the sums below cannot overflow.
            if (length > kMaxRequest)
                return false;
            if (c.in.size() < head_end + 4 + length)
                return true;
            const std::string_view body(c.in.data() + head_end + 4, length);
            const std::string_view line = head.substr(0, head.find("\r\n"));
            constexpr std::string_view kProgress = "GET /computer/progress/";
            if (line.starts_with("GET /health ")) {
                respond(c, "200 OK", "application/json", health_body());
            } else if (line.starts_with("POST /computer/chat ")) {
                chat(c, body);
            } else if (line.starts_with(kProgress)) {
                const std::string_view rest = line.substr(kProgress.size());
                Agent* agent = agent_of_session(rest.substr(0, rest.find(' ')));
                if (agent) {
                    // Comes after the lookup, because `rest` and `line` point into c.in. From here
                    // the connection carries only the stream, and run() discards what the client
                    // still sends.
                    c.in.clear();
                    attach(c, *agent);
                    return true;
                }
                respond(c, "404 Not Found", "text/plain", "");
            } else {
                respond(c, "404 Not Found", "text/plain", "");
            }
            // Erased only now: `head`, `line` and `body` are views into these bytes.
            c.in.erase(0, head_end + 4 + length);
        }
    }

    // One read of the agent's stdout, relayed as one write; lines with no client are dropped.
    void relay(Agent& agent) {
        static char buf[kReadSize];
        const ssize_t n = read(agent.out, buf, sizeof buf);
        if (n == 0)
            die("agent ended");
        if (n < 0)
            return;
        std::string_view data(buf, static_cast<std::size_t>(n));
        std::string events;
        auto line_of = [&](std::string_view line) {
            const bool update = line.find("\"method\":\"session/update\"") != std::string_view::npos;
            // Comes before the test for a client, so a turn also ends when nobody is listening.
            if (!update && line.find("\"id\"") != std::string_view::npos)
                agent.busy = false;  // the prompt's answer ends the turn
            if (!agent.sse)
                return;
            events += update ? "event: agent_message_chunk\ndata: " : "event: end_turn\ndata: ";
            events += line;
            events += "\n\n";
        };
        for (auto nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
            // With "ab" kept in `partial` and "c\nd" just read, line_of() gets "abc" and "d" is
            // kept. A line that lies wholly in the buffer is passed on without a copy.
            if (agent.partial.empty()) {
                line_of(data.substr(0, nl));
            } else {
                agent.partial.append(data.substr(0, nl));
                line_of(agent.partial);
                agent.partial.clear();
            }
            data.remove_prefix(nl + 1);
        }
        agent.partial.append(data);
        // A read that completes no line must send nothing: a chunk of size 0 would end the
        // client's stream.
        if (events.empty() || !agent.sse)
            return;
        Conn& c = *agent.sse;
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", events.size());
        c.out += size;
        c.out += events;
        c.out += "\r\n";
        // Tries at once instead of waiting for POLLOUT. What the socket does not take stays in
        // c.out and keeps run() from polling this agent.
        send_out(c);
    }

    void drop(std::size_t index) {
        Conn& c = *conns[index];
        close(c.fd);
        // Must happen before the erase frees the connection. With `sse` null the agent is polled
        // again and its lines are dropped.
        if (c.feeding && c.feeding->sse == &c)
            c.feeding->sse = nullptr;
        conns.erase(conns.begin() + static_cast<long>(index));
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<Agent*> polled;  // the agents behind fds[1 .. polled.size()]
        for (;;) {
            fds.clear();
            polled.clear();
            // The order of `fds` is fixed: listener, polled agents, connections. With two agents
            // and three connections they sit at 0, 1 to 2 and 3 to 5, and first_conn is 3.
            fds.push_back({listener, POLLIN, 0});
            for (auto& [project, agent] : agents) {
                // While its client has not taken the last write, the agent waits.
                if (agent->sse && !agent->sse->out.empty())
                    continue;
                fds.push_back({agent->out, POLLIN, 0});
                polled.push_back(agent.get());
            }
            const std::size_t first_conn = fds.size();
            for (const auto& c : conns)
                fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                die("poll");
            for (std::size_t i = 0; i < polled.size(); ++i) {
                // POLLHUP counts too, so that an agent's exit is noticed by a read that returns 0.
                if (fds[i + 1].revents & (POLLIN | POLLHUP))
                    relay(*polled[i]);
            }
            // Connections accepted or dropped below do not shift the ones polled: walk back.
            const std::size_t polled_conns = fds.size() - first_conn;
            for (std::size_t i = polled_conns; i-- > 0;) {
                Conn& c = *conns[i];
                const short ev = fds[first_conn + i].revents;
                bool keep = true;
                if (ev & POLLIN) {
                    char buf[16384];
                    // A streaming client is read as well, only to notice that it has closed; its
                    // bytes are ignored.
                    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                        keep = false;
                    else if (n > 0 && !c.feeding) {
                        c.in.append(buf, static_cast<std::size_t>(n));
                        keep = serve(c);
                    }
                } else if (ev & (POLLHUP | POLLERR)) {
                    keep = false;
                }
                if (keep)
                    send_out(c);
                // Looked at for every connection whatever its events, so one that failed inside
                // relay() goes in this same pass.
                if (!keep || (c.closing && c.out.empty()))
                    drop(i);
            }
            // Accepting comes last, as new connections have no entry in `fds` yet. The listener is
            // non-blocking, so the loop ends when no one is waiting.
            if (fds[0].revents & POLLIN) {
                for (;;) {
                    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    const int one = 1;
                    // Sends small writes at once instead of holding them back to be merged, which
                    // would add delay to the figures.
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Conn>();
                    c->fd = fd;
                    conns.push_back(std::move(c));
                }
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string workspace = "/tmp";
    // argc stands for "no agent given"; a "--" at the very end leads to the same value and so to
    // the usage text.
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--workspace") == 0 && i + 1 < argc)
            workspace = argv[++i];
        else if (std::strcmp(argv[i], "--") == 0) {
            first = i + 1;
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: bare_relay [--workspace DIR] -- AGENT [ARGS...]\n");
        return 2;
    }
    // A write to an agent that has exited then fails with an error that write_all() reports,
    // instead of killing the process silently.
    signal(SIGPIPE, SIG_IGN);
    Relay r;
    // Points into main's argv, whose closing null pointer also ends the agent's argument list.
    r.agent_argv = argv + first;
    r.workspace = workspace;
    r.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname() reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (r.listener < 0 || bind(r.listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(r.listener, 512) != 0 ||
        getsockname(r.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("listen");
    // Printed only after listen(), so whoever reads the line can connect at once. The flush
    // matters when stdout is a pipe, where the line would otherwise stay in the buffer.
    std::printf("LISTENING %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    r.run();
}
