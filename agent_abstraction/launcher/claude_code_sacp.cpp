#include "agent_abstraction/launcher/claude_code_sacp.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_abstraction/launcher/agent_command.hpp"
#include "agent_abstraction/launcher/agent_guard.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/process/proc.hpp"
#include "base/util/given_secrets.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace agent_abstraction::launcher {

namespace asio = boost::asio;
namespace acp = shared_types::acp;

namespace {

asio::awaitable<void> stop_group_in_background(base::Child child) {
    (void)co_await base::stop_group_gracefully(child, kGracefulStopWait);
}

// The child between its spawn and the hand-over to the reaper. A launch that fails or is
// abandoned in that time must not leave the agent (and the MCP servers it started) running.
class HalfStartedAgent {
  public:
    HalfStartedAgent(asio::any_io_executor ex, base::Child child, base::CancellationToken token)
        : ex_(std::move(ex)), child_(std::move(child)), token_(std::move(token)) {}
    HalfStartedAgent(const HalfStartedAgent&) = delete;
    HalfStartedAgent& operator=(const HalfStartedAgent&) = delete;

    ~HalfStartedAgent() {
        if (!child_) {
            return;
        }
        // Abandoned: the rest of the stop cannot be awaited here.
        try {
            token_.cancel();
            (void)child_->signal_group(SIGTERM);
            base::spawn(ex_, stop_group_in_background(std::move(*child_)));
        } catch (...) {
            // The child's own destructor still reaps it.
        }
    }

    base::Child& child() { return *child_; }
    base::Child release() {
        auto child = std::move(*child_);
        child_.reset();
        return child;
    }

    // Token, SIGTERM to the group, 500 ms, SIGKILL, reap.
    asio::awaitable<void> stop() {
        token_.cancel();
        auto child = release();
        MLOG_WARN(kSacpLog, "[SACP] 启动失败，终止 Agent 进程组: pgid={}", child.pgid());
        auto report = co_await base::stop_group_gracefully(child, kGracefulStopWait);
        if (!report.status) {
            MLOG_WARN(kSacpLog, "[SACP] 终止 Agent 进程组失败: pgid={}, error={}", child.pgid(),
                      report.status.error().display());
        }
    }

  private:
    asio::any_io_executor ex_;
    std::optional<base::Child> child_;
    base::CancellationToken token_;
};

std::unexpected<LaunchError> launch_error(LaunchError::Kind kind, std::string message,
                                          std::string cause = {}) {
    return std::unexpected(LaunchError{kind, std::move(message), std::move(cause)});
}

// The process environment with the agent's entries on top. An inherited CLAUDE_CONFIG_DIR that
// the agent would resolve against its project directory is dropped too.
base::EnvMap child_environment(const base::EnvMap& agent_env) {
    auto env = base::process_env().merged_with(agent_env);
    if (auto it = env.find("CLAUDE_CONFIG_DIR");
        it != env.end() && !usable_claude_config_dir(it->second)) {
        MLOG_WARN(kSacpLog,
                  "[SACP] ⚠️ 忽略无效的 CLAUDE_CONFIG_DIR（须为绝对路径）: {}",
                  shared_types::json::quote_text(it->second));
        env.erase(it);
    }
    return env;
}

// What the agent is given that must never show up in the log or an answer through its stderr:
// secret-looking variables of its whole environment (the runner's own, which it inherits, too)
// and the credentials in the addresses there (a registry, index or proxy), the program, arguments
// and environment overrides a request named, what its MCP servers carry (env and header values,
// secret arguments, addresses' credentials), and the API key.
std::vector<std::string> secrets_given(
    const AgentCommand& cmd, const base::EnvMap& env,
    const std::vector<acp::McpServer>& mcp_servers,
    const std::optional<shared_types::ModelProviderConfig>& model) {
    std::vector<std::string> out = base::environment_secrets(env);
    const auto add = [&out](std::vector<std::string> more) {
        out.insert(out.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    };
    if (cmd.custom) {
        add(shared_types::given_arg_secrets({cmd.command}));
        add(shared_types::given_arg_secrets(cmd.args));
    }
    for (const auto& name : cmd.override_names) {
        if (auto it = cmd.env.find(name); it != cmd.env.end())
            add(base::named_value_secrets(name, it->second, true));
    }
    for (const auto& server : mcp_servers) {
        auto carried = shared_types::mcp_server_secrets(nlohmann::json(server));
        out.insert(out.end(), std::make_move_iterator(carried.begin()),
                   std::make_move_iterator(carried.end()));
    }
    if (model && !model->api_key.empty())
        out.push_back(model->api_key);
    return out;
}

// How often the end of an agent is looked at where pidfds are refused (it is the start's delay).
constexpr std::chrono::milliseconds kExitPollInterval{20};

// True once child `pid` has ended; it is not reaped here (ECHILD: reaped already).
bool child_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

// Fires `exited` when process `pid` has ended (its pidfd turns readable), until `stop`.
void watch_exit(asio::any_io_executor ex, pid_t pid, base::CancellationToken exited,
                base::CancellationToken stop) {
    base::UniqueFd fd = base::open_pidfd(pid);
    if (!fd) {
        // No pidfds on this system: an agent that exits at start must not wait out the start's
        // time limits, so its end is polled for.
        base::spawn(
            ex,
            [](pid_t pid, base::CancellationToken exited,
               base::CancellationToken stop) -> asio::awaitable<void> {
                while (!child_ended(pid)) {
                    if (!co_await base::until_cancelled(stop, base::sleep(kExitPollInterval)))
                        co_return;
                }
                exited.cancel();
            }(pid, std::move(exited), std::move(stop)));
        return;
    }
    asio::posix::stream_descriptor pidfd(ex, fd.release());
    base::spawn(ex, [](asio::posix::stream_descriptor pidfd, base::CancellationToken exited,
                       base::CancellationToken stop) -> asio::awaitable<void> {
        auto ready = co_await base::until_cancelled(
            stop, pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::as_tuple(asio::use_awaitable)));
        if (ready && !std::get<0>(*ready))
            exited.cancel();
    }(std::move(pidfd), std::move(exited), std::move(stop)));
}

// The start-up failure of an agent that exited: its status and the last lines of its stderr.
// Nothing when it has not exited within kExitAtStartWait after all.
asio::awaitable<std::optional<std::string>> exit_report(base::Child& child,
                                                        StderrRecord& stderr_record) {
    auto status = co_await base::with_timeout(child.wait_exit(), kExitAtStartWait);
    if (!status || !*status)
        co_return std::nullopt;
    // What it wrote last is usually why: let the reader get to the end of the pipe (a
    // descendant may hold it open, hence the limit).
    co_await base::with_timeout(stderr_record.ended.cancelled(), kExitAtStartWait);
    std::string text = fmt::format("智能体进程启动后即退出（{}）", (*status)->describe());
    if (auto tail = stderr_record.tail(); !tail.empty())
        text += fmt::format("，stderr 最后输出：\n{}", tail);
    co_return text;
}

}  // namespace

asio::awaitable<base::Result<StartedAgent, LaunchError>> start_claude_code_agent(
    asio::any_io_executor ex, agent_config::AgentStartConfig config, std::string project_id,
    std::filesystem::path working_dir,
    std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::string> service_uuid, std::shared_ptr<session::SessionNotifier> notifier,
    session::AcpTimings timings) {
    auto resolved =
        co_await agent_config::resolve_default_agent(config.use_computer_config, model_provider);
    auto cmd = choose_agent_command(resolved, config.agent_server, model_provider);

    auto [prompt_tx, prompt_rx] =
        base::channel<acp::PromptRequest>(session::kRequestChannelCapacity);
    auto [cancel_tx, cancel_rx] =
        base::channel<session::SessionCancelRequest>(session::kRequestChannelCapacity);
    auto [session_id_tx, session_id_rx] = base::oneshot<std::string>();
    base::CancellationToken cancel_token;
    MLOG_INFO(kSacpLog, "[SACP] 项目工作目录: {}", working_dir.string());

    auto mcp_servers = choose_mcp_servers(config.mcp_servers, resolved.context_servers);
    add_launch_variables(cmd, working_dir, project_id, service_uuid);
    MLOG_DEBUG(kSacpLog, "[SACP] 🔓 非代理模式，使用真实 API Key 和 Base URL");
    log_launch(cmd, working_dir);

    base::ProcessSpec process;
    process.program = cmd.command;
    process.args = cmd.args;
    process.env = child_environment(cmd.env);
    process.cwd = working_dir;
    process.stdin_mode = base::Stdio::Pipe;
    process.stdout_mode = base::Stdio::Pipe;
    process.stderr_mode = base::Stdio::Pipe;
    process.new_process_group = true;
    // The guard leads the group and takes it down when this process dies, however it dies.
    base::Result<> guarded;
    if (auto guard = agent_guard_program())
        guarded = run_under_guard(process, *guard);
    auto spawned = guarded ? base::spawn(ex, process) : base::Result<base::Child>(std::unexpected(guarded.error()));
    if (!spawned) {
        MLOG_ERROR(kSacpLog, "{}: {}", kSpawnFailedText, spawned.error().display());
        co_return launch_error(LaunchError::Kind::Spawn, std::string(kSpawnFailedText),
                               spawned.error().display());
    }
    const pid_t pid = spawned->pid();
    MLOG_INFO(kSacpLog, "[SACP] Claude Code ACP 子进程已启动，PID: {}", pid);
    HalfStartedAgent agent(ex, std::move(*spawned), cancel_token);

    auto agent_stdin = agent.child().take_stdin();
    auto agent_stdout = agent.child().take_stdout();
    auto agent_stderr = agent.child().take_stderr();
    for (auto [missing, name] :
         {std::pair{!agent_stdin, "stdin"}, std::pair{!agent_stdout, "stdout"},
          std::pair{!agent_stderr, "stderr"}}) {
        if (missing) {
            co_await agent.stop();
            co_return launch_error(LaunchError::Kind::MissingPipe,
                                   fmt::format("[SACP] 无法获取子进程 {}", name));
        }
    }
    // Read from the start: an agent that writes much to stderr before its session exists would
    // otherwise block on the full pipe, and a failed start-up's reason would never be logged.
    auto stderr_record = std::make_shared<StderrRecord>(
        secrets_given(cmd, process.env, mcp_servers, model_provider));
    base::spawn(ex, forward_agent_stderr(std::move(*agent_stderr), cancel_token, stderr_record));

    auto abnormal_exit = std::make_shared<std::atomic<bool>>(false);
    auto startup_output_ended = std::make_shared<std::atomic<bool>>(false);
    session::AcpSessionParams params{
        .config = std::move(config),
        .project_id = project_id,
        .cwd = working_dir,
        .mcp_servers = std::move(mcp_servers),
        .cancel_token = cancel_token,
        .abnormal_exit = abnormal_exit,
        .prompt_rx = std::move(prompt_rx),
        .cancel_rx = std::move(cancel_rx),
        .notifier = std::move(notifier),
        .session_id_tx = std::move(session_id_tx),
        .startup_output_ended = startup_output_ended,
        .timings = timings,
        .end_agent = [group = agent.child().group()] { (void)group.signal(SIGKILL); },
    };
    session::open_acp_connection(ex, std::move(*agent_stdin), std::move(*agent_stdout),
                                 std::move(params));

    // An agent that exits before it has a session ends the wait at once.
    base::CancellationToken exited;
    base::CancellationToken stop_watch;
    watch_exit(ex, pid, exited, stop_watch);
    auto answer = co_await base::until_cancelled(exited, session_id_rx.recv());
    stop_watch.cancel();
    // Exited, or its output ended (it is exiting): not a time-out. A time-out may make the
    // agent exit too, when its input closes, which is not why the start failed.
    if (!answer || (!*answer && startup_output_ended->load())) {
        if (auto text = co_await exit_report(agent.child(), *stderr_record)) {
            MLOG_ERROR(kSacpLog, "[SACP] 智能体启动失败: {}", *text);
            co_await agent.stop();
            co_return launch_error(LaunchError::Kind::Startup, std::move(*text));
        }
    }
    auto session_id = answer ? std::move(*answer) : std::nullopt;
    if (!session_id) {
        MLOG_ERROR(kSacpLog, "[SACP] 智能体初始化超时: {}", "channel closed");
        co_await agent.stop();
        co_return launch_error(LaunchError::Kind::Startup, std::string(kStartupFailedText));
    }
    MLOG_INFO(kSacpLog, "[SACP] Claude Code ACP Agent 服务启动完成，会话 ID: {}", *session_id);

    if (pid <= 0) {
        auto text = fmt::format("[LifecycleGuard] 子进程 PID 为 0，这是无效的 PID: project_id={}",
                                project_id);
        MLOG_ERROR(kLifecycleLog, "{}", text);
        co_await agent.stop();
        co_return launch_error(LaunchError::Kind::InvalidPid, std::move(text));
    }
    auto group = agent.child().group();
    base::spawn(ex, run_process_reaper(project_id, agent.release(), cancel_token, abnormal_exit));
    auto guard =
        std::make_shared<AgentLifecycleGuard>(project_id, *session_id, cancel_token, group);
    MLOG_INFO(kLifecycleLog,
              "[LifecycleGuard] 创建 Claude Agent 守卫: project_id={}, pgid={}, session_id={}",
              project_id, guard->pgid(), *session_id);

    co_return StartedAgent{
        .session_id = std::make_shared<const std::string>(std::move(*session_id)),
        .prompt_tx = std::move(prompt_tx),
        .cancel_tx = std::move(cancel_tx),
        .lifecycle = std::move(guard),
    };
}

}  // namespace agent_abstraction::launcher
