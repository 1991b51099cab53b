// Starts of the three sidecars: the file server, the LAN proxy and the MCP proxy. Each runs under
// the caller's manager lock; the slot's own lock is taken only for a moment.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/path_list.hpp"
#include "base/process/which.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/src/service/sidecar_starts.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "mirel-agent-core/src/utils/port.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace mirel_agent_core {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;


std::string strip_url_scheme(std::string_view host) {
    std::string_view h = base::trim_ascii(host);
    if (h.starts_with("https://"))
        h.remove_prefix(8);
    else if (h.starts_with("http://"))
        h.remove_prefix(7);
    return std::string(base::trim_ascii(h));
}

// Works on a parsed copy and returns it as compact JSON, for logs only; the proxy itself must get
// the original text. The names under `env` and `headers` stay readable, so a log still shows which
// settings a server had.
std::string redact_mcp_config(std::string_view config_json) {
    auto parsed = shared_types::json::parse_bounded(config_json);
    if (!parsed) return base::log::escape_control(config_json);
    if (parsed->is_object()) {
        if (auto servers = parsed->find("mcpServers");
            servers != parsed->end() && servers->is_object()) {
            for (auto& [name, server] : servers->items()) {
                // Entries of an unexpected shape are passed over, because looking up a key in
                // something that is not an object would fail.
                if (!server.is_object()) continue;
                for (const char* key : {"env", "headers"}) {
                    auto it = server.find(key);
                    if (it == server.end() || !it->is_object()) continue;
                    // `v` refers into the parsed document, so the assignment changes what is
                    // dumped below. A number or nested value becomes the same four stars.
                    for (auto& [k, v] : it->items()) v = "****";
                }
            }
        }
    }
    return parsed->dump();
}

// The result is a plain success or an error whose message is "host:port"; start_mcp_proxy builds
// its timeout text from that message.
awaitable<base::Result<>> wait_for_port(std::string host, std::uint16_t port,
                                        std::chrono::milliseconds total,
                                        std::chrono::milliseconds attempt,
                                        std::chrono::milliseconds interval) {
    auto ex = co_await asio::this_coro::executor;
    auto started = std::chrono::steady_clock::now();
    std::string address = fmt::format("{}:{}", host, port);
    for (;;) {
        auto connect_once = [ex, host, port]() -> awaitable<bool> {
            tcp::resolver resolver(ex);
            // The name is resolved again on each attempt. Errors arrive as values through the
            // tuple, so a refused connection means "try again" and does not leave the loop as an
            // exception.
            auto [rerr, results] = co_await resolver.async_resolve(
                host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
            if (rerr) co_return false;
            tcp::socket socket(ex);
            auto [cerr, ep] =
                co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
            (void)ep;
            co_return !cerr;
        };
        // Two answers in one: whether the attempt finished within its limit, and whether it
        // connected. Both must hold.
        auto connected = co_await base::with_timeout(connect_once(), attempt);
        if (connected && *connected) co_return base::Result<>{};
        if (std::chrono::steady_clock::now() - started > total)
            co_return base::fail(address);
        co_await base::sleep(interval);
    }
}

}  // namespace mirel_agent_core

namespace mirel_agent_core {

namespace {

// Leftovers of an earlier run of `program` (ours only: see ProcessMatcher), killed one by one.
// A sidecar's own leftovers are announced by name, then each pid; the DevTools MCP servers' with
// their number and their name on each pid (`counted`).
awaitable<void> kill_leftovers(std::string_view tag, std::string pattern,
                               const std::string& program, std::string_view sidecar_name,
                               bool counted = false) {
    auto matcher = ProcessMatcher::sidecar(pattern, program);
    std::optional<std::vector<std::uint32_t>> pids;
    // The counted form needs the pids first, because its announcement gives their number.
    if (counted) {
        pids = co_await find_pids_matching(matcher);
        if (!pids) co_return;
        MLOG_WARN(kServicesLog, "[{}] 检测到 {} 个残留的 {} 进程，正在终止", tag, pids->size(),
                  sidecar_name);
    } else {
        if (!co_await has_process_matching(matcher)) co_return;
        MLOG_WARN(kServicesLog, "[{}] 检测到残留 {} 进程，正在终止", tag, sidecar_name);
        // The processes are looked up again after the announcement and may have ended in between;
        // without a list there is nothing to kill and no pause is needed.
        pids = co_await find_pids_matching(matcher);
        if (!pids) co_return;
    }
    for (auto pid : *pids) {
        if (counted)
            MLOG_INFO(kServicesLog, "[{}] 终止残留 {} 进程 PID: {}", tag, sidecar_name, pid);
        else
            MLOG_INFO(kServicesLog, "[{}] 终止残留进程 PID: {}", tag, pid);
        std::vector<std::string> args{"-9", std::to_string(pid)};
        // The result is ignored, so a pid that has already gone does not keep the others from
        // being killed. Each call may take up to 5 seconds, one after the other.
        co_await run_command_with_timeout("kill", std::move(args), 5);
    }
    // SIGKILL takes effect asynchronously. The pause gives the processes time to disappear and
    // release their ports before the caller goes on to its launch.
    co_await base::sleep(std::chrono::milliseconds(500));
}

// Empties a slot without waiting for its lock; the dropped handle kills the child's group.
void drop_slot_child(const ChildSlot& slot) {
    // Does nothing when the lock is taken, so a caller must have released its own hold on the slot
    // first.
    if (auto held = slot->try_lock()) (**held).reset();
}

// Whether the slot's child has already ended (not reaped, so its group stays reserved).
awaitable<bool> slot_child_exited(const ChildSlot& slot) {
    // An empty slot gives false: no child is not the same as a child that has ended.
    auto held = co_await slot->lock();
    co_return *held && (*held)->has_exited();
}

// After `delay`: true, with the slot emptied, when its child has already ended.
awaitable<bool> exited_early(const ChildSlot& slot, std::chrono::milliseconds delay) {
    // Waits the full delay even if the child ends at once, and leaves the slot unlocked meanwhile.
    // On true the slot is already empty, so the caller has nothing left to clean up.
    co_await base::sleep(delay);
    bool exited = co_await slot_child_exited(slot);
    if (exited) drop_slot_child(slot);
    co_return exited;
}

// "[{tag}] 启动失败: {why}" at error; the start's answer "Failed to start {program}: {why}".
std::unexpected<base::Error> start_failure(std::string_view tag, std::string_view program,
                                           std::string_view why) {
    MLOG_ERROR(kServicesLog, "[{}] 启动失败: {}", tag, why);
    return base::fail(fmt::format("Failed to start {}: {}", program, why));
}

// Another program on the port would pass the readiness check for a sidecar that never came up,
// so the port must be free before the launch.
base::Result<> require_free_port(std::string_view tag, std::string_view program,
                                 std::uint16_t port) {
    if (is_port_available(port)) return {};
    return start_failure(tag, program, fmt::format("端口 {} 已被其他程序占用", port));
}

// The directory holding `node` for the file server's direct mode.
std::optional<std::string> file_server_node(const std::string& child_path) {
    // Returns the path of the executable itself, such as /usr/bin/node. An override naming a file
    // that does not exist is passed over and the search goes on.
    if (auto exe = env_text(base::process_env(), "MIREL_NODE_EXE")) {
        std::error_code ec;
        if (fs::exists(*exe, ec)) return *exe;
    }
    // Searches the PATH the child will get, not the one of this process; the first entry that has
    // a `node` wins.
    for (const std::string_view entry : base::path_entries(child_path)) {
        fs::path node = fs::path(entry) / "node";
        std::error_code ec;
        if (fs::exists(node, ec)) return node.string();
    }
    return std::nullopt;
}

}  // namespace

// Clears away the previous server, prepares the directories, picks one of two launch modes and
// waits for the port. Success means the port accepted a connection; on failure after the launch
// the slot is emptied and the server is stopped by the means that fit its mode. The config is
// taken by value, so it lives in the coroutine's frame across the waits.
awaitable<base::Result<>> ServiceManager::start_file_server(FileServerConfig config) {
    MLOG_INFO(kServicesLog, "[FileServer] ========== 启动文件服务 ==========");
    (void)co_await stop_file_server();
    co_await base::sleep(std::chrono::milliseconds(300));
    // Emptying the slot does not cover a server known only by its PID file, such as one left by an
    // earlier run, so that file is consulted as well.
    if (co_await is_file_server_pid_alive()) {
        MLOG_WARN(kServicesLog, "[FileServer] 检测到残留 mirel-file-server 进程，正在终止");
        MLOG_DEBUG(kServicesLog, "[FileServer] sidecar 模式优先使用 PID 文件清理残留进程");
        co_await base::sleep(timings_.pid_file_pause);
        co_await kill_file_server_by_pid_file();
        co_await base::sleep(timings_.pid_file_recheck);
        // A survivor does not end the start here. If it still holds the port, the port check
        // before the launch refuses.
        if (co_await is_file_server_pid_alive())
            MLOG_ERROR(kServicesLog, "[FileServer] 无法清理残留进程，启动可能失败");
    }
    MLOG_INFO(kServicesLog, "[FileServer] 可执行文件路径: {}", config.bin_path);
    MLOG_INFO(kServicesLog, "[FileServer] 端口: {}", config.port);
    for (const auto* dir : {&config.log_base_dir, &config.project_source_dir,
                            &config.computer_workspace_dir, &config.computer_log_dir}) {
        std::error_code ec;
        // A directory that already exists is no error. A failure is logged and the start goes on,
        // leaving it to the port check to show whether the server can run.
        fs::create_directories(*dir, ec);
        if (ec)
            MLOG_WARN(kServicesLog, "[FileServer] 创建目录失败 {}: {}", *dir, ec.message());
        else
            MLOG_INFO(kServicesLog, "[FileServer] 确保目录存在: {}", *dir);
    }
    std::string child_path = build_child_path();
    // Used in the CLI mode only. Direct mode replaces these arguments with the script's path, and
    // the same settings reach the server through its environment.
    std::vector<std::string> cli_args{
        "start",
        "--env",
        config.env,
        "--port",
        std::to_string(config.port),
        "--INIT_PROJECT_NAME=" + config.init_project_name,
        "--INIT_PROJECT_DIR=" + config.init_project_dir,
        "--UPLOAD_PROJECT_DIR=" + config.upload_project_dir,
        "--PROJECT_SOURCE_DIR=" + config.project_source_dir,
        "--DIST_TARGET_DIR=" + config.dist_target_dir,
        "--LOG_BASE_DIR=" + config.log_base_dir,
        "--COMPUTER_WORKSPACE_DIR=" + config.computer_workspace_dir,
        "--COMPUTER_LOG_DIR=" + config.computer_log_dir,
    };
    // Remembers the chosen mode for later: it decides whether an ended child counts as a failure
    // and how a failed start is cleaned up.
    bool direct = false;
    std::string program = config.bin_path;
    std::vector<std::string> args = cli_args;
    fs::path bin(config.bin_path);
    // From /opt/app/bin/server the script is sought at /opt/app/mirel-file-server/dist/server.js.
    // A bare name, or a path of two parts such as bin/server, has no grandparent to start from and
    // falls back to the CLI mode.
    if (bin.has_parent_path() && bin.parent_path().has_parent_path()) {
        fs::path server_js =
            bin.parent_path().parent_path() / "mirel-file-server" / "dist" / "server.js";
        std::error_code ec;
        if (!fs::exists(server_js, ec)) {
            MLOG_WARN(kServicesLog, "[FileServer] sidecar 直启解析失败: 未找到 server.js: {}",
                      server_js.string());
        } else if (auto node = file_server_node(child_path)) {
            MLOG_INFO(kServicesLog, "[FileServer] sidecar 直启模式: node + server.js");
            program = *node;
            args = {server_js.string()};
            direct = true;
        }
    }
    // Also reached when the script exists but no `node` was found, a case that has no message of
    // its own above.
    if (!direct) MLOG_WARN(kServicesLog, "[FileServer] sidecar 直启解析失败，回退旧 CLI start 模式");
    MLOG_INFO(kServicesLog, "[FileServer] 实际启动命令: program={} args={}", program,
              format_args_for_log(args));

    // Comes after the clean-up, so a port held by the previous server has had its chance to become
    // free, and before the spawn, so a refusal leaves no child behind.
    if (auto free = require_free_port("FileServer", "mirel-file-server", config.port); !free)
        co_return free;

    base::ProcessSpec process_spec;
    process_spec.program = program;
    process_spec.args = std::move(args);
    // Set in both modes. The values come after the passthrough variables, so a NODE_ENV or PORT
    // from the application's own environment cannot override the config.
    process_spec.env = sidecar_env({{"NODE_ENV", config.env},
                            {"PORT", std::to_string(config.port)},
                            {"INIT_PROJECT_NAME", config.init_project_name},
                            {"INIT_PROJECT_DIR", config.init_project_dir},
                            {"UPLOAD_PROJECT_DIR", config.upload_project_dir},
                            {"PROJECT_SOURCE_DIR", config.project_source_dir},
                            {"DIST_TARGET_DIR", config.dist_target_dir},
                            {"LOG_BASE_DIR", config.log_base_dir},
                            {"COMPUTER_WORKSPACE_DIR", config.computer_workspace_dir},
                            {"COMPUTER_LOG_DIR", config.computer_log_dir}});
    process_spec.stdin_mode = base::Stdio::Inherit;
    // Pipes are opened only when a forwarder will read them. A pipe nobody drains fills up and
    // then blocks the writing server.
    process_spec.stdout_mode = config.capture_output_to_log ? base::Stdio::Pipe : base::Stdio::Null;
    process_spec.stderr_mode = config.capture_output_to_log ? base::Stdio::Pipe : base::Stdio::Null;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec));
    if (!child) co_return start_failure("FileServer", "mirel-file-server", child.error().message);
    // The streams must be taken before the handle moves into the slot below; afterwards `child` is
    // only a moved-from shell.
    if (config.capture_output_to_log)
        spawn_output_forwarders(ex, "FileServer", child->take_stdout(), child->take_stderr());
    {
        // The block ends the lock as soon as the child is stored. Kept longer, it would block
        // status reads during the readiness wait and make drop_slot_child below do nothing.
        auto held = co_await file_server_process_->lock();
        *held = std::move(*child);
    }
    // Each attempt gets 500 ms, with 100 ms between attempts, until the configured total has
    // passed.
    auto ready = co_await wait_for_port("127.0.0.1", config.port, start_timings_.file_server_ready,
                                        std::chrono::milliseconds(500),
                                        std::chrono::milliseconds(100));
    // A direct-mode server that already ended is not serving, whoever answers on the port.
    bool exited = ready && direct && co_await slot_child_exited(file_server_process_);
    // In CLI mode `exited` stays false, so a launcher command that has returned by now does not
    // turn an open port into a failure.
    if (ready && !exited) {
        MLOG_INFO(kServicesLog, "Port {} is ready", config.port);
        MLOG_INFO(kServicesLog, "[FileServer] 进程启动成功");
        co_return base::Result<>{};
    }
    // `exited` can be true only when the port answered, so the two texts never compete. The
    // seconds are cut to whole ones: 1500 ms is reported as 1s.
    std::string why =
        exited ? std::string("mirel-file-server 进程已退出")
               : fmt::format("Timeout waiting for port {} to be ready after {}s", config.port,
                             std::chrono::duration_cast<std::chrono::seconds>(
                                 start_timings_.file_server_ready)
                                 .count());
    MLOG_ERROR(kServicesLog, "[FileServer] 端口就绪检查失败: {}", why);
    drop_slot_child(file_server_process_);
    // Dropping the handle killed the child's group. A server outside that group is reached by its
    // PID file in direct mode, and through the program's own `stop` command, limited to 5 seconds,
    // in CLI mode.
    if (direct) {
        co_await kill_file_server_by_pid_file();
    } else {
        std::vector<std::string> stop_args{"stop"};
        co_await run_command_with_timeout(config.bin_path, std::move(stop_args), 5);
    }
    co_return base::fail(why);
}

awaitable<base::Result<>> ServiceManager::start_file_server_with_own_config() {
    // The stored config must be set before this call. The copy is what gets moved away, so the
    // stored one remains for the next start.
    FileServerConfig copy = *file_server_config_;
    co_return co_await start_file_server(std::move(copy));
}

// Ends earlier clients, launches the new one and checks once that it is still running after a
// short delay. No port is probed, so success means that the process stayed up, not that it reached
// its server.
awaitable<base::Result<>> ServiceManager::start_lanproxy(LanproxyConfig config) {
    MLOG_INFO(kServicesLog, "[Lanproxy] ========== 启动代理服务 ==========");
    co_await kill_leftovers("Lanproxy", "mirel-lanproxy", config.bin_path, "mirel-lanproxy");
    // The log lines below use this form; the real key goes only into the child's arguments.
    const std::string masked =
        shared_types::mask_secret(config.client_key, shared_types::kSettingSecret);
    MLOG_INFO(kServicesLog, "[Lanproxy] 可执行文件路径: {}", config.bin_path);
    MLOG_INFO(kServicesLog, "[Lanproxy] 服务器地址: {}:{}", config.server_host, config.server_port);
    MLOG_INFO(kServicesLog, "[Lanproxy] 客户端密钥: {}", masked);
    // This text is written by hand beside the real argument list, so a change to the arguments has
    // to be made here too.
    MLOG_INFO(kServicesLog, "[Lanproxy] 启动命令: {} -s {} -p {} -k {} --ssl=true", config.bin_path,
              config.server_host, config.server_port, masked);

    base::ProcessSpec process_spec;
    process_spec.program = config.bin_path;
    // The peer takes its key on the command line only.
    process_spec.args = {"-s", config.server_host, "-p", std::to_string(config.server_port),
                         "-k", config.client_key, "--ssl=true"};
    process_spec.env = base::process_env().snapshot();
    process_spec.stdin_mode = base::Stdio::Inherit;
    process_spec.stdout_mode = base::Stdio::Inherit;
    process_spec.stderr_mode = base::Stdio::Inherit;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec));
    // Returns before the slot is touched, so a failed spawn does not change what it holds.
    if (!child) co_return start_failure("Lanproxy", "mirel-lanproxy", child.error().message);
    {
        auto held = co_await lanproxy_process_->lock();
        *held = std::move(*child);
    }
    // No drop is needed in this branch: exited_early has already emptied the slot when it returns
    // true.
    if (co_await exited_early(lanproxy_process_, start_timings_.early_exit_check)) {
        co_return base::fail("[Lanproxy] 进程启动后立即退出，请检查配置");
    }
    MLOG_INFO(kServicesLog, "[Lanproxy] 进程启动成功");
    co_return base::Result<>{};
}

namespace {

// Leftovers of the MCP proxy and of the DevTools MCP servers it started, ours only.
awaitable<void> clean_mcp_leftovers(const McpProxyConfig& config, std::chrono::milliseconds pause) {
    // Runs before a new proxy is launched, one group after another: the Chrome processes, then the
    // DevTools servers, then the proxy itself. `pause` applies to the first step; the other two
    // use the fixed pause of kill_leftovers.
    MLOG_INFO(kServicesLog, "[McpProxy] 开始清理残留进程...");
    co_await kill_leftover_chrome_processes(pause);
    co_await kill_leftovers("McpProxy", "chrome-devtools-mcp", "chrome-devtools-mcp",
                            "chrome-devtools-mcp", true);
    co_await kill_leftovers("McpProxy", "mcp-proxy", config.bin_path, "mcp-proxy");
    MLOG_INFO(kServicesLog, "[McpProxy] 残留进程清理完成");
}

}  // namespace

// Cleans up, builds PATH and arguments, launches the proxy and then checks it in two stages: still
// alive after a short delay, and then answering on its port. Each failure after the launch leaves
// the slot empty, while a refused port or failed spawn returns before the slot is touched.
awaitable<base::Result<>> ServiceManager::start_mcp_proxy(McpProxyConfig config) {
    MLOG_INFO(kServicesLog, "[McpProxy] ========== 启动 MCP Proxy 服务 ==========");
    // The config is redacted here and again in the command line logged below, since both places
    // would otherwise print the values of `env` and `headers`.
    MLOG_INFO(kServicesLog,
              "[McpProxy] 配置: bin_path={}, port={}, host={}, config_json={}, node_bin_path={}, "
              "log_dir={}",
              config.bin_path, config.port, config.host, redact_mcp_config(config.config_json),
              shared_types::json::quote_optional(config.node_bin_path),
              shared_types::json::quote_optional(config.log_dir));
    co_await clean_mcp_leftovers(config, timings_.chrome_pause);
    MLOG_INFO(kServicesLog, "[McpProxy] 可执行文件路径: {}", config.bin_path);
    MLOG_INFO(kServicesLog, "[McpProxy] 监听地址: {}:{}", config.host, config.port);
    if (config.log_dir) MLOG_INFO(kServicesLog, "[McpProxy] 日志目录: {}", *config.log_dir);

    std::string path = build_child_path();
    // An empty directory is skipped because it would leave PATH starting with a colon, which
    // stands for the current directory.
    if (config.node_bin_path && !config.node_bin_path->empty()) {
        MLOG_INFO(kServicesLog, "[McpProxy] 添加 Node.js bin 到 PATH 最前面: {}",
                  *config.node_bin_path);
        // Earlier entries win a lookup: /n/bin before /usr/bin gives /n/bin:/usr/bin, so the
        // `node` in /n/bin is the one found.
        path = fmt::format("{}{}{}", *config.node_bin_path, ":", path);
    }
    // The config text must stay the seventh entry, index 6, because the redaction for the log
    // below addresses it by position.
    std::vector<std::string> args{"proxy", "--port", std::to_string(config.port), "--host",
                                  config.host, "--config", config.config_json};
    if (config.log_dir) {
        std::string dir(base::trim_ascii(*config.log_dir));
        // A directory of blanks counts as none, and the proxy gets no --log-dir. If creating the
        // directory fails, the option is still passed. Both entries go at the end, which leaves
        // the earlier positions unchanged.
        if (!dir.empty()) {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) MLOG_WARN(kServicesLog, "[McpProxy] 创建日志目录失败 {}: {}", dir, ec.message());
            args.push_back("--log-dir");
            args.push_back(dir);
        }
    }
    // The redaction works on a copy; `args` keeps the real config for the child.
    std::vector<std::string> logged_args = args;
    logged_args[6] = redact_mcp_config(config.config_json);
    MLOG_INFO(kServicesLog, "[McpProxy] 实际启动命令: program={} args={}", config.bin_path,
              format_args_for_log(logged_args));

    if (auto free = require_free_port("McpProxy", "mcp-proxy", config.port); !free) co_return free;

    base::ProcessSpec process_spec;
    process_spec.program = config.bin_path;
    process_spec.args = std::move(args);
    process_spec.env = sidecar_env({});
    // Replaces the PATH that sidecar_env has just set, which lacks the configured Node.js
    // directory.
    process_spec.env["PATH"] = path;
    process_spec.stdin_mode = base::Stdio::Inherit;
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Pipe;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec));
    if (!child) co_return start_failure("McpProxy", "mcp-proxy", child.error().message);
    // Must come before the handle moves into the slot, because the streams are taken out of it
    // here.
    spawn_output_forwarders(ex, "McpProxy", child->take_stdout(), child->take_stderr());
    {
        auto held = co_await mcp_proxy_process_->lock();
        *held = std::move(*child);
    }
    constexpr std::string_view kExitedText =
        "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件";
    // Checked before the port, so a proxy that fails at once is reported after the short delay and
    // not after the whole readiness limit.
    if (co_await exited_early(mcp_proxy_process_, start_timings_.early_exit_check))
        co_return base::fail(std::string(kExitedText));
    std::string probe_host = config.host == "0.0.0.0" ? "127.0.0.1" : config.host;
    // Each attempt may take 700 ms, followed by a pause of 500 ms, until the configured total has
    // passed.
    auto ready = co_await wait_for_port(probe_host, config.port, start_timings_.mcp_proxy_ready,
                                        std::chrono::milliseconds(700),
                                        std::chrono::milliseconds(500));
    // Whoever answers on the port, a proxy that has ended is not serving.
    if (ready && co_await slot_child_exited(mcp_proxy_process_)) {
        MLOG_ERROR(kServicesLog, "[McpProxy] 健康检查失败: {}", kExitedText);
        // The ended child is still unreaped, so dropping its handle also kills what is left of its
        // group.
        drop_slot_child(mcp_proxy_process_);
        co_return base::fail(std::string(kExitedText));
    }
    if (!ready) {
        auto text = fmt::format(
            "MCP Proxy 健康检查超时: 等待 {}s 后 {} 仍未就绪",
            std::chrono::duration_cast<std::chrono::seconds>(start_timings_.mcp_proxy_ready).count(),
            ready.error().message);
        MLOG_ERROR(kServicesLog, "[McpProxy] 健康检查失败: {}", text);
        // The proxy may still be running without answering. Emptying the slot kills its group, so
        // a later start does not find the port taken by it.
        drop_slot_child(mcp_proxy_process_);
        co_return base::fail(text);
    }
    MLOG_INFO(kServicesLog, "[McpProxy] 服务就绪 (port {})", config.port);
    MLOG_INFO(kServicesLog, "[McpProxy] 进程启动成功");
    co_return base::Result<>{};
}

}  // namespace mirel_agent_core
