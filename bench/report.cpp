/*
 * Reduces raw samples to figures, repeats each figure against the wanted servers and prints the
 * comparison table with a verdict per row. Report::each runs the caller's function for each kind,
 * keeps one median Result per kind and appends the row to rows_. Report::print reads only those
 * rows, so it comes after the calls that fill them. The goal builders return closures that print
 * applies to the runner's result and a baseline. The wanted servers come from g_opt.targets, which
 * must be set before each is called.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {

// The b.value > 0 test guards the division. With a goal of 0.9, 95 against 100 meets it and 89
// does not.
Goal ratio_at_least(double goal) {
    return [goal](const Result& r, const Result& b) {
        return r.ran && b.ran && !r.failed && b.value > 0 && r.value / b.value >= goal;
    };
}

// Strictly below: a value equal to the goal misses it, whereas runner_above accepts equality.
Goal runner_below(double goal) {
    return [goal](const Result& r, const Result&) { return r.ran && !r.failed && r.value < goal; };
}

Goal runner_above(double goal) {
    return [goal](const Result& r, const Result&) { return r.ran && !r.failed && r.value >= goal; };
}

Goal runner_below_both(double p50, double other) {
    return [p50, other](const Result& r, const Result&) {
        return r.ran && !r.failed && r.value < p50 && r.other < other;
    };
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the size, cut to a whole number: for 4 samples p = 0.5 gives index 2,
    // the third smallest, and p = 1 gives 4, which the clamp brings back to 3.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Both p and other are fractions, so 0.99 is labelled p99 in the note. Empty samples give 0 for
// both figures and leave ran and failed as they came in.
Result summarise(Result r, const std::vector<double>& v, double p, double other) {
    r.value = percentile(v, p);
    r.other = percentile(v, other);
    char b[96];
    std::snprintf(b, sizeof b, "p%.0f %.3f ms, ", other * 100, r.other);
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

bool target_wanted(Kind k) {
    return std::find(g_opt.targets.begin(), g_opt.targets.end(), k) != g_opt.targets.end();
}

void Report::each(Row row, const std::function<Result(Kind)>& run, int repeat, bool with_nginx) {
    std::vector<Result> got[3];
    for (int rep = 0; rep < repeat; ++rep) {
        for (const Kind k : {Kind::Runner, Kind::Bare, Kind::Nginx}) {
            if (!target_wanted(k) || (k == Kind::Nginx && !with_nginx))
                continue;
            std::printf("  %s: %s%s ...\n", row.name.c_str(), kind_name(k),
                        repeat > 1 ? (" #" + std::to_string(rep + 1)).c_str() : "");
            std::fflush(stdout);
            // The enum value is the index into got, and the loop below files index 0 as runner, 1
            // as bare and 2 as nginx, so the order of Kind must match.
            got[static_cast<int>(k)].push_back(run(k));
        }
    }
    for (int i = 0; i < 3; ++i) {
        auto& v = got[i];
        if (v.empty())
            continue;
        std::sort(v.begin(), v.end(),
                  [](const Result& a, const Result& b) { return a.value < b.value; });
        // An even number of runs takes the upper middle one: of 2 runs, the larger value.
        Result median = v[v.size() / 2];
        // One failed run marks the whole figure as failed, even if the median run passed. Only the
        // first failure met in value order adds its note, because the flag is set from then on.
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
    rows_.push_back(std::move(row));
}

bool Report::print(double seconds) const {
    std::printf("\n%-56s %16s %16s %10s  %-22s %s\n", "figure", "runner", "bare relay",
                "runner/bare", "goal (runner)", "met");
    bool any_failed = false;
    for (const Row& row : rows_) {
        auto cell = [&](const Result& r) {
            return !r.ran ? std::string("-") : fmt_value(r.value, row.unit) + (r.failed ? "!" : "");
        };
        std::string ratio = "-";
        if (row.runner.ran && row.bare.ran && row.bare.value > 0) {
            char b[32];
            std::snprintf(b, sizeof b, "%.3f", row.runner.value / row.bare.value);
            ratio = b;
        }
        // Nginx is the baseline whenever it ran, though the ratio column still compares with the
        // bare relay.
        const bool met = row.goal_met(row.runner, row.nginx.ran ? row.nginx : row.bare);
        std::printf("%-56s %16s %16s %10s  %-22s %s\n", row.name.c_str(), cell(row.runner).c_str(),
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
        // A missed goal does not count here; only a failed runner or bare relay result makes print
        // return true.
        any_failed = any_failed || row.runner.failed || row.bare.failed;
    }
    std::printf("(! = a lossy, cut or failed run; total %.0f s)\n", seconds);
    return any_failed;
}

}  // namespace bench
