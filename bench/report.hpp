#pragma once
// Figures, their repeated runs and the table: each figure runs --repeat times on each server,
// alternating, and the median run is printed beside the yardstick's with their ratio.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "servers.hpp"

namespace bench {

struct Result {
    bool ran = false;
    bool failed = false;  // lossy, cut short, or no figure
    double value = 0;
    double other = 0;  // the second percentile of a latency figure (see summarise)
    std::string note;
    double bound = 0;  // a limit the run sets for itself (memory: 3x the bytes in flight)
};

// A goal: met by the runner's result given the yardstick's (nginx's where it ran, else the bare
// relay's).
using Goal = std::function<bool(const Result& runner, const Result& yardstick)>;

struct Row {
    std::string name, unit, goal;
    Goal goal_met;
    Result runner, bare;
    Result nginx;  // `health` only, when nginx is installed
};

Goal ratio_at_least(double goal);
Goal runner_below(double goal);
Goal runner_above(double goal);
// p50 below `p50` ms and the other percentile below `other` ms.
Goal runner_below_both(double p50, double other);

double percentile(std::vector<double> v, double p);
// The figure is the `p` percentile of `v` (ms); `other` is kept too and named in the note.
Result summarise(Result r, const std::vector<double>& v, double p, double other);
std::vector<double> to_ms(const std::vector<std::int64_t>& ns);
std::string fmt_value(double v, const std::string& unit);

bool target_wanted(Kind k);

class Report {
  public:
    // Runs a figure on each server `repeat` times, alternating, and keeps the median run; one
    // lossy or failed run marks the figure.
    void each(Row row, const std::function<Result(Kind)>& run, int repeat, bool with_nginx = false);
    // The table; true when any run was lossy or failed.
    bool print(double seconds) const;
    // The row added last; not for an empty report.
    const Row& last() const { return rows_.back(); }

  private:
    std::vector<Row> rows_;
};

}  // namespace bench
