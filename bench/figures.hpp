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

}  // namespace bench
