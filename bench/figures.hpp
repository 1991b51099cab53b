#pragma once
// One run of each figure against one server (a server of its own per run, so a failed run spoils
// no other).
#include <cstdint>
#include <vector>

#include "report.hpp"

namespace bench {

// msgs/s of one flood of `count`; a flood still running after `seconds` is cut and rated on what
// arrived; a stream that ended, or lost or reordered anything, fails the run.
Result flood_run(Kind kind, AgentKind agent, std::uint64_t count, double seconds,
                 std::int64_t slow_bps = 0);
// Latencies (ms, into `all`) of single-message turns, or of one steady-rate turn.
Result latency_run(Kind kind, bool steady, std::vector<double>* all);
// GET /health answers per second, the server alone on one core.
Result health_run(Kind kind);
// Receipts of chats on one project while --streams progress streams are open (one project and
// agent each).
Result receipt_run(Kind kind, std::vector<double>* all);
// Latencies of --many-streams streams at --many-rate msgs/s each, side by side.
Result many_run(Kind kind, std::vector<double>* all);
// Receipts of chats on one project while `flooding` other projects flood their streams without
// pause; every flood must arrive whole and no stream may end.
Result flooded_run(Kind kind, int flooding, std::vector<double>* all);
// The server's resident memory around a burst of large lines: `sessions` sessions each relaying
// `lines` lines of `bytes` (text chunks, or tool results when `tool`). The figure is the resident
// size --settle-seconds after the burst above the size before it (MiB); `other` is the peak
// resident size and `bound` 3x the most bytes that were in flight at once (written by the
// agents, not yet at the clients).
Result memory_run(Kind kind, int sessions, int lines, std::uint64_t bytes, bool tool);
// The server's resident size (MiB) --idle-seconds after it answers, and in `other` the same
// after a first chat (a session opened and a turn run to its end, the client gone).
Result idle_run(Kind kind);
// A burst of --cliff-lines text chunks of `bytes` on one session beside a quiet stream at
// --quiet-rate msgs/s on the same stream loop (the server on two cores: a control loop and one
// stream loop): the loop's CPU per MB relayed (us), and in `other` the longest stdout -> client
// wait of the quiet stream's messages written during the burst (ms).
Result cliff_run(Kind kind, std::uint64_t bytes);

}  // namespace bench
