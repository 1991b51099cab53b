// Progress-path figures of the runner program (mirel-agent-runner), each next to the same figure
// of bare_relay (one thread, poll, one write per read: the yardstick) and their ratio.
//
//   build/bench/runner_bench                       the default run (~5 minutes)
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
//   receipt  POST /computer/chat receipt p50 with 100 open progress streams
//   streams  stdout -> client p99 over 100 streams at 100 msgs/s each, side by side
//   flooded  chat receipt p50/p99 on a project of its own while 10 (and, in a second row, 100)
//            other projects flood their streams without pause; every flood must arrive whole
//   slow     a flood read by a client that takes --slow-client bytes/s: must arrive whole (run
//            once, not --repeat times)
//   idle     the server's resident memory --idle-seconds after it answers, and again after a
//            first chat (a session's warm-up and one turn, the client gone)
//   memory   the server's resident memory before, at the peak of and --settle-seconds after a
//            burst of large lines (--big-runs sessions x lines of --big-bytes), text chunks and
//            tool results (parsed whole) in a row each; run once
//   cliff    --cliff-lines text chunks of each of --cliff-bytes on one session beside a quiet
//            stream on the same stream loop (the server on two cores): the loop's CPU per MB
//            and the quiet stream's longest wait; the same per MB on both sides of a size limit
//            means one path for both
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
//
// The parts: common (options, cores, sockets), servers (starting and measuring the servers),
// client (HTTP, the checked progress streams, sessions), figures (one run of each figure) and
// report (medians and the table).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "figures.hpp"

using namespace bench;

namespace {

bool wanted(const std::string& figure) {
    return std::find(g_opt.figures.begin(), g_opt.figures.end(), figure) != g_opt.figures.end();
}

void usage() {
    std::printf(
        "runner_bench [options]\n"
        "  --figures LIST       node,c,turn,steady,health,receipt,streams,flooded,idle,\n"
        "                       memory,cliff,slow\n"
        "                       (default all but slow)\n"
        "  --targets LIST       runner,bare,nginx (default all; nginx is measured on `health`)\n"
        "  --node-flood N       messages of the scripted agent's flood (20000)\n"
        "  --flood N            messages of acp_producer's flood (200000)\n"
        "  --flood-seconds S    a flood still running after S s is cut and rated (10)\n"
        "  --turns N            single-message turns for `turn` (200)\n"
        "  --rate R             msgs/s for `steady` (1000)\n"
        "  --rate-count N       messages for `steady` (3000)\n"
        "  --health-seconds S   load time for `health` (3)\n"
        "  --connections N      keep-alive connections for `health` (16)\n"
        "  --streams N          open progress streams for `receipt` (100)\n"
        "  --chats N            chats timed for `receipt` and `flooded` (200)\n"
        "  --many-streams N     streams of `streams` (100)\n"
        "  --many-rate R        msgs/s of each stream of `streams` (100)\n"
        "  --many-count N       messages of each stream of `streams` (300)\n"
        "  --flooded LIST       flooding projects of `flooded`, a row each (10,100)\n"
        "  --scale-flood N      messages of each flood of `flooded` (20000)\n"
        "  --slow-client [BPS]  add `slow`: the client reads BPS bytes/s (2000000)\n"
        "  --slow-flood N       messages for `slow` (100000)\n"
        "  --idle-seconds S     pause before each reading of `idle` (1)\n"
        "  --big-runs LIST      sessions x lines of `memory`, a row each (1x30,4x10)\n"
        "  --big-bytes B        bytes of each line of `memory` (20000000)\n"
        "  --settle-seconds S   idle time after the burst of `memory` (5)\n"
        "  --cliff-bytes LIST   line sizes of `cliff`, a row each (1048000,1049000)\n"
        "  --cliff-lines N      lines of each `cliff` burst (60)\n"
        "  --quiet-rate R       msgs/s of the quiet stream of `cliff` (1000)\n"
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
            {"--many-streams", [&] { set(g_opt.many_streams); }},
            {"--many-rate", [&] { set(g_opt.many_rate); }},
            {"--many-count", [&] { set(g_opt.many_count); }},
            {"--scale-flood", [&] { set(g_opt.scale_flood); }},
            {"--slow-flood", [&] { set(g_opt.slow_flood); }},
            {"--big-bytes", [&] { set(g_opt.big_bytes); }},
            {"--idle-seconds", [&] { set(g_opt.idle_seconds); }},
            {"--settle-seconds", [&] { set(g_opt.settle_seconds); }},
            {"--cliff-lines", [&] { set(g_opt.cliff_lines); }},
            {"--quiet-rate", [&] { set(g_opt.quiet_rate); }},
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
            static constexpr std::string_view known[] = {
                "node",    "c",       "turn",   "steady", "health", "receipt",
                "streams", "flooded", "idle",   "memory", "cliff",  "slow"};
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
        } else if (flag == "--flooded") {
            g_opt.flooded.clear();
            for (const auto& n : split(value()))
                g_opt.flooded.push_back(std::stoi(n));
        } else if (flag == "--big-runs") {
            g_opt.big_runs.clear();
            for (const auto& run : split(value())) {
                int sessions = 0, lines = 0;
                if (std::sscanf(run.c_str(), "%dx%d", &sessions, &lines) != 2)
                    die("--big-runs takes SESSIONSxLINES, e.g. 1x30,4x10");
                g_opt.big_runs.emplace_back(sessions, lines);
            }
        } else if (flag == "--cliff-bytes") {
            g_opt.cliff_bytes.clear();
            for (const auto& n : split(value()))
                g_opt.cliff_bytes.push_back(std::stoull(n));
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
        g_opt.repeat <= 0 || g_opt.many_streams <= 0 || g_opt.many_rate <= 0 ||
        g_opt.many_count <= 0 || g_opt.scale_flood == 0 ||
        g_opt.big_bytes == 0 || g_opt.settle_seconds < 0 || g_opt.idle_seconds < 0 ||
        g_opt.cliff_lines <= 0 || g_opt.quiet_rate <= 0 ||
        std::any_of(g_opt.big_runs.begin(), g_opt.big_runs.end(),
                    [](const auto& r) { return r.first <= 0 || r.second <= 0; }) ||
        std::any_of(g_opt.cliff_bytes.begin(), g_opt.cliff_bytes.end(),
                    [](std::uint64_t n) { return n == 0; }) ||
        std::any_of(g_opt.flooded.begin(), g_opt.flooded.end(), [](int n) { return n <= 0; }))
        die("sizes must be positive");
}

// A latency figure: the run's values summarised as the `p` percentile beside the `other` one.
std::function<Result(Kind)> latency(std::function<Result(Kind, std::vector<double>*)> run,
                                    double p, double other) {
    return [run = std::move(run), p, other](Kind k) {
        std::vector<double> v;
        Result r = run(k, &v);
        return summarise(r, v, p, other);
    };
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

    Report report;
    const int repeat = g_opt.repeat;
    const auto t_start = mono_ns();

    const bool node_ready =
        fs::exists(fs::path(MIREL_SOURCE_DIR) / "tests/peers/node_modules/@agentclientprotocol/sdk");
    if (wanted("node") && !node_ready)
        std::printf("  node figure skipped: tests/peers has no node_modules (scripts/setup.sh)\n");
    if (wanted("node") && node_ready)
        report.each({"one stream, node scripted agent flooding (" + std::to_string(g_opt.node_flood) + ")",
                     "msgs/s", ">= 50% of bare", ratio_at_least(0.5), {}, {}, {}},
                    [](Kind k) { return flood_run(k, AgentKind::Node, g_opt.node_flood, g_opt.flood_seconds * 3); },
                    repeat);
    if (wanted("c"))
        report.each({"one stream, acp_producer flooding (" + std::to_string(g_opt.flood) + ")", "msgs/s",
                     ">= 50% of bare", ratio_at_least(0.5), {}, {}, {}},
                    [](Kind k) { return flood_run(k, AgentKind::C, g_opt.flood, g_opt.flood_seconds); },
                    repeat);
    if (wanted("turn"))
        report.each({"stdout -> client p99, one message per turn", "ms", "< 1 ms", runner_below(1.0), {}, {}, {}},
                    latency([](Kind k, std::vector<double>* v) { return latency_run(k, false, v); }, 0.99, 0.5),
                    repeat);
    if (wanted("steady"))
        report.each({"latency p99 at a steady " + std::to_string(g_opt.rate) + " msgs/s", "ms", "< 1 ms",
                     runner_below(1.0), {}, {}, {}},
                    latency([](Kind k, std::vector<double>* v) { return latency_run(k, true, v); }, 0.99, 0.5),
                    repeat);
    // The yardstick of `health` is nginx when it is installed (Debian's nginx-light), else the
    // bare relay.
    const bool nginx_ready = target_wanted(Kind::Nginx) && !nginx_path().empty();
    if (wanted("health") && target_wanted(Kind::Nginx) && !nginx_ready)
        std::printf("  health measured against the bare relay: nginx is not installed\n");
    if (wanted("health"))
        report.each({"/health, server on one core", "req/s",
                     nginx_ready ? ">= 50% of nginx" : ">= 50% of bare", ratio_at_least(0.5), {}, {}, {}},
                    [](Kind k) { return health_run(k); }, repeat, nginx_ready);
    if (wanted("receipt"))
        report.each({"chat receipt p50, " + std::to_string(g_opt.streams) + " open streams", "ms",
                     "< 2 ms", runner_below(2.0), {}, {}, {}},
                    latency(receipt_run, 0.5, 0.99), repeat);
    if (wanted("streams"))
        report.each({std::to_string(g_opt.many_streams) + " streams at " + std::to_string(g_opt.many_rate) +
                         " msgs/s each: stdout -> client p99",
                     "ms", "< 1 ms", runner_below(1.0), {}, {}, {}},
                    latency(many_run, 0.99, 0.5), repeat);
    if (wanted("flooded")) {
        for (const int n : g_opt.flooded) {
            const bool few = n <= 10;
            report.each({"chat receipt p50, " + std::to_string(n) + " projects flooding", "ms",
                         few ? "p50 < 2 ms, p99 < 10 ms" : "< 5 ms",
                         few ? runner_below_both(2.0, 10.0) : runner_below(5.0), {}, {}, {}},
                        latency([n](Kind k, std::vector<double>* v) { return flooded_run(k, n, v); }, 0.5, 0.99),
                        repeat);
        }
    }
    if (wanted("idle"))
        // Goal: the runner sits beside the user's work for days.
        report.each({"resident memory right after start (after a first chat)", "MiB", "< 20 MiB",
                     runner_below(20.0), {}, {}, {}},
                    idle_run, repeat);
    if (wanted("memory")) {
        // Goal: back within 64 MiB of idle, and a peak of at most 3x the bytes in flight.
        const Goal settles = [](const Result& r, const Result&) {
            return r.ran && !r.failed && r.value < 64 && r.other <= r.bound;
        };
        for (const bool tool : {false, true}) {
            for (const auto& [sessions, lines] : g_opt.big_runs) {
                report.each({"memory, " + std::to_string(sessions) + " x " + std::to_string(lines) +
                                 (tool ? " tool results of " : " text chunks of ") +
                                 std::to_string(g_opt.big_bytes / 1'000'000) +
                                 " MB: settled above idle (peak)",
                             "MiB", "< 64, peak <= 3x in flight", settles, {}, {}, {}},
                            [sessions, lines, tool](Kind k) {
                                return memory_run(k, sessions, lines, g_opt.big_bytes, tool);
                            },
                            1);  // steady from run to run, and long
            }
        }
    }
    if (wanted("cliff")) {
        // Every size after the first: the loop's CPU per MB within 1.5x of the first size's.
        std::optional<Result> first;
        for (const std::uint64_t bytes : g_opt.cliff_bytes) {
            const Goal flat = [first](const Result& r, const Result&) {
                return r.ran && !r.failed && (!first || r.value <= 1.5 * first->value);
            };
            report.each({std::to_string(g_opt.cliff_lines) + " lines of " + std::to_string(bytes) +
                             " B beside a quiet stream: loop CPU per MB",
                         "us/MB",
                         first ? "<= 1.5x of " + std::to_string(g_opt.cliff_bytes.front()) + " B"
                               : "(reference)",
                         flat, {}, {}, {}},
                        [bytes](Kind k) { return cliff_run(k, bytes); }, repeat);
            if (!first)
                first = report.last().runner;
        }
    }
    if (wanted("slow"))
        report.each({"slow client (" + std::to_string(g_opt.slow_bps) + " B/s), flood " +
                         std::to_string(g_opt.slow_flood),
                     "msgs/s", "whole", [](const Result& r, const Result&) { return r.ran && !r.failed; },
                     {}, {}, {}},
                    [](Kind k) {
                        const double bytes = static_cast<double>(g_opt.slow_flood) * 400;
                        return flood_run(k, AgentKind::C, g_opt.slow_flood,
                                         bytes / static_cast<double>(g_opt.slow_bps) * 3 + 60, g_opt.slow_bps);
                    },
                    1);  // a check of wholeness, and long: once is enough

    const bool any_failed = report.print(static_cast<double>(mono_ns() - t_start) / 1e9);
    fs::remove_all(g_root);
    return any_failed ? 1 : 0;
}
