#include "mirel-agent-core/src/service/mcp_proxy.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/process/proc.hpp"
#include "base/util/known_secrets.hpp"
#include "base/util/optional_text.hpp"
#include "base/util/path_inside.hpp"
#include "base/util/text.hpp"
#include "mirel-agent-core/src/service/leftover_processes.hpp"
#include "mirel-agent-core/src/service/output_forwarding.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr ChildStopTexts kMcpProxyTexts{
    "[McpProxy] 正在停止 MCP Proxy...",
    "[McpProxy] MCP Proxy is not running",
    "[McpProxy] Failed to send kill signal, process may have exited: {}",
    "[McpProxy] MCP Proxy stop timed out",
    "[McpProxy] Error waiting for mcp-proxy: {}",
    "[McpProxy] MCP Proxy stopped gracefully",
    "[McpProxy] MCP Proxy stopped with exit code: {}"};

// "--user-data-dir=<dir>" with <dir> below `sandbox`.
bool profile_inside(std::string_view arg, const std::filesystem::path& sandbox) {
    auto eq = arg.find('=');
    return eq != std::string_view::npos &&
           base::path_inside(std::filesystem::path(arg.substr(eq + 1)), sandbox);
}

}  // namespace

McpProxyConfig McpProxyConfig::startup_default() {
    McpProxyConfig c;
    c.bin_path = "mcp-proxy";
    c.port = 18099;
    c.host = "127.0.0.1";
    c.config_json = R"({"mcpServers":{}})";
    return c;
}

std::string redact_mcp_config(std::string_view config_json) {
    auto parsed = shared_types::json::parse_bounded(config_json);
    if (!parsed) return base::log::escape_control(base::mask_secrets_in_line(config_json));
    if (auto servers = parsed->find("mcpServers");
        servers != parsed->end() && servers->is_object()) {
        for (auto& [name, server] : servers->items())
            shared_types::mask_mcp_server(server);
    }
    shared_types::mask_json(*parsed);
    return parsed->dump();
}

namespace {

constexpr std::string_view kDevToolsProfile = "chrome-devtools-mcp/chrome-profile";

constexpr std::string_view kDevToolsPackage = "chrome-devtools-mcp";

// Our own browser started with the DevTools MCP server's profile directory (inside the test
// sandbox, when there is one).
bool is_devtools_browser(pid_t pid, const ProcessFamily& family,
                         const std::vector<std::string>& marks,
                         const std::optional<std::filesystem::path>& sandbox) {
    if (!process_is_ours(pid) ||
        !(family.contains(pid) || base::process_environ_holds(pid, marks)))
        return false;
    for (auto& arg : base::process_args(pid))
        if (arg.find(kDevToolsProfile) != std::string::npos && arg.starts_with("--user-data-dir") &&
            (!sandbox || profile_inside(arg, *sandbox)))
            return true;
    return false;
}

}  // namespace

std::optional<fs::path> devtools_installation(const std::optional<std::string>& packages_dir,
                                              const base::EnvTable& env) {
    if (!packages_dir || !fs::path(*packages_dir).is_absolute())
        return std::nullopt;
    std::error_code ec;
    auto dir = fs::canonical(fs::path(*packages_dir) / "node_modules" / kDevToolsPackage, ec);
    if (ec)
        return std::nullopt;
    if (auto sandbox = test_sandbox_dir(env);
        sandbox && !base::path_inside(dir, fs::weakly_canonical(*sandbox, ec)))
        return std::nullopt;
    return dir;
}

std::string mark_mcp_servers(const std::string& config_json, std::string_view mark) {
    const auto eq = mark.find('=');
    if (eq == std::string_view::npos)
        return config_json;
    const std::string name(mark.substr(0, eq));
    const std::string value(mark.substr(eq + 1));
    auto parsed = shared_types::json::parse_bounded_ordered(config_json);
    if (!parsed || !parsed->is_object())
        return config_json;
    auto servers = parsed->find("mcpServers");
    if (servers == parsed->end() || !servers->is_object())
        return config_json;
    bool marked = false;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        auto& server = it.value();
        if (!server.is_object())
            continue;
        auto command = server.find("command");
        if (command == server.end() || !command->is_string())
            continue;
        // An `env` of another kind is the proxy's to refuse.
        auto env = server.find("env");
        if (env != server.end() && !env->is_object() && !env->is_null())
            continue;
        server["env"][name] = value;
        marked = true;
    }
    if (!marked)
        return config_json;
    try {
        return parsed->dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return config_json;
    }
}

awaitable<std::vector<base::HeldProcess>> find_leftover_chrome_processes(
    base::Runtime& rt, const ProcessFamily& family, const std::vector<std::string>& marks) {
    // None of ours can be among them.
    if (family.empty() && marks.empty())
        co_return std::vector<base::HeldProcess>{};
    auto found = co_await pgrep_pids(std::string(kDevToolsProfile), false);
    if (!found)
        co_return std::vector<base::HeldProcess>{};
    // /proc reads, one per candidate: kept off the event loop.
    co_return co_await rt.spawn_blocking([&found, &family, &marks] {
        const auto sandbox = test_sandbox_dir();
        return base::hold_all_if(
            *found, [&](pid_t pid) { return is_devtools_browser(pid, family, marks, sandbox); });
    });
}

awaitable<void> kill_leftover_chrome_processes(base::Runtime& rt, const ProcessFamily& family,
                                               std::vector<std::string> marks,
                                               std::chrono::milliseconds pause) {
    const auto found = co_await find_leftover_chrome_processes(rt, family, marks);
    co_await end_leftovers(
        "McpProxy", found,
        fmt::format("[McpProxy] 检测到 {} 个残留的 Chrome DevTools 进程，正在终止", found.size()),
        "[McpProxy] 终止残留 Chrome 进程 PID: {}", pause);
}

McpProxyService::McpProxyService(base::Runtime& rt, const StopTimings& stops,
                                 const StartTimings& starts, McpProxyConfig config)
    : SidecarService(rt, stops, starts),
      config_(std::make_shared<const McpProxyConfig>(std::move(config))) {}

awaitable<ServiceInfo> McpProxyService::status() {
    return child_status(ServiceType::McpProxy,
                        "[Services] MCP Proxy 运行中, PID: {}",
                        "[Services] MCP Proxy 已停止");
}


std::vector<std::string> McpProxyService::installations(const std::optional<std::string>& started) {
    std::lock_guard lock(installations_mu_);
    if (installations_.empty() && config_->packages_dir)
        installations_.push_back(*config_->packages_dir);
    if (started && std::find(installations_.begin(), installations_.end(), *started) ==
                       installations_.end())
        installations_.push_back(*started);
    return installations_;
}

awaitable<void> McpProxyService::end_devtools_leftovers(const std::vector<std::string>& installations,
                                                        ProcessFamily family) {
    ProcessMatcher servers;
    servers.pattern = std::string(kDevToolsPackage);
    for (const auto& dir : installations) {
        if (auto own = devtools_installation(dir))
            servers.trees.push_back(*own);
        if (auto mark = sidecar_mark(dir))
            servers.marks.push_back(*mark);
    }
    servers.family = std::move(family);
    // A browser is known by the server above it, and the servers' kill orphans it.
    const auto roots = base::pids_of(co_await find_processes_matching(rt_, servers));
    servers.family.add(co_await rt_.spawn_blocking([&roots] { return ProcessFamily::below(roots); }));
    co_await kill_leftover_chrome_processes(rt_, servers.family, servers.marks, stops_.chrome_pause);
    co_await kill_leftovers(rt_, "McpProxy", servers, kDevToolsPackage, true);
}

namespace {

// The proxies of ours: marked for one of `installations` and, with `program` (a start's
// clean-up), every run of that program.
ProcessMatcher proxy_matcher(const std::vector<std::string>& installations,
                             const std::optional<std::string>& program) {
    ProcessMatcher proxies = program ? ProcessMatcher::sidecar("mcp-proxy", *program) : ProcessMatcher{};
    proxies.pattern = "mcp-proxy";
    for (const auto& dir : installations)
        if (auto mark = sidecar_mark(dir)) proxies.marks.push_back(*mark);
    return proxies;
}

}  // namespace

awaitable<base::Result<>> McpProxyService::stop() {
    MLOG_INFO(kServicesLog, "{}", kMcpProxyTexts.start);
    auto held = co_await slot_->lock();
    const auto ours = installations();
    std::optional<pid_t> running;
    if (*held && !(*held)->has_exited())
        if (auto pid = (*held)->pid()) running = static_cast<pid_t>(*pid);
    // A proxy that outlived the application that started it (killed) is known by its mark alone.
    auto orphans = co_await find_processes_matching(rt_, proxy_matcher(ours, std::nullopt));
    std::erase_if(orphans, [&](const base::HeldProcess& p) { return p.pid() == running; });
    // The browsers leave the group (their servers open them detached), and the group's kill
    // orphans them: they are known as ours only while a proxy is above them, or by their mark.
    auto roots = base::pids_of(orphans);
    if (running) roots.push_back(*running);
    ProcessFamily family =
        co_await rt_.spawn_blocking([&roots] { return ProcessFamily::below(roots); });
    co_await stop_held_child(*held, kMcpProxyTexts, stops_.child_wait);
    // With no proxy too: a server whose proxy died holds its browser and the profile.
    co_await end_devtools_leftovers(ours, std::move(family));
    co_await end_sidecar_leftovers("McpProxy", orphans, "mcp-proxy");
    co_return base::Result<>{};
}

// Leftovers of the MCP proxy, of the DevTools MCP servers of our installation, marked or below a
// proxy of ours, and of their browsers. What is ours is found before anything is killed: a
// browser is known by the server or proxy above it, and the kill of either orphans it.
awaitable<void> McpProxyService::clean_leftovers(const McpProxyConfig& config) {
    MLOG_INFO(kServicesLog, "[McpProxy] 开始清理残留进程...");
    const auto ours = installations(config.packages_dir);
    const auto proxies = co_await find_processes_matching(rt_, proxy_matcher(ours, config.bin_path));
    auto roots = base::pids_of(proxies);
    auto held = co_await child_state();
    if (held.first && held.second)
        roots.push_back(static_cast<pid_t>(*held.second));
    co_await end_devtools_leftovers(
        ours, co_await rt_.spawn_blocking([&roots] { return ProcessFamily::below(roots); }));
    co_await end_sidecar_leftovers("McpProxy", proxies, "mcp-proxy");
    MLOG_INFO(kServicesLog, "[McpProxy] 残留进程清理完成");
}

awaitable<base::Result<>> McpProxyService::start(McpProxyConfig config) {
    // The servers' tokens, passwords and env values, held before the first record names them and
    // while the proxy may print them. Of the configuration as given: the mark added below is the
    // application's own data directory, no secret.
    const auto given = shared_types::mcp_config_secrets(config.config_json);
    const base::SecretHold held(given);
    MLOG_INFO(kServicesLog, "[McpProxy] ========== 启动 MCP Proxy 服务 ==========");
    MLOG_INFO(kServicesLog,
              "[McpProxy] 配置: bin_path={}, port={}, host={}, config_json={}, node_bin_path={}, "
              "log_dir={}",
              config.bin_path, config.port, config.host, redact_mcp_config(config.config_json),
              shared_types::json::quote_optional(config.node_bin_path),
              shared_types::json::quote_optional(config.log_dir));
    co_await clean_leftovers(config);
    MLOG_INFO(kServicesLog, "[McpProxy] 可执行文件路径: {}", config.bin_path);
    MLOG_INFO(kServicesLog, "[McpProxy] 监听地址: {}:{}", config.host, config.port);
    if (config.log_dir) MLOG_INFO(kServicesLog, "[McpProxy] 日志目录: {}", *config.log_dir);

    std::string path = build_child_path();
    if (config.node_bin_path && !config.node_bin_path->empty()) {
        MLOG_INFO(kServicesLog, "[McpProxy] 添加 Node.js bin 到 PATH 最前面: {}",
                  *config.node_bin_path);
        path = fmt::format("{}{}{}", *config.node_bin_path, ":", path);
    }
    // What the proxy, its servers and their browsers run with: known as ours whatever they
    // later show on their command lines.
    const auto mark = sidecar_mark(config.packages_dir);
    std::string served = mark ? mark_mcp_servers(config.config_json, *mark) : config.config_json;
    std::vector<std::string> args{"proxy", "--port", std::to_string(config.port), "--host",
                                  config.host, "--config", served};
    if (config.log_dir) {
        std::string dir(base::trim_ascii(*config.log_dir));
        if (!dir.empty()) {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) MLOG_WARN(kServicesLog, "[McpProxy] 创建日志目录失败 {}: {}", dir, ec.message());
            args.push_back("--log-dir");
            args.push_back(dir);
        }
    }
    std::vector<std::string> logged_args = args;
    logged_args[6] = redact_mcp_config(served);
    MLOG_INFO(kServicesLog, "[McpProxy] 实际启动命令: program={} args={}", config.bin_path,
              format_args_for_log(logged_args));

    if (auto free = require_free_port("McpProxy", "mcp-proxy", config.port); !free) co_return free;

    base::ProcessSpec process_spec;
    process_spec.program = config.bin_path;
    process_spec.args = std::move(args);
    process_spec.env = sidecar_env({});
    process_spec.env["PATH"] = path;
    if (mark)
        process_spec.env[std::string(kSidecarMarkVariable)] =
            mark->substr(kSidecarMarkVariable.size() + 1);
    process_spec.stdin_mode = base::Stdio::Inherit;
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Pipe;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec), given);
    if (!child) co_return start_failure("McpProxy", "mcp-proxy", child.error().message);
    spawn_output_forwarders(ex, "McpProxy", child->take_stdout(), child->take_stderr(),
                            child->secrets());
    co_await hold(std::move(*child));
    constexpr std::string_view kExitedText =
        "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件";
    if (co_await exited_early(starts_.early_exit_check))
        co_return base::fail(std::string(kExitedText));
    std::string probe_host = config.host == "0.0.0.0" ? "127.0.0.1" : config.host;
    auto ready = co_await wait_for_port(probe_host, config.port, starts_.mcp_proxy_ready,
                                        std::chrono::milliseconds(700),
                                        std::chrono::milliseconds(500));
    // Whoever answers on the port, a proxy that has ended is not serving.
    if (ready && co_await child_exited()) {
        MLOG_ERROR(kServicesLog, "[McpProxy] 健康检查失败: {}", kExitedText);
        drop_child();
        co_return base::fail(std::string(kExitedText));
    }
    if (!ready) {
        auto text = fmt::format(
            "MCP Proxy 健康检查超时: 等待 {}s 后 {} 仍未就绪",
            std::chrono::duration_cast<std::chrono::seconds>(starts_.mcp_proxy_ready).count(),
            ready.error().message);
        MLOG_ERROR(kServicesLog, "[McpProxy] 健康检查失败: {}", text);
        drop_child();
        co_return base::fail(text);
    }
    MLOG_INFO(kServicesLog, "[McpProxy] 服务就绪 (port {})", config.port);
    MLOG_INFO(kServicesLog, "[McpProxy] 进程启动成功");
    co_return base::Result<>{};
}

}  // namespace mirel_agent_core
