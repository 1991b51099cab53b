// The log's door masks every record: what it costs on ordinary records, and that records built to
// make a scan go back over itself (a chat prompt of "key=***" repeated, nested quotes, flags, '@'
// runs) still cost time in proportion to their length. Exits 1 when a 256 KiB record takes longer
// than --bound-ms (default 250 ms; a quadratic scan took seconds).
//
//   mask_bench [--bound-ms N] [--kib N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/util/known_secrets.hpp"
#include "base/util/secret_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
    double bound_ms = 250;
    std::size_t kib = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bound-ms") == 0)
            bound_ms = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--kib") == 0)
            kib = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
    const std::size_t bytes = kib * 1024;

    const std::string ordinary =
        R"(2026-12-17T10:00:00Z  INFO agent_runner::service: [Session] update {"sessionId":"s-1",)"
        R"("messageType":"agentSessionUpdate","subType":"agent_message_chunk","data":"hello"})";
    const double per_record_us = best_ms(repeated(ordinary, 150), false, 50) * 1000.0;
    std::printf("ordinary 150-byte record: %.2f us\n", per_record_us);

    const std::vector<std::string> hostile = {
        "key=***",      "token:***",      "key=\"***",          "--token --token ",
        "a@a:",         "x:y@",           "token=***&",         "'--key', '***",
        "http:@key:# ", "https://a:b@c/?x=", "password: \\\"***", "Cookie: a=",
    };
    bool over = false;
    for (const bool held : {false, true}) {
        base::SecretHold hold;
        if (held)
            hold.add({"sk-live-Zq7 #x", "hunter2-pw", "bob:Pr0xy-pw"});
        for (const auto& unit : hostile) {
            const std::string text = repeated(unit, bytes);
            for (const bool address : {false, true}) {
                const double ms = best_ms(text, address, 3);
                const bool bad = ms > bound_ms;
                over = over || bad;
                std::printf("%-22s %s %s %zu KiB: %8.2f ms%s\n", ("\"" + unit + "\"").c_str(),
                            address ? "address" : "line   ", held ? "held" : "    ", kib, ms,
                            bad ? "  OVER BOUND" : "");
            }
        }
    }
    return over ? 1 : 0;
}
