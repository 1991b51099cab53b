/*
 * Runs the MCP proxy as the slot's child and cleans up the process tree below it: the servers it
 * launches and the browsers that a DevTools server opens. Both stop and start collect that tree
 * before they kill anything, sort it into browsers, servers and others by command line, and end
 * the groups in that order. A start then writes the mark into the configuration's servers, checks
 * that the port is free, spawns the proxy and waits for the port to answer. The installations
 * served so far are kept under a mutex, so a later clean-up covers earlier starts too.
 */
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
    // Without a parse no field can be told from another, so the text is masked as a plain line and
    // its control characters are escaped to keep it to one log record.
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

// Also the beginning of kDevToolsProfile, so a profile path contains it; names_devtools_server has
// to leave such hits out.
constexpr std::string_view kDevToolsPackage = "chrome-devtools-mcp";

// A browser started with the DevTools MCP server's profile directory. A helper of Chromium has
// its title in place of its arguments: the words of one argument are looked at too.
bool is_devtools_browser(const std::vector<std::string>& args) {
    // An ordinary argument without spaces is a single word. A title such as "chrome
    // --type=gpu-process --user-data-dir=/h/chrome-devtools-mcp/chrome-profile" matches on its
    // third word.
    for (const auto& arg : args) {
        std::string_view rest = arg;
        while (!rest.empty()) {
            // find gives npos for the last word, and the cap turns that into its length; the cap
            // below likewise keeps space + 1 within the text.
            const auto space = std::min(rest.find(' '), rest.size());
            const std::string_view word = rest.substr(0, space);
            if (word.starts_with("--user-data-dir=") && word.find(kDevToolsProfile) != std::string_view::npos)
                return true;
            rest.remove_prefix(std::min(space + 1, rest.size()));
        }
    }
    return false;
}

// Runs the server's package: its program or title, or the script an interpreter runs (the
// server, its watchdog), names it otherwise than as the browsers' profile directory. Further
// arguments may name it as a proxy's configuration does.
bool names_devtools_server(const std::vector<std::string>& args) {
    // Every occurrence is tried, because one argument may hold both forms: a hit that begins the
    // profile path is passed over and the search goes on one character later. With "node" and
    // "/p/node_modules/chrome-devtools-mcp/index.js" the second argument matches.
    for (std::size_t i = 0; i < args.size() && i < 2; ++i)
        for (auto at = args[i].find(kDevToolsPackage); at != std::string::npos;
             at = args[i].find(kDevToolsPackage, at + 1))
            if (!std::string_view(args[i]).substr(at).starts_with(kDevToolsProfile))
                return true;
    return false;
}

}  // namespace

std::optional<fs::path> devtools_installation(const std::optional<std::string>& packages_dir,
                                              const base::EnvTable& env) {
    // A relative directory would be resolved against the current working directory and could name
    // a tree that is not ours.
    if (!packages_dir || !fs::path(*packages_dir).is_absolute())
        return std::nullopt;
    std::error_code ec;
    auto dir = fs::canonical(fs::path(*packages_dir) / "node_modules" / kDevToolsPackage, ec);
    if (ec || !allowed_by_test_sandbox(dir, env))
        return std::nullopt;
    return dir;
}

// Splits `mark` at its first '=' and puts it in front of the env of each server that has a
// command: NAME=v turns {"command":"x","env":{"A":"1"}} into
// {"command":"x","env":{"NAME":"v","A":"1"}}. Whatever keeps it from doing so returns the text as
// given, leaving the proxy to judge it. The ordered parse keeps the members in the user's order.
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
        // First, as in the proxy's own environment.
        auto given = nlohmann::ordered_json::object();
        given[name] = value;
        // A variable of the same name in the configuration is dropped, or it would overwrite the
        // mark. A null env counts as missing.
        if (env != server.end() && env->is_object())
            for (auto var = env->begin(); var != env->end(); ++var)
                if (var.key() != name)
                    given[var.key()] = var.value();
        server["env"] = std::move(given);
        marked = true;
    }
    // Returning the given text instead of a fresh dump keeps its formatting when nothing changed.
    if (!marked)
        return config_json;
    try {
        // Throws on a string that is not valid UTF-8; the proxy then gets the unmarked text.
        return parsed->dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return config_json;
    }
}

awaitable<McpLeftovers> find_mcp_leftovers(base::Runtime& rt, base::OwnProcessQuery query) {
    auto found = co_await find_leftovers(rt, "McpProxy", std::move(query));
    // Their arguments, read off the event loop.
    co_return co_await rt.spawn_blocking([&found] {
        McpLeftovers sorted;
        // Each handle moves into exactly one group. A process whose arguments come back empty fits
        // neither test and lands in `others`.
        for (auto& process : found) {
            const auto args = base::process_args(process.pid());
            if (is_devtools_browser(args))
                sorted.browsers.push_back(std::move(process));
            else if (names_devtools_server(args))
                sorted.servers.push_back(std::move(process));
            else
                sorted.others.push_back(std::move(process));
        }
        return sorted;
    });
}

awaitable<void> end_mcp_leftovers(base::Runtime& rt, const McpLeftovers& found,
                                  const StopTimings& stops) {
    // Browsers first: they hold the profile the next server's browser needs.
    co_await end_leftovers(
        rt, "McpProxy", found.browsers,
        fmt::format("[McpProxy] 检测到 {} 个残留的 Chrome DevTools 进程，正在终止", found.browsers.size()),
        "[McpProxy] 终止残留 Chrome 进程 PID: {}", stops.chrome_pause);
    co_await end_sidecar_leftovers(rt, "McpProxy", found.servers, kDevToolsPackage,
                                   stops.leftover_pause, true);
    co_await end_sidecar_leftovers(rt, "McpProxy", found.others, kMcpProxySidecar,
                                   stops.leftover_pause);
}

// packages_dir is read before config is moved from, as the base is initialised ahead of config_.
McpProxyService::McpProxyService(base::Runtime& rt, const StopTimings& stops,
                                 const StartTimings& starts, McpProxyConfig config)
    : SidecarService(rt, stops, starts, kMcpProxySidecar, config.packages_dir),
      config_(std::make_shared<const McpProxyConfig>(std::move(config))) {}

awaitable<ServiceInfo> McpProxyService::status() {
    return child_status(ServiceType::McpProxy,
                        "[Services] MCP Proxy 运行中, PID: {}",
                        "[Services] MCP Proxy 已停止");
}


// Returns a copy, so callers work on it without the lock. Built with A, then started with B twice,
// the list is A, B: the configured directory goes in first, while the list is empty, and repeats
// are left out.
std::vector<std::string> McpProxyService::installations(const std::optional<std::string>& started) {
    std::lock_guard lock(installations_mu_);
    if (installations_.empty() && config_->packages_dir)
        installations_.push_back(*config_->packages_dir);
    if (started && std::find(installations_.begin(), installations_.end(), *started) ==
                       installations_.end())
        installations_.push_back(*started);
    return installations_;
}

// Each directory adds up to two marks and one tree; one that yields none of them adds nothing.
// `roots` are running proxies whose descendants belong to the search even without a mark. Without
// `program`, unmarked runs of the proxy are not matched by their program.
base::OwnProcessQuery McpProxyService::leftovers_query(const std::vector<std::string>& installations,
                                                      std::vector<pid_t> roots,
                                                      const std::optional<std::string>& program) {
    std::vector<std::string> marks;
    std::vector<fs::path> trees;
    for (const auto& dir : installations) {
        if (auto mark = sidecar_mark(kMcpProxySidecar, dir)) marks.push_back(std::move(*mark));
        // As the versions that marked the MCP proxy alone wrote it.
        if (auto installation = installation_dir(dir)) marks.push_back(installation->string());
        if (auto own = devtools_installation(dir)) trees.push_back(std::move(*own));
    }
    auto query = sidecar_query(std::move(marks), program);
    query.trees = std::move(trees);
    query.roots = std::move(roots);
    return query;
}

awaitable<base::Result<>> McpProxyService::stop() {
    MLOG_INFO(kServicesLog, "{}", kMcpProxyTexts.start);
    auto held = co_await slot_->lock();
    std::vector<pid_t> running;
    // The pid of a child that has exited may belong to another process by now, so it is not used
    // as a root.
    if (*held && !(*held)->has_exited())
        if (auto pid = (*held)->pid()) running.push_back(static_cast<pid_t>(*pid));
    // What runs below the proxy is taken before its group's kill orphans it (the browsers leave
    // the group: their servers open them detached).
    auto found = co_await find_mcp_leftovers(rt_, leftovers_query(installations(), running, std::nullopt));
    // The proxy itself is the child's stop's.
    for (auto* kind : {&found.browsers, &found.servers, &found.others})
        std::erase_if(*kind, [&](const base::HeldProcess& p) {
            return std::ranges::find(running, p.pid()) != running.end();
        });
    co_await stop_held_child(*held, kMcpProxyTexts, stops_.child_wait);
    co_await end_mcp_leftovers(rt_, found, stops_);
    co_return base::Result<>{};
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
    // Leftovers of the MCP proxy, of the DevTools MCP servers of our installation, marked or
    // below a proxy of ours, and of their browsers, all found before anything is killed: a
    // browser is known by the server or proxy above it too, and the kill of either orphans it.
    MLOG_INFO(kServicesLog, "[McpProxy] 开始清理残留进程...");
    // Unlike stop(), nothing takes the running proxy out of the result: if the query matches it,
    // it is ended with the leftovers.
    std::vector<pid_t> running;
    if (auto [alive, pid] = co_await child_state(); alive && pid)
        running.push_back(static_cast<pid_t>(*pid));
    co_await end_mcp_leftovers(
        rt_,
        co_await find_mcp_leftovers(
            rt_, leftovers_query(installations(config.packages_dir), running, config.bin_path)),
        stops_);
    MLOG_INFO(kServicesLog, "[McpProxy] 残留进程清理完成");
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
    const auto mark = sidecar_mark(kMcpProxySidecar, config.packages_dir);
    // The servers get the mark in their own env as well, so they carry it whatever environment the
    // proxy hands on.
    std::string served =
        mark ? mark_mcp_servers(config.config_json, fmt::format("{}={}", kSidecarMarkVariable, *mark))
             : config.config_json;
    std::vector<std::string> args{"proxy", "--port", std::to_string(config.port), "--host",
                                  config.host, "--config", served};
    // A blank directory counts as none. One that cannot be created is only warned of, and the
    // proxy is still given the option.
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
    // Index 6 is the value after --config: proxy, --port, port, --host, host, --config, served. An
    // argument put in front of it would shift this and let the secrets into the log; --log-dir is
    // appended, so it does not.
    logged_args[6] = redact_mcp_config(served);
    MLOG_INFO(kServicesLog, "[McpProxy] 实际启动命令: program={} args={}", config.bin_path,
              format_args_for_log(logged_args));

    // After the clean-up, since an old proxy may have held the port, and before the spawn, since
    // the readiness probe below cannot tell our proxy from another listener.
    if (auto free = require_free_port("McpProxy", "mcp-proxy", config.port); !free) co_return free;

    base::ProcessSpec process_spec;
    process_spec.program = config.bin_path;
    process_spec.args = std::move(args);
    process_spec.env = sidecar_env({});
    process_spec.env["PATH"] = path;
    give_sidecar_mark(process_spec, mark);
    process_spec.stdin_mode = base::Stdio::Inherit;
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Pipe;
    auto ex = co_await asio::this_coro::executor;
    // `held` ends with this coroutine while the proxy keeps printing, so the secrets are given to
    // the child too and reach the forwarders through it.
    auto child = SidecarChild::spawn(ex, std::move(process_spec), given);
    if (!child) co_return start_failure("McpProxy", "mcp-proxy", child.error().message);
    spawn_output_forwarders(ex, "McpProxy", child->take_stdout(), child->take_stderr(),
                            child->secrets());
    // Moves the child into the slot, where the exit checks below look for it; its streams and
    // secrets had to be taken before.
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
