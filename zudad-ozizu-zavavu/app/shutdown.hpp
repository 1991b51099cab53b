#pragma once
// The shutdown paths of the core: every one stops the services with stop_all under the
// ServiceManagerState lock (no time limit on the lock; stop_all's steps have their own).
#include <boost/asio/awaitable.hpp>

#include "zudad-ozizu-zavavu/app/app_core.hpp"

namespace zudad {

// stop_all under the manager lock.
boost::asio::awaitable<void> stop_all_services(ServiceManagerState& services);

// The same, blocking the calling thread until done. Never call it on a runtime thread.
void stop_all_services_blocking(AppCore& app);

// The Exit run event: "[Exit] 应用正在退出，停止所有服务...", the stop, "[Exit] 所有服务已停止".
// Blocking; for the main thread once its event loop has ended.
void handle_exit_event(AppCore& app);

// Handles the first SIGINT or SIGTERM: logs it, stops every service, then asks the window system
// to exit with code 0 (while still holding the lock). For runs without a window system of their
// own signal handling. Later signals are swallowed until the runtime stops, so the exit path's
// second stop is never cut short.
boost::asio::awaitable<void> signal_cleanup_task(AppCore& app);

}  // namespace zudad
