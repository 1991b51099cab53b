#pragma once
// What every part of runner_bench shares: clocks, the exit on a broken run, core lists, loopback
// sockets and the options.
#include <netinet/in.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

std::int64_t mono_ns();
void sleep_ms(int ms);

// This run's temp directory (the servers' stderr), kept when the run fails.
extern fs::path g_root;

// Servers still running: die() ends them.
void track_child(pid_t pid);
void untrack_child(pid_t pid);

[[noreturn]] void die(const std::string& why);

// The non-empty pieces of `text` between `sep`s.
std::vector<std::string> split(const std::string& text, char sep = ',');

// ---- cores ----

struct Cores {
    cpu_set_t set;
    std::string text;
};

Cores parse_cores(const std::string& text);
void pin_this_thread(const Cores& cores);
// Keeps a core list inside the cores this program may use (under taskset, or on a machine with
// fewer cores than the defaults name); a list with none of them left becomes all of them.
void keep_within(Cores& cores, const cpu_set_t& allowed);

// ---- loopback sockets ----

sockaddr_in loopback(int port);
// A connected socket to 127.0.0.1:port, or -1 (errno set).
int try_connect(int port, int rcvbuf = 0);
// The same with TCP_NODELAY; dies when the connection fails.
int connect_to(int port, int rcvbuf = 0);
int free_port();
void send_all(int fd, std::string_view data);

// ---- options ----

// The servers: the runner, bare_relay (the yardstick) and nginx (the yardstick of `health`).
enum class Kind { Runner, Bare, Nginx };
enum class AgentKind { Node, C };

struct Options {
    std::vector<std::string> figures = {"node",    "c",       "turn",   "steady", "health",
                                        "receipt", "streams", "flooded", "idle",   "memory",
                                        "cliff"};
    std::vector<Kind> targets = {Kind::Runner, Kind::Bare, Kind::Nginx};
    std::vector<int> flooded = {10, 100};  // projects flooding, one `flooded` row each
    std::uint64_t node_flood = 20'000, flood = 200'000, slow_flood = 100'000;
    std::uint64_t scale_flood = 20'000;  // messages of each flood turn of `flooded`
    double flood_seconds = 10;
    int repeat = 3, turns = 200, rate = 1000, rate_count = 3000, connections = 16, streams = 100,
        chats = 200;
    int many_streams = 100, many_rate = 100, many_count = 300;
    double health_seconds = 3;
    std::int64_t slow_bps = 2'000'000;
    // `idle`: the resident size this long after the start and after the first chat.
    double idle_seconds = 1;
    // `memory`: sessions x lines each, lines of big_bytes, settled after settle_seconds.
    std::vector<std::pair<int, int>> big_runs = {{1, 30}, {4, 10}};
    std::uint64_t big_bytes = 20'000'000;
    double settle_seconds = 5;
    // `cliff`: cliff_lines lines of each size beside a stream at quiet_rate msgs/s.
    std::vector<std::uint64_t> cliff_bytes = {1'048'000, 1'049'000};
    int cliff_lines = 60, quiet_rate = 1000;
    Cores client = parse_cores("2-3"), target = parse_cores("4-7"), one = parse_cores("7");
};

extern Options g_opt;

}  // namespace bench
