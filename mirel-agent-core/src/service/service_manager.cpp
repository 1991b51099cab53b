#include "mirel-agent-core/src/service/service_manager.hpp"

#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/process/proc.hpp"
#include "base/util/optional_text.hpp"
#include "base/util/utf8.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Some(code) for a normal exit, None for an end through a signal.
std::string exit_code_text(const base::ExitStatus& status) {
    return base::some_or_none(status.code);
}

// The running state of a child slot, without reaping the child.
awaitable<std::pair<bool, std::optional<std::uint32_t>>> child_state(const ChildSlot& slot) {
    auto held = co_await slot->lock();
    if (!*held || (*held)->has_exited())
        co_return std::pair<bool, std::optional<std::uint32_t>>{false, std::nullopt};
    co_return std::pair<bool, std::optional<std::uint32_t>>{true, (*held)->pid()};
}

struct ChildStopTexts {
    const char* start;
    const char* not_running;
    const char* signal_failed;
    const char* timed_out;
    const char* wait_failed;
    const char* graceful;
    const char* exit_code;
};

constexpr ChildStopTexts kLanproxyTexts{
    "Stopping mirel-lanproxy...",
    "mirel-lanproxy is not running",
    "Failed to send kill signal, process may have exited: {}",
    "mirel-lanproxy stop timed out, process may still be terminating",
    "Error waiting for mirel-lanproxy: {}",
    "mirel-lanproxy stopped gracefully",
    "mirel-lanproxy stopped with exit code: {}"};

constexpr ChildStopTexts kMcpProxyTexts{
    "[McpProxy] 正在停止 MCP Proxy...",
    "[McpProxy] MCP Proxy is not running",
    "[McpProxy] Failed to send kill signal, process may have exited: {}",
    "[McpProxy] MCP Proxy stop timed out",
    "[McpProxy] Error waiting for mcp-proxy: {}",
    "[McpProxy] MCP Proxy stopped gracefully",
    "[McpProxy] MCP Proxy stopped with exit code: {}"};

// Kill, wait (bounded), log; the handle is dropped by the caller. Held slot stays locked.
awaitable<void> kill_and_wait(SidecarChild& child, const ChildStopTexts& t,
                              std::chrono::milliseconds limit) {
    if (auto killed = child.kill(); !killed)
        MLOG_WARN(kServicesLog, fmt::runtime(t.signal_failed), killed.error().display());
    auto status = co_await child.wait_for(limit);
    if (!status) {
        MLOG_WARN(kServicesLog, "{}", t.timed_out);
    } else if (!*status) {
        MLOG_WARN(kServicesLog, fmt::runtime(t.wait_failed), status->error().display());
    } else if ((*status)->success()) {
        MLOG_INFO(kServicesLog, "{}", t.graceful);
    } else {
        MLOG_INFO(kServicesLog, fmt::runtime(t.exit_code), exit_code_text(**status));
    }
}

// "--user-data-dir=<dir>" with <dir> below `sandbox`.
bool profile_inside(std::string_view arg, const std::filesystem::path& sandbox) {
    auto eq = arg.find('=');
    if (eq == std::string_view::npos)
        return false;
    auto dir = std::filesystem::path(arg.substr(eq + 1)).lexically_normal().string();
    auto root = sandbox.string();
    return dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == '/';
}

}  // namespace

ServiceManager::ServiceManager(base::Runtime& rt,
                               std::shared_ptr<agent_runner::RunnerContext> runner_context,
                               FileServerConfig file_server_config,
                               std::optional<LanproxyConfig> lanproxy_config,
                               McpProxyConfig mcp_proxy_config)
    : rt_(&rt),
      runner_context_(std::move(runner_context)),
      file_server_process_(std::make_shared<base::AsyncLocked<std::optional<SidecarChild>>>()),
      file_server_config_(std::make_shared<const FileServerConfig>(std::move(file_server_config))),
      lanproxy_process_(std::make_shared<base::AsyncLocked<std::optional<SidecarChild>>>()),
      lanproxy_config_(std::make_shared<const LanproxyConfig>(
          lanproxy_config ? std::move(*lanproxy_config) : LanproxyConfig::defaults())),
      drovik_runner_(std::make_shared<base::AsyncLocked<std::shared_ptr<DrovikAgentRunner>>>()),
      mcp_proxy_process_(std::make_shared<base::AsyncLocked<std::optional<SidecarChild>>>()),
      mcp_proxy_config_(std::make_shared<const McpProxyConfig>(std::move(mcp_proxy_config))) {}

awaitable<std::vector<ServiceInfo>> ServiceManager::status_all() {
    std::vector<ServiceInfo> out;

    bool fs_running = false;
    {
        auto held = co_await file_server_process_->lock();
        // A start command may end once its daemon runs: then the daemon's PID file tells.
        fs_running = *held && (!(*held)->has_exited() || co_await is_file_server_pid_alive());
    }
    if (fs_running) {
        MLOG_DEBUG(kServicesLog, "[Services] 文件服务运行中");
        out.push_back({ServiceType::MirelFileServer, ServiceState::running(), std::nullopt});
    } else {
        MLOG_DEBUG(kServicesLog, "[Services] 文件服务已停止");
        out.push_back({ServiceType::MirelFileServer, ServiceState::stopped(), std::nullopt});
    }

    auto [lp_running, lp_pid] = co_await child_state(lanproxy_process_);
    if (lp_running) {
        MLOG_DEBUG(kServicesLog, "[Services] 代理服务运行中, PID: {}", base::some_or_none(lp_pid));
        out.push_back({ServiceType::MirelLanproxy, ServiceState::running(), lp_pid});
    } else {
        MLOG_DEBUG(kServicesLog, "[Services] 代理服务已停止");
        out.push_back({ServiceType::MirelLanproxy, ServiceState::stopped(), std::nullopt});
    }

    bool runner_running = false;
    {
        auto held = co_await drovik_runner_->lock();
        runner_running = *held && (*held)->serving();
    }
    auto runner_state = runner_running ? ServiceState::running() : ServiceState::stopped();
    MLOG_DEBUG(kServicesLog, "[Services] Agent 服务状态: {}", to_debug_string(runner_state));
    out.push_back({ServiceType::Drovik, runner_state, std::nullopt});

    auto [mcp_running, mcp_pid] = co_await child_state(mcp_proxy_process_);
    if (mcp_running) {
        MLOG_DEBUG(kServicesLog, "[Services] MCP Proxy 运行中, PID: {}",
                   base::some_or_none(mcp_pid));
        out.push_back({ServiceType::McpProxy, ServiceState::running(), mcp_pid});
    } else {
        MLOG_DEBUG(kServicesLog, "[Services] MCP Proxy 已停止");
        out.push_back({ServiceType::McpProxy, ServiceState::stopped(), std::nullopt});
    }
    co_return out;
}

awaitable<base::Result<>> ServiceManager::stop_all() {
    MLOG_INFO(kServicesLog, "[Services] ========== 停止所有服务 ==========");

    MLOG_INFO(kServicesLog, "[Services] 1/4 停止 Agent 服务 (drovik)...");
    if (auto r = co_await stop_agent_runner(); r)
        MLOG_INFO(kServicesLog, "[Services]   - Agent 服务已停止");
    else
        MLOG_WARN(kServicesLog, "[Services]   - Agent 服务停止失败: {}", r.error().display());

    MLOG_INFO(kServicesLog, "[Services] 2/4 停止文件服务 (mirel-file-server)...");
    if (auto r = co_await stop_file_server(); r)
        MLOG_INFO(kServicesLog, "[Services]   - 文件服务已停止");
    else
        MLOG_WARN(kServicesLog, "[Services]   - 文件服务停止失败: {}", r.error().display());

    MLOG_INFO(kServicesLog, "[Services] 3/4 停止代理服务 (mirel-lanproxy)...");
    if (auto r = co_await stop_lanproxy(); r)
        MLOG_INFO(kServicesLog, "[Services]   - 代理服务已停止");
    else
        MLOG_WARN(kServicesLog, "[Services]   - 代理服务停止失败: {}", r.error().display());

    MLOG_INFO(kServicesLog, "[Services] 4/4 停止 MCP Proxy 服务...");
    if (auto r = co_await stop_mcp_proxy(); r)
        MLOG_INFO(kServicesLog, "[Services]   - MCP Proxy 已停止");
    else
        MLOG_WARN(kServicesLog, "[Services]   - MCP Proxy 停止失败: {}", r.error().display());

    MLOG_INFO(kServicesLog, "[Services] ========== 所有服务停止完成 ==========");
    co_return base::Result<>{};
}

awaitable<base::Result<>> ServiceManager::stop_agent_runner() {
    MLOG_INFO(kServicesLog, "[Drovik] 正在停止 Agent Runner...");
    auto held = co_await drovik_runner_->lock();
    if (*held) {
        auto runner = std::move(*held);
        held->reset();
        co_await runner->stop();
        MLOG_INFO(kServicesLog, "[Drovik] Agent Runner 已停止");
    } else {
        MLOG_INFO(kServicesLog, "[Drovik] Agent Runner 未运行");
    }
    co_return base::Result<>{};
}

awaitable<base::Result<>> ServiceManager::stop_file_server() {
    MLOG_INFO(kServicesLog, "[FileServer] ========== 停止文件服务 ==========");
    {
        auto held = co_await file_server_process_->lock();
        std::optional<SidecarChild> child = std::move(*held);
        held->reset();
        if (child) {
            if (auto killed = child->kill(); !killed)
                MLOG_DEBUG(kServicesLog, "[FileServer] Failed to send kill signal to start process: {}",
                           killed.error().display());
            auto status = co_await child->wait_for(timings_.file_server_wait);
            if (!status)
                MLOG_DEBUG(kServicesLog, "[FileServer] Start process wait timed out");
            else if (!*status)
                MLOG_DEBUG(kServicesLog, "[FileServer] Error waiting for start process: {}",
                           status->error().display());
            else
                MLOG_DEBUG(kServicesLog, "[FileServer] Start process exited with status: {}",
                           exit_code_text(**status));
        }
    }
    MLOG_INFO(kServicesLog, "[FileServer] 清理残留 PID 进程（如存在）...");
    co_await base::sleep(timings_.pid_file_pause);
    co_await kill_file_server_by_pid_file();
    co_await base::sleep(timings_.pid_file_recheck);
    if (co_await is_file_server_pid_alive()) {
        MLOG_ERROR(kServicesLog, "[FileServer] 无法停止 daemon 进程");
        co_return base::fail("Failed to stop mirel-file-server daemon");
    }
    MLOG_INFO(kServicesLog, "[FileServer] 文件服务已完全停止");
    co_return base::Result<>{};
}

awaitable<base::Result<>> ServiceManager::stop_lanproxy() {
    MLOG_INFO(kServicesLog, "{}", kLanproxyTexts.start);
    auto held = co_await lanproxy_process_->lock();
    std::optional<SidecarChild> child = std::move(*held);
    held->reset();
    if (!child) {
        MLOG_WARN(kServicesLog, "{}", kLanproxyTexts.not_running);
        co_return base::Result<>{};
    }
    co_await kill_and_wait(*child, kLanproxyTexts, timings_.child_wait);
    co_return base::Result<>{};
}

awaitable<base::Result<>> ServiceManager::stop_mcp_proxy() {
    MLOG_INFO(kServicesLog, "{}", kMcpProxyTexts.start);
    auto held = co_await mcp_proxy_process_->lock();
    std::optional<SidecarChild> child = std::move(*held);
    held->reset();
    if (!child)
        MLOG_WARN(kServicesLog, "{}", kMcpProxyTexts.not_running);
    else
        co_await kill_and_wait(*child, kMcpProxyTexts, timings_.child_wait);
    child.reset();
    // Also when nothing ran: the browser of an earlier run may still be there.
    co_await kill_leftover_chrome_processes(timings_.chrome_pause);
    co_return base::Result<>{};
}

awaitable<void> kill_leftover_chrome_processes(std::chrono::milliseconds pause) {
    constexpr std::string_view kProfile = "chrome-devtools-mcp/chrome-profile";
    base::ProcessSpec process_spec;
    process_spec.program = "pgrep";
    process_spec.args = {"-f", std::string(kProfile)};
    process_spec.env = base::process_env().snapshot();
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await base::run_command(ex, std::move(process_spec),
                                          std::chrono::milliseconds(kHelperCommandLimit));
    if (!out)
        co_return;
    const auto sandbox = test_sandbox_dir();
    std::vector<std::string> pids;
    std::istringstream in(base::to_valid_utf8(out->out));
    std::string line;
    while (std::getline(in, line)) {
        auto b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos)
            continue;
        auto text = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
        if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto pid = static_cast<pid_t>(std::stoul(text));
        // Only our own browsers started with the DevTools MCP server's profile directory.
        if (!process_is_ours(pid))
            continue;
        bool has_profile = false;
        for (auto& arg : base::process_args(pid))
            if (arg.find(kProfile) != std::string::npos && arg.starts_with("--user-data-dir") &&
                (!sandbox || profile_inside(arg, *sandbox)))
                has_profile = true;
        if (has_profile)
            pids.push_back(text);
    }
    if (pids.empty())
        co_return;
    MLOG_WARN(kServicesLog, "[McpProxy] 检测到 {} 个残留的 Chrome DevTools 进程，正在终止",
              pids.size());
    for (auto& pid : pids) {
        MLOG_INFO(kServicesLog, "[McpProxy] 终止残留 Chrome 进程 PID: {}", pid);
        base::ProcessSpec kill;
        kill.program = "kill";
        kill.args = {"-9", pid};
        kill.env = base::process_env().snapshot();
        auto killed = co_await base::run_command(ex, std::move(kill),
                                                 std::chrono::milliseconds(kHelperCommandLimit));
        if (!killed)
            MLOG_WARN(kServicesLog, "[McpProxy] 终止进程 {} 失败: {}", pid,
                      killed.error().display());
    }
    co_await base::sleep(pause);
}

}  // namespace mirel_agent_core
