/*
 * Keeps at most one child in a slot guarded by an asynchronous lock and offers the steps a
 * sidecar's start, status and stop are built from. A start checks the port, puts the child in with
 * hold, then watches for an early exit or an open port. Status reads look at the slot under its
 * lock without reaping the child. A stop takes the child out, kills its group and waits for a
 * bounded time.
 */
#include "mirel-agent-core/src/service/sidecar_service.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/util/optional_text.hpp"
#include "mirel-agent-core/src/utils/port.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// The timings are kept by reference and must outlive the service. The mark is worked out once,
// here, from the environment of that moment.
SidecarService::SidecarService(base::Runtime& rt, const StopTimings& stops,
                               const StartTimings& starts, std::string_view sidecar,
                               std::optional<std::string> data_dir)
    : rt_(rt),
      stops_(stops),
      starts_(starts),
      slot_(std::make_shared<base::AsyncLocked<std::optional<SidecarChild>>>()),
      mark_(sidecar_mark(sidecar, data_dir)) {}

std::vector<std::string> SidecarService::marks() const {
    if (!mark_)
        return {};
    return {*mark_};
}

// An empty slot and an ended child give the same answer, {false, none}. The lock is held until the
// pid is read, so both values describe one child.
awaitable<std::pair<bool, std::optional<std::uint32_t>>> SidecarService::child_state() const {
    auto held = co_await slot_->lock();
    if (!*held || (*held)->has_exited())
        co_return std::pair<bool, std::optional<std::uint32_t>>{false, std::nullopt};
    co_return std::pair<bool, std::optional<std::uint32_t>>{true, (*held)->pid()};
}

// `running` is formatted at run time, so the compiler does not check that its placeholder fits the
// one pid argument.
awaitable<ServiceInfo> SidecarService::child_status(ServiceType type, const char* running,
                                                    std::string_view stopped) const {
    auto [alive, pid] = co_await child_state();
    if (alive) {
        MLOG_DEBUG(kServicesLog, fmt::runtime(running), base::some_or_none(pid));
        co_return ServiceInfo{type, ServiceState::running(), pid};
    }
    MLOG_DEBUG(kServicesLog, "{}", stopped);
    co_return ServiceInfo{type, ServiceState::stopped(), std::nullopt};
}

awaitable<void> SidecarService::hold(SidecarChild child) {
    auto held = co_await slot_->lock();
    *held = std::move(child);
}

// If someone else holds the lock, nothing happens and the child stays in the slot. The method can
// be const because it changes what the shared slot points to, not the pointer.
void SidecarService::drop_child() const {
    if (auto held = slot_->try_lock()) (**held).reset();
}

awaitable<bool> SidecarService::child_exited() const {
    auto held = co_await slot_->lock();
    co_return *held && (*held)->has_exited();
}

// The lock is not held during the delay, so status reads go on. child_exited has released it again
// before drop_child tries to take it; held across both, the try would fail.
awaitable<bool> SidecarService::exited_early(std::chrono::milliseconds delay) const {
    co_await base::sleep(delay);
    bool exited = co_await child_exited();
    if (exited) drop_child();
    co_return exited;
}

awaitable<void> SidecarService::stop_held_child(std::optional<SidecarChild>& held,
                                                const ChildStopTexts& t,
                                                std::chrono::milliseconds limit) {
    std::optional<SidecarChild> child = std::move(held);
    // A moved-from optional still counts as full. Without the reset, a later status read would
    // query an empty handle as though it were a child.
    held.reset();
    if (!child) {
        MLOG_WARN(kServicesLog, "{}", t.not_running);
        co_return;
    }
    // A failed signal is only logged, because the child may have ended already; the wait below
    // still collects its status.
    if (auto killed = child->kill(); !killed)
        MLOG_WARN(kServicesLog, fmt::runtime(t.signal_failed), killed.error().display());
    auto status = co_await child->wait_for(limit);
    // On a timeout the local handle is dropped at the end of this coroutine, which signals the
    // group once more.
    if (!status) {
        MLOG_WARN(kServicesLog, "{}", t.timed_out);
    } else if (!*status) {
        MLOG_WARN(kServicesLog, fmt::runtime(t.wait_failed), status->error().display());
    } else if ((*status)->success()) {
        // The signal was SIGKILL, so an exit with code 0 means the child had finished by itself
        // before it arrived.
        MLOG_INFO(kServicesLog, "{}", t.graceful);
    } else {
        // Some(code) for a normal exit, None for an end through a signal.
        MLOG_INFO(kServicesLog, fmt::runtime(t.exit_code), base::some_or_none((*status)->code));
    }
}

// The log line carries the tag while the returned error names the program, so the caller can pass
// the error on without adding context.
std::unexpected<base::Error> start_failure(std::string_view tag, std::string_view program,
                                           std::string_view why) {
    MLOG_ERROR(kServicesLog, "[{}] 启动失败: {}", tag, why);
    return base::fail(fmt::format("Failed to start {}: {}", program, why));
}

base::Result<> require_free_port(std::string_view tag, std::string_view program,
                                 std::uint16_t port) {
    if (is_port_available(port)) return {};
    return start_failure(tag, program, fmt::format("端口 {} 已被其他程序占用", port));
}

// At least one attempt is made, even with a `total` of zero, since the time is checked only after
// a failed one.
awaitable<base::Result<>> wait_for_port(std::string host, std::uint16_t port,
                                        std::chrono::milliseconds total,
                                        std::chrono::milliseconds attempt,
                                        std::chrono::milliseconds interval) {
    auto ex = co_await asio::this_coro::executor;
    auto started = std::chrono::steady_clock::now();
    std::string address = fmt::format("{}:{}", host, port);
    for (;;) {
        // The captures live in the lambda object, not in the coroutine's own frame, so this local
        // must stay alive until the attempt has been awaited.
        auto connect_once = [ex, host, port]() -> awaitable<bool> {
            tcp::resolver resolver(ex);
            auto [rerr, results] = co_await resolver.async_resolve(
                host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
            if (rerr) co_return false;
            tcp::socket socket(ex);
            auto [cerr, ep] =
                co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
            (void)ep;
            co_return !cerr;
        };
        auto connected = co_await base::with_timeout(connect_once(), attempt);
        if (connected && *connected) co_return base::Result<>{};
        // Checked between attempts, so the call can run past `total` by about one interval and one
        // attempt.
        if (std::chrono::steady_clock::now() - started > total)
            co_return base::fail(address);
        co_await base::sleep(interval);
    }
}

awaitable<bool> end_sidecar_leftovers(base::Runtime& rt, std::string_view tag,
                                      const std::vector<base::HeldProcess>& found,
                                      std::string_view sidecar_name,
                                      std::chrono::milliseconds pause, bool counted) {
    // The texts are formatted twice. The doubled braces come out of this first pass as a single
    // {}, the place for each pid.
    if (counted)
        co_return co_await end_leftovers(
            rt, tag, found,
            fmt::format("[{}] 检测到 {} 个残留的 {} 进程，正在终止", tag, found.size(), sidecar_name),
            fmt::format("[{}] 终止残留 {} 进程 PID: {{}}", tag, sidecar_name), pause);
    co_return co_await end_leftovers(
        rt, tag, found, fmt::format("[{}] 检测到残留 {} 进程，正在终止", tag, sidecar_name),
        fmt::format("[{}] 终止残留进程 PID: {{}}", tag), pause);
}

}  // namespace mirel_agent_core
