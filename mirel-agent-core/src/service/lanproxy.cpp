/*
 * Runs the tunnel client as the child in the slot that SidecarService provides. A start ends
 * leftovers first, then spawns the program with its mark, connects its output to the log, puts it
 * in the slot and waits to see whether it exits at once. A stop locks the slot, ends the child
 * held there and then looks for marked processes that the slot does not know. The child's
 * arguments get the real key, the log records a masked form.
 */
#include "mirel-agent-core/src/service/lanproxy.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/util/text.hpp"
#include "mirel-agent-core/src/service/output_forwarding.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "base/util/optional_text.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// stop() logs the first text itself before it waits for the slot; stop_held_child is handed the
// whole set.
constexpr ChildStopTexts kLanproxyTexts{
    "Stopping mirel-lanproxy...",
    "mirel-lanproxy is not running",
    "Failed to send kill signal, process may have exited: {}",
    "mirel-lanproxy stop timed out, process may still be terminating",
    "Error waiting for mirel-lanproxy: {}",
    "mirel-lanproxy stopped gracefully",
    "mirel-lanproxy stopped with exit code: {}"};

}  // namespace

std::string strip_url_scheme(std::string_view host) {
    std::string_view h = base::trim_ascii(host);
    if (h.starts_with("https://"))
        h.remove_prefix(8);
    else if (h.starts_with("http://"))
        h.remove_prefix(7);
    return std::string(base::trim_ascii(h));
}

LanproxyService::LanproxyService(base::Runtime& rt, const StopTimings& stops,
                                 const StartTimings& starts, LanproxyConfig config,
                                 std::optional<std::string> data_dir)
    : SidecarService(rt, stops, starts, kLanproxySidecar, std::move(data_dir)),
      config_(std::make_shared<const LanproxyConfig>(std::move(config))) {}

awaitable<ServiceInfo> LanproxyService::status() {
    return child_status(ServiceType::MirelLanproxy,
                        "[Services] 代理服务运行中, PID: {}",
                        "[Services] 代理服务已停止");
}


awaitable<base::Result<>> LanproxyService::stop() {
    MLOG_INFO(kServicesLog, "{}", kLanproxyTexts.start);
    // Kept to the end of the coroutine, so whoever else locks the slot waits until the leftovers
    // are dealt with as well.
    auto held = co_await slot_->lock();
    co_await stop_held_child(*held, kLanproxyTexts, stops_.child_wait);
    // One that outlived the application that started it (killed) runs on with the client key.
    const auto left = co_await find_leftovers(rt_, "Lanproxy", sidecar_query(marks()));
    co_await end_sidecar_leftovers(rt_, "Lanproxy", left, kLanproxySidecar, stops_.leftover_pause);
    co_return base::Result<>{};
}

awaitable<base::Result<>> LanproxyService::start(LanproxyConfig config) {
    MLOG_INFO(kServicesLog, "[Lanproxy] ========== 启动代理服务 ==========");
    // Has to come before the spawn: the new child carries the same mark and runs the same program,
    // so a later search would match it.
    const auto left =
        co_await find_leftovers(rt_, "Lanproxy", sidecar_query(marks(), config.bin_path));
    co_await end_sidecar_leftovers(rt_, "Lanproxy", left, kLanproxySidecar, stops_.leftover_pause);
    const std::string masked =
        shared_types::mask_secret(config.client_key, shared_types::kSettingSecret);
    // The host is stored as the user typed it, with any "user:password@" before it.
    const std::string host = address_for_log(config.server_host);
    MLOG_INFO(kServicesLog, "[Lanproxy] 可执行文件路径: {}", config.bin_path);
    MLOG_INFO(kServicesLog, "[Lanproxy] 服务器地址: {}:{}", host, config.server_port);
    MLOG_INFO(kServicesLog, "[Lanproxy] 客户端密钥: {}", masked);
    MLOG_INFO(kServicesLog, "[Lanproxy] 启动命令: {} -s {} -p {} -k {} --ssl=true", config.bin_path,
              host, config.server_port, masked);

    base::ProcessSpec process_spec;
    process_spec.program = config.bin_path;
    // The peer takes its key on the command line only.
    process_spec.args = {"-s", config.server_host, "-p", std::to_string(config.server_port),
                         "-k", config.client_key, "--ssl=true"};
    // Assigned before the mark is given, since this replaces the whole environment.
    process_spec.env = base::process_env().snapshot();
    give_sidecar_mark(process_spec, mark());
    process_spec.stdin_mode = base::Stdio::Inherit;
    // It may print the server address and key it was given: its output goes through the log's
    // door like every other sidecar's, never straight onto the application's console.
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Pipe;
    auto ex = co_await asio::this_coro::executor;
    auto child = SidecarChild::spawn(ex, std::move(process_spec));
    if (!child) co_return start_failure("Lanproxy", "mirel-lanproxy", child.error().message);
    // Reading starts before the early-exit wait, so the last words of a client that dies at once
    // reach the log and a full pipe cannot stall it.
    spawn_output_forwarders(ex, "Lanproxy", child->take_stdout(), child->take_stderr(),
                            child->secrets());
    co_await hold(std::move(*child));
    // Only survival is tested: a client that stays alive without reaching its server still counts
    // as started.
    if (co_await exited_early(starts_.early_exit_check)) {
        co_return base::fail("[Lanproxy] 进程启动后立即退出，请检查配置");
    }
    MLOG_INFO(kServicesLog, "[Lanproxy] 进程启动成功");
    co_return base::Result<>{};
}

}  // namespace mirel_agent_core
