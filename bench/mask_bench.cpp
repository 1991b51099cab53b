// The log's door masks every record: what it costs on ordinary records with 0, 10 and 200 held
// values on 1 and 4 threads, whether a change of the held set stalls the threads that mask, and
// that records built to make a scan go back over itself (a chat prompt of "key=***" repeated,
// nested quotes, flags, '@' runs) still cost time in proportion to their length.
//
// Exits 1 when a 256 KiB record takes longer than --bound-ms (default 250 ms; a quadratic scan
// took seconds), or when four threads mask fewer records per CPU-second than one does, to a
// factor of --share (default 0.5). The second check compares the work done for the CPU time each
// thread got, not wall-clock rates, so a loaded machine slows both sides alike: masking under a
// lock that every record takes costs a multiple of its CPU per record as soon as two threads
// meet on it, while masking that shares nothing costs the same.
//
//   mask_bench [--bound-ms N] [--kib N] [--ms N] [--share F]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/util/known_secrets.hpp"
#include "base/util/secret_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double best_ms(const std::string& text, bool address, int runs) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const std::string out =
            address ? base::mask_secrets_in_address(text) : base::mask_secrets_in_line(text);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (out.empty() && !text.empty())
            std::abort();
        best = std::min(best, ms);
    }
    return best;
}

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes)
        out += unit;
    return out;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char* const kOrdinary[] = {
    R"(2026-12-17T10:00:00Z  INFO agent_runner::service: [Session] update {"sessionId":"s-1",)"
    R"("messageType":"agentSessionUpdate","subType":"agent_message_chunk","data":"hello"})",
    "[SACP] Claude Code Agent stderr: npm http fetch GET 200 https://registry.example.test/x 35ms",
    "[ChatHandler] 使用模型配置: provider=p, model=m, base_url=https://api.test/v1, stream=true",
    "[ProcessReaper] Agent 进程异常退出: project_id=p, pid=7, pgid=7, exit_code=None, "
    "signal=Some(9)",
};

struct Rate {
    double per_wall_second = 0;  // records masked by all threads per second of wall time
    double per_cpu_second = 0;   // records masked per second of CPU time the threads got
    double worst_us = 0;         // the longest single record
};

// `threads` threads mask ordinary records for `ms` milliseconds.
Rate mask_for(int threads, int ms) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<long> counts(static_cast<std::size_t>(threads));
    std::vector<double> cpu(static_cast<std::size_t>(threads));
    std::vector<double> worst(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            const double c0 = thread_cpu_seconds();
            long n = 0;
            double slowest = 0;
            std::string out;
            while (!stop.load(std::memory_order_relaxed)) {
                for (const char* record : kOrdinary) {
                    const auto t0 = Clock::now();
                    base::mask_secrets_in_line_to(record, out);
                    slowest = std::max(
                        slowest,
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    ++n;
                }
            }
            counts[static_cast<std::size_t>(t)] = n;
            cpu[static_cast<std::size_t>(t)] = thread_cpu_seconds() - c0;
            worst[static_cast<std::size_t>(t)] = slowest;
        });
    }
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop.store(true);
    for (auto& th : pool)
        th.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Rate r;
    double total_cpu = 0;
    long total = 0;
    for (int t = 0; t < threads; ++t) {
        total += counts[static_cast<std::size_t>(t)];
        total_cpu += cpu[static_cast<std::size_t>(t)];
        r.worst_us = std::max(r.worst_us, worst[static_cast<std::size_t>(t)]);
    }
    r.per_wall_second = static_cast<double>(total) / wall;
    r.per_cpu_second = total_cpu > 0 ? static_cast<double>(total) / total_cpu : 0;
    return r;
}

std::vector<std::string> held_values(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("held-" + std::to_string(i) + "-Qz7 #v" + std::to_string(i * 7919));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double bound_ms = 250;
    double share = 0.5;
    std::size_t kib = 256;
    int ms = 250;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bound-ms") == 0)
            bound_ms = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--kib") == 0)
            kib = static_cast<std::size_t>(std::atol(argv[i + 1]));
        else if (std::strcmp(argv[i], "--ms") == 0)
            ms = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--share") == 0)
            share = std::atof(argv[i + 1]);
    }
    const std::size_t bytes = kib * 1024;
    bool failed = false;

    const double per_record_us = best_ms(repeated(kOrdinary[0], 150), false, 50) * 1000.0;
    std::printf("ordinary 150-byte record: %.2f us\n", per_record_us);

    for (const int held : {0, 10, 200}) {
        base::SecretHold hold(held_values(held));
        // Short runs taken in turns, the best of each: other work on the machine only ever makes
        // a run slower, and it hits both sides alike.
        Rate one;
        Rate four;
        for (int round = 0; round < kRounds; ++round) {
            const Rate a = mask_for(1, ms / kRounds);
            const Rate b = mask_for(4, ms / kRounds);
            one.per_wall_second = std::max(one.per_wall_second, a.per_wall_second);
            one.per_cpu_second = std::max(one.per_cpu_second, a.per_cpu_second);
            four.per_wall_second = std::max(four.per_wall_second, b.per_wall_second);
            four.per_cpu_second = std::max(four.per_cpu_second, b.per_cpu_second);
        }
        const bool bad = four.per_cpu_second < share * one.per_cpu_second;
        failed = failed || bad;
        std::printf(
            "%3d held: 1 thread %6.2f M records/s (%6.2f M/CPU-s), 4 threads %6.2f M "
            "records/s (%6.2f M/CPU-s)%s\n",
            held, one.per_wall_second / 1e6, one.per_cpu_second / 1e6, four.per_wall_second / 1e6,
            four.per_cpu_second / 1e6, bad ? "  FOUR THREADS DO LESS PER CPU-SECOND" : "");
    }

    {
        // A change of 200 values while four threads mask: the longest record, against the same
        // without changes (a set rebuilt under the maskers' lock held each of them that long).
        base::SecretHold hold(held_values(200));
        const Rate calm = mask_for(4, ms);
        std::atomic<bool> stop{false};
        long changes = 0;
        std::thread changer([&] {
            while (!stop.load()) {
                base::SecretHold churn(held_values(200));
                churn.add("one-more-value-" + std::to_string(changes++));
            }
        });
        const Rate churned = mask_for(4, ms);
        stop.store(true);
        changer.join();
        std::printf(
            "200 held, 4 threads: longest record %.0f us calm, %.0f us while the set "
            "changed %ld times (%.2f M records/s)\n",
            calm.worst_us, churned.worst_us, changes * 3, churned.per_wall_second / 1e6);
    }

    const std::vector<std::string> hostile = {
        "key=***",
        "token:***",
        "key=\"***",
        "--token --token ",
        "a@a:",
        "x:y@",
        "token=***&",
        "'--key', '***",
        "http:@key:# ",
        "https://a:b@c/?x=",
        "password: \\\"***",
        "Cookie: a=",
        "\\\\u00e4%41",
    };
    for (const bool held : {false, true}) {
        base::SecretHold hold;
        if (held)
            hold.add({"sk-live-Zq7 #x", "hunter2-pw", "bob:Pr0xy-pw", "k9 #x", "a\\u00e4A"});
        for (const auto& unit : hostile) {
            const std::string text = repeated(unit, bytes);
            for (const bool address : {false, true}) {
                const double t = best_ms(text, address, 3);
                const bool bad = t > bound_ms;
                failed = failed || bad;
                std::printf("%-22s %s %s %zu KiB: %8.2f ms%s\n", ("\"" + unit + "\"").c_str(),
                            address ? "address" : "line   ", held ? "held" : "    ", kib, t,
                            bad ? "  OVER BOUND" : "");
            }
        }
    }
    return failed ? 1 : 0;
}
