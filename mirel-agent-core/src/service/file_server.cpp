/*
 * Runs the file server as a child process and supervises it through start, status and stop. Two
 * launch modes exist: direct, where node runs server.js as the child itself, and the older
 * command-line start, whose process may end while a daemon lives on. Because of the second mode,
 * the child held in the slot is not enough to judge or end the server, so the PID file and the
 * process mark are consulted as well. start() first stops what is there, then prepares
 * directories, picks the mode, requires a free port, spawns, and waits for the port to answer.
 */
#include "mirel-agent-core/src/service/file_server.hpp"

#include <filesystem>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/output_forwarding.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "base/util/optional_text.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

FileServerConfig FileServerConfig::startup_default(const base::EnvTable& env) {
    fs::path tmp = "/tmp";
    // An empty TMPDIR is treated like an unset one. With TMPDIR=/var/tmp the project logs go to
    // /var/tmp/mirel-file-server-default/logs/project_logs; without it the same tree sits under
    // /tmp.
    if (auto value = env.get("TMPDIR"); value && !value->empty())
        tmp = *value;
    const fs::path root = tmp / "mirel-file-server-default";
    auto text = [](const fs::path& p) { return base::to_valid_utf8(p.string()); };
    FileServerConfig c;
    c.bin_path = "mirel-file-server";
    c.port = 60000;
    c.env = "production";
    c.init_project_name = "mirel-template";
    c.init_project_dir = text(root / "init");
    c.upload_project_dir = text(root / "zips");
    c.project_source_dir = text(root / "workspace");
    c.dist_target_dir = text(root / "nginx");
    c.log_base_dir = text(root / "logs" / "project_logs");
    c.computer_workspace_dir = text(root / "computer");
    c.computer_log_dir = text(root / "logs" / "computer");
    c.capture_output_to_log = true;
    return c;
}

FileServerService::FileServerService(base::Runtime& rt, const StopTimings& stops,
                                     const StartTimings& starts, FileServerConfig config,
                                     std::optional<std::string> data_dir)
    : SidecarService(rt, stops, starts, kFileServerSidecar, std::move(data_dir)),
      config_(std::make_shared<const FileServerConfig>(std::move(config))) {}

awaitable<ServiceInfo> FileServerService::status() {
    bool running = false;
    {
        auto held = co_await slot_->lock();
        // A start command may end once its daemon runs: then the daemon's PID file tells.
        running = *held && (!(*held)->has_exited() || co_await is_file_server_pid_alive(rt_, marks()));
    }
    if (running) {
        MLOG_DEBUG(kServicesLog, "[Services] 文件服务运行中");
        co_return ServiceInfo{ServiceType::MirelFileServer, ServiceState::running(), std::nullopt};
    }
    MLOG_DEBUG(kServicesLog, "[Services] 文件服务已停止");
    co_return ServiceInfo{ServiceType::MirelFileServer, ServiceState::stopped(), std::nullopt};
}

// Returns true when a daemon is still alive afterwards, so true means the cleanup failed. It kills
// by PID file first, then by mark, and pauses before the final look to give the ended processes
// time to go.
awaitable<bool> FileServerService::clean_leftover_daemon() {
    co_await base::sleep(stops_.pid_file_pause);
    co_await kill_file_server_by_pid_file(rt_, marks());
    // A file server whose PID file is gone (or names another) is still known by its mark.
    const auto left = co_await find_leftovers(rt_, "FileServer", sidecar_query(marks()));
    co_await end_sidecar_leftovers(rt_, "FileServer", left, kFileServerSidecar, stops_.leftover_pause);
    co_await base::sleep(stops_.pid_file_recheck);
    co_return co_await is_file_server_pid_alive(rt_, marks());
}

awaitable<base::Result<>> FileServerService::stop() {
    MLOG_INFO(kServicesLog, "[FileServer] ========== 停止文件服务 ==========");
    {
        auto held = co_await slot_->lock();
        std::optional<SidecarChild> child = std::move(*held);
        // A moved-from optional still counts as holding a value, so without this reset status()
        // would find a hollow child in the slot.
        held->reset();
        if (child) {
            // Neither a failed kill nor a timed-out wait ends the stop: they are only logged, and
            // the verdict comes from the daemon check below.
            if (auto killed = child->kill(); !killed)
                MLOG_DEBUG(kServicesLog, "[FileServer] Failed to send kill signal to start process: {}",
                           killed.error().display());
            // The result has two layers: empty means the wait timed out, and a filled one holds
            // either a wait error or the exit status.
            auto status = co_await child->wait_for(stops_.file_server_wait);
            if (!status)
                MLOG_DEBUG(kServicesLog, "[FileServer] Start process wait timed out");
            else if (!*status)
                MLOG_DEBUG(kServicesLog, "[FileServer] Error waiting for start process: {}",
                           status->error().display());
            else
                MLOG_DEBUG(kServicesLog, "[FileServer] Start process exited with status: {}",
                           base::some_or_none((*status)->code));
        }
    }
    MLOG_INFO(kServicesLog, "[FileServer] 清理残留 PID 进程（如存在）...");
    // This runs even when no child was held, which also catches a daemon left by an earlier run.
    // The slot lock is already released here.
    if (co_await clean_leftover_daemon()) {
        MLOG_ERROR(kServicesLog, "[FileServer] 无法停止 daemon 进程");
        co_return base::fail("Failed to stop mirel-file-server daemon");
    }
    MLOG_INFO(kServicesLog, "[FileServer] 文件服务已完全停止");
    co_return base::Result<>{};
}

namespace {

// The directory holding `node` for the file server's direct mode.
std::optional<std::string> file_server_node(const std::string& child_path) {
    // The override wins only if the file exists; otherwise the search goes on through child_path.
    // The returned text is the path of the node file itself, ready to be used as the program.
    if (auto exe = env_text(base::process_env(), "MIREL_NODE_EXE")) {
        std::error_code ec;
        if (fs::exists(*exe, ec)) return *exe;
    }
    for (const std::string_view entry : base::path_entries(child_path)) {
        // The working directory is never where our node lives.
        if (entry == ".") continue;
        fs::path node = fs::path(entry) / "node";
        std::error_code ec;
        // The first entry with a node file wins, in path order. Lookup errors count as absent, so
        // an unreadable directory is passed over.
        if (fs::exists(node, ec)) return node.string();
    }
    return std::nullopt;
}

}  // namespace

awaitable<base::Result<>> FileServerService::start(FileServerConfig config) {
    MLOG_INFO(kServicesLog, "[FileServer] ========== 启动文件服务 ==========");
    (void)co_await stop();
    co_await base::sleep(std::chrono::milliseconds(300));
    // The result of stop() was discarded, so the PID file is asked again after a short pause. A
    // survivor gets a second cleanup, and even if that fails the start goes on: the free-port
    // check further down decides.
    if (co_await is_file_server_pid_alive(rt_, marks())) {
        MLOG_WARN(kServicesLog, "[FileServer] 检测到残留 mirel-file-server 进程，正在终止");
        MLOG_DEBUG(kServicesLog, "[FileServer] sidecar 模式优先使用 PID 文件清理残留进程");
        if (co_await clean_leftover_daemon())
            MLOG_ERROR(kServicesLog, "[FileServer] 无法清理残留进程，启动可能失败");
    }
    MLOG_INFO(kServicesLog, "[FileServer] 可执行文件路径: {}", config.bin_path);
    MLOG_INFO(kServicesLog, "[FileServer] 端口: {}", config.port);
    for (const auto* dir : {&config.log_base_dir, &config.project_source_dir,
                            &config.computer_workspace_dir, &config.computer_log_dir}) {
        std::error_code ec;
        // A directory that cannot be created is only logged and does not end the start.
        fs::create_directories(*dir, ec);
        if (ec)
            MLOG_WARN(kServicesLog, "[FileServer] 创建目录失败 {}: {}", *dir, ec.message());
        else
            MLOG_INFO(kServicesLog, "[FileServer] 确保目录存在: {}", *dir);
    }
    std::string child_path = build_child_path();
    // These arguments serve the fallback mode. Direct mode replaces them with the script path
    // alone and relies on the environment set further down, which carries the same settings in
    // both modes.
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
    bool direct = false;
    std::string program = config.bin_path;
    std::vector<std::string> args = cli_args;
    fs::path bin(config.bin_path);
    // Direct mode needs a path with two levels above the file name. /opt/app/bin/mirel-file-server
    // leads to /opt/app/mirel-file-server/dist/server.js, while a bare "mirel-file-server", as in
    // the startup default, goes straight to the fallback.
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
    if (!direct) MLOG_WARN(kServicesLog, "[FileServer] sidecar 直启解析失败，回退旧 CLI start 模式");
    MLOG_INFO(kServicesLog, "[FileServer] 实际启动命令: program={} args={}", program,
              format_args_for_log(args));

    // This must come before the spawn: the readiness wait only asks whether something answers on
    // the port, so a foreign listener would otherwise pass for our server.
    if (auto free = require_free_port("FileServer", "mirel-file-server", config.port); !free)
        co_return free;

    base::ProcessSpec process_spec;
    process_spec.program = program;
    process_spec.args = std::move(args);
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
    // The mark has to be set before the spawn, since clean_leftover_daemon() uses it to recognise
    // a server that its PID file no longer names.
    give_sidecar_mark(process_spec, mark());
    process_spec.stdin_mode = base::Stdio::Inherit;
    // Pipes are opened only when the forwarders below will read them; an unread pipe would fill up
    // and block the server on its next write.
    process_spec.stdout_mode = config.capture_output_to_log ? base::Stdio::Pipe : base::Stdio::Null;
    process_spec.stderr_mode = config.capture_output_to_log ? base::Stdio::Pipe : base::Stdio::Null;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec));
    if (!child) co_return start_failure("FileServer", "mirel-file-server", child.error().message);
    // The streams are taken before the child is moved into hold(); after that move the local
    // `child` must not be used, and later steps go through child_exited() and drop_child().
    if (config.capture_output_to_log)
        spawn_output_forwarders(ex, "FileServer", child->take_stdout(), child->take_stderr(),
                                child->secrets());
    co_await hold(std::move(*child));
    auto ready = co_await wait_for_port("127.0.0.1", config.port, starts_.file_server_ready,
                                        std::chrono::milliseconds(500),
                                        std::chrono::milliseconds(100));
    // A direct-mode server that already ended is not serving, whoever answers on the port.
    bool exited = ready && direct && co_await child_exited();
    // An ended child counts as failure only in direct mode, because the command-line starter may
    // exit normally once its daemon runs.
    if (ready && !exited) {
        MLOG_INFO(kServicesLog, "Port {} is ready", config.port);
        MLOG_INFO(kServicesLog, "[FileServer] 进程启动成功");
        co_return base::Result<>{};
    }
    std::string why =
        exited ? std::string("mirel-file-server 进程已退出")
               : fmt::format("Timeout waiting for port {} to be ready after {}s", config.port,
                             std::chrono::duration_cast<std::chrono::seconds>(
                                 starts_.file_server_ready)
                                 .count());
    MLOG_ERROR(kServicesLog, "[FileServer] 端口就绪检查失败: {}", why);
    drop_child();
    // Dropping the child may leave a daemon behind, so each mode cleans up its own way: by PID
    // file, or through the program's own stop command with a time limit. Cleanup results are
    // ignored so that the caller gets the original reason.
    if (direct) {
        co_await kill_file_server_by_pid_file(rt_, marks());
    } else {
        std::vector<std::string> stop_args{"stop"};
        co_await run_command_with_timeout(config.bin_path, std::move(stop_args), 5);
    }
    co_return base::fail(why);
}

awaitable<base::Result<>> FileServerService::start_with_own_config() {
    // start() takes its configuration by value and may outlive changes around it, so it gets a
    // copy and the stored one stays intact for the next start.
    FileServerConfig copy = *config_;
    co_return co_await start(std::move(copy));
}

}  // namespace mirel_agent_core
