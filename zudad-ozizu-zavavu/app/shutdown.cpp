/*
 * Stops the services when the application ends, either from the main thread or on a signal.
 * handle_exit_event blocks its caller through stop_all_services_blocking, while
 * signal_cleanup_task awaits the same stop as a coroutine and then asks for the exit. Both call
 * begin_exit before they stop anything. In a headless run the signal path comes first and the
 * event loop's end then leads to the blocking one, so the stop runs twice.
 */
#include "zudad-ozizu-zavavu/app/shutdown.hpp"

#include <signal.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log/log.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

namespace {
constexpr const char* kShutdownLog = "zudad::app::shutdown";
}

void stop_all_services_blocking(AppCore& app) {
    auto done = boost::asio::co_spawn(app.rt.make_strand(),
                                      stop_all_services(app.ctx, app.services, kStopLockLimit),
                                      boost::asio::use_future);
    // The coroutine needs a runtime thread, so waiting on one could block the very work awaited.
    // After a time-out the coroutine is left running; destroying this future does not wait for it.
    if (done.wait_for(kStopLockLimit + kStopStepsLimit) != std::future_status::ready) {
        MLOG_WARN(kShutdownLog, "[Exit] ⚠️ 停止服务超时，继续退出");
        return;
    }
    try {
        // get rethrows what the coroutine threw. It is logged and not passed on, so the caller can
        // go on to save the settings.
        done.get();
    } catch (const std::exception& e) {
        MLOG_ERROR(kShutdownLog, "[Exit] 停止服务失败: {}", e.what());
    }
}

void handle_exit_event(AppCore& app) {
    app.services.stops.begin_exit();
    MLOG_INFO(kShutdownLog, "[Exit] 应用正在退出，停止所有服务...");
    stop_all_services_blocking(app);
    MLOG_INFO(kShutdownLog, "[Exit] 所有服务已停止");
}

std::shared_ptr<boost::asio::signal_set> listen_for_exit_signals(
    const boost::asio::any_io_executor& ex) {
    auto signals = std::make_shared<boost::asio::signal_set>(ex);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) {
        MLOG_ERROR(kShutdownLog, "Failed to register SIGINT handler");
        // Leaving here destroys the set and with it any signal already added, so a failure on
        // SIGTERM also gives SIGINT its former handling back. signal_cleanup_task ends at once on
        // a null set.
        return nullptr;
    }
    signals->add(SIGTERM, ec);
    if (ec) {
        MLOG_ERROR(kShutdownLog, "Failed to register SIGTERM handler");
        return nullptr;
    }
    return signals;
}

boost::asio::awaitable<void> signal_cleanup_task(AppCore& app,
                                                 std::shared_ptr<boost::asio::signal_set> signals) {
    if (!signals)
        co_return;
    int sig = co_await signals->async_wait(boost::asio::use_awaitable);
    MLOG_INFO(kShutdownLog, "[Signal] 收到 {} 信号，正在清理子进程...",
              sig == SIGINT ? "SIGINT" : "SIGTERM");
    app.services.stops.begin_exit();
    (void)co_await stop_all_services(app.ctx, app.services, kStopLockLimit);
    MLOG_INFO(kShutdownLog, "[Signal] 子进程已清理，应用即将退出");
    // Asked for only after the stop has finished, since it ends the event loop and starts the exit
    // path.
    app.gui.request_exit(0);
    // The listeners stay until the runtime ends: a second signal must not kill the process while
    // the exit path stops the services once more.
    for (;;)
        (void)co_await signals->async_wait(boost::asio::use_awaitable);
}

}  // namespace zudad
