// mirel-agent-runner: the agent runner without the desktop shell. Serves the runner's HTTP API on
// 127.0.0.1 until SIGINT or SIGTERM, then stops the server and every agent it started.
//
//   mirel-agent-runner [--port N] [--workspace DIR] [--log-dir DIR] [--app-data-dir DIR]
//                      [--sse-heartbeat-ms N]
//
// Prints "LISTENING <port>" on standard output once the API answers (--port 0 picks a free port);
// log lines go to standard error (and to DIR/mirel-agent.log.YYYY-MM-DD with --log-dir).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/env.hpp"
#include "base/process/heap.hpp"
#include "base/util/known_secrets.hpp"
#include "base/util/home.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"

namespace asio = boost::asio;
using mirel_agent_core::DrovikAgentRunner;

namespace {

constexpr std::string_view kMainLog = "mirel_agent_core::runner_main";

struct Args {
    mirel_agent_core::DrovikAgentRunnerConfig config;
    std::optional<std::filesystem::path> log_dir;
    std::chrono::milliseconds heartbeat = agent_runner::http_server::kProgressHeartbeat;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "mirel-agent-runner: " << problem << "\n"
              << "usage: mirel-agent-runner [--port N] [--workspace DIR] [--log-dir DIR] "
                 "[--app-data-dir DIR] [--sse-heartbeat-ms N]\n";
    std::exit(2);
}

unsigned long parse_number(const std::string& flag, const std::string& text, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value > max || text[0] == '-')
        usage(flag + " needs a number up to " + std::to_string(max));
    return value;
}

Args parse_args(int argc, char** argv) {
    Args args;
    args.config.backend_port = 8765;
    args.config.projects_dir = base::home_dir().value_or(".") / "mirel-workspace";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h")
            usage("help");
        if (i + 1 >= argc)
            usage(flag + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--port")
            args.config.backend_port = static_cast<std::uint16_t>(parse_number(flag, value, 65535));
        else if (flag == "--workspace")
            args.config.projects_dir = value;
        else if (flag == "--log-dir")
            args.log_dir = value;
        else if (flag == "--app-data-dir")
            args.config.app_data_dir = value;
        else if (flag == "--sse-heartbeat-ms")
            args.heartbeat = std::chrono::milliseconds(parse_number(flag, value, 86'400'000));
        else
            usage("unknown option " + flag);
    }
    if (args.heartbeat.count() == 0)
        usage("--sse-heartbeat-ms must be positive");
    return args;
}

asio::awaitable<void> serve(std::shared_ptr<DrovikAgentRunner> runner, std::promise<int>& done) {
    // Installed before the server answers, so a signal right after "LISTENING" is not lost.
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    auto started = co_await runner->start();
    if (!started) {
        MLOG_ERROR(kMainLog, "{}", started.error().display());
        std::fprintf(stderr, "%s\n", std::string(started.error().display()).c_str());
        done.set_value(1);
        co_return;
    }
    std::printf("LISTENING %u\n", static_cast<unsigned>(*runner->port()));
    std::fflush(stdout);

    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    MLOG_INFO(kMainLog, "收到信号 {}，正在停止", ec ? -1 : signal);
    co_await runner->stop();
    // Leaving the process: no agent may outlive it.
    co_await mirel_agent_core::stop_all_agents(runner->context()->registry);
    done.set_value(0);
}

}  // namespace

int main(int argc, char** argv) {
    mirel_agent_core::drop_inherited_sidecar_mark();  // before any thread
    base::configure_heap();  // before any thread
    Args args = parse_args(argc, argv);
    // The registry, index and proxy credentials every agent and npm run inherits.
    const base::SecretHold inherited(base::environment_secrets(base::process_env().snapshot()));

    base::log::LogOptions log;
    log.console_stream = stderr;
    log.file = args.log_dir.has_value();
    // Without --log-dir nothing is written there; the logger still wants a directory that exists.
    log.log_dir = args.log_dir.value_or(std::filesystem::temp_directory_path());
    if (!base::log::init_logging(std::move(log)))
        return 1;

    int code = 1;
    {
        base::Runtime rt(base::Runtime::default_loops());
        mirel_agent_core::DrovikAgentRunnerOptions options;
        options.progress_heartbeat = args.heartbeat;
        // The composition root of the runner program: its one runner works on the process's
        // tables.
        auto runner = std::make_shared<DrovikAgentRunner>(
            rt, agent_runner::process_runner_context(), std::move(args.config), std::move(options));
        std::promise<int> done;
        auto finished = done.get_future();
        rt.spawn(serve(runner, done));
        code = finished.get();
        runner.reset();
        rt.stop();
    }
    base::log::shutdown_logging();
    return code;
}
