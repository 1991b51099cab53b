#include "agent_config/installer/npm_run.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "shared_types/model/secret_mask.hpp"

namespace agent_config {

namespace {

std::mutex& limits_mu() {
    static std::mutex mu;
    return mu;
}

NpmTimeLimits& limits() {
    static NpmTimeLimits value;
    return value;
}

}  // namespace

NpmTimeLimits NpmTimeLimits::current() {
    std::lock_guard lock(limits_mu());
    return limits();
}

void NpmTimeLimits::set_for_tests(NpmTimeLimits value) {
    std::lock_guard lock(limits_mu());
    limits() = value;
}

std::vector<std::string> NpmRun::full_args() const {
    std::vector<std::string> out = args;
    if (registry && registry_joined) {
        out.push_back("--registry=" + *registry);
    } else if (registry) {
        out.emplace_back("--registry");
        out.push_back(*registry);
    }
    return out;
}

base::ProcessSpec NpmRun::process() const {
    base::ProcessSpec process_spec;
    process_spec.program = program;
    process_spec.args = full_args();
    process_spec.env = env;
    process_spec.stdin_mode = base::Stdio::Null;
    process_spec.new_process_group = true;  // a time-out kills npm and everything it started
    return process_spec;
}

namespace {

// A time-out's and a cancellation's texts carry the whole command line, the registry's address
// with its user information among it; npm's own output may name the registry too, and every
// caller logs it or shows it to the page.
base::Result<base::CommandOutput, base::CommandError> masked(
    base::Result<base::CommandOutput, base::CommandError> ran) {
    if (!ran) {
        ran.error().message = base::mask_secrets_in_line(ran.error().message);
    } else {
        ran->out = base::mask_secrets_in_line(ran->out);
        ran->err = base::mask_secrets_in_line(ran->err);
    }
    return ran;
}

}  // namespace

boost::asio::awaitable<base::Result<base::CommandOutput, base::CommandError>> run_npm(NpmRun run) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return masked(co_await base::run_command(ex, run.process(), run.time_limit));
}

base::Result<base::CommandOutput, base::CommandError> run_npm_blocking(NpmRun run) {
    return masked(base::run_command_blocking(run.process(), run.time_limit));
}

}  // namespace agent_config
