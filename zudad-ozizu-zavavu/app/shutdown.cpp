#include "zudad-ozizu-zavavu/app/shutdown.hpp"

#include <signal.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log/log.hpp"
#include "zudad-ozizu-zavavu/app/gui.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

namespace {
constexpr const char* kTarget = "zudad::app::shutdown";
}

boost::asio::awaitable<void> stop_all_services(ServiceManagerState& services) {
    auto manager = co_await services.manager.lock();
    (void)co_await manager->stop_all();
}

void stop_all_services_blocking(AppCore& app) {
    auto done = boost::asio::co_spawn(app.rt.make_strand(), stop_all_services(app.services),
                                      boost::asio::use_future);
    try {
        done.get();
    } catch (const std::exception& e) {
        MLOG_ERROR(kTarget, "[Exit] 停止服务失败: {}", e.what());
    }
}

void handle_exit_event(AppCore& app) {
    MLOG_INFO(kTarget, "[Exit] 应用正在退出，停止所有服务...");
    stop_all_services_blocking(app);
    MLOG_INFO(kTarget, "[Exit] 所有服务已停止");
}

boost::asio::awaitable<void> signal_cleanup_task(AppCore& app) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) {
        MLOG_ERROR(kTarget, "Failed to register SIGINT handler");
        co_return;
    }
    signals.add(SIGTERM, ec);
    if (ec) {
        MLOG_ERROR(kTarget, "Failed to register SIGTERM handler");
        co_return;
    }
    int sig = co_await signals.async_wait(boost::asio::use_awaitable);
    MLOG_INFO(kTarget, "[Signal] 收到 {} 信号，正在清理子进程...",
              sig == SIGINT ? "SIGINT" : "SIGTERM");
    {
        auto manager = co_await app.services.manager.lock();
        (void)co_await manager->stop_all();
        MLOG_INFO(kTarget, "[Signal] 子进程已清理，应用即将退出");
        app.gui.request_exit(0);
    }
    // The listeners stay until the runtime ends: a second signal must not kill the process while
    // the exit path stops the services once more.
    for (;;)
        (void)co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace zudad
