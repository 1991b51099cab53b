#pragma once
// The shutdown paths of the core: every one is stop_all_services (services/service_commands.hpp),
// which advances the services' stop generation first, so a restart under way starts nothing more,
// waits for the manager lock at most kStopLockLimit and reports the states once; stop_all's steps
// have their own limits, so no path waits without bound.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "zudad-ozizu-zavavu/app/app_core.hpp"
#include "zudad-ozizu-zavavu/services/service_commands.hpp"

namespace zudad {

// The four stop steps (3 s + 2 s + 5 s + 5 s) with room for their pauses.
inline constexpr std::chrono::milliseconds kStopStepsLimit{25'000};

// The same, blocking the calling thread until done or kStopLockLimit + kStopStepsLimit passed.
// Never call it on a runtime thread.
void stop_all_services_blocking(AppCore& app);

// The Exit run event: "[Exit] 应用正在退出，停止所有服务...", the stop, "[Exit] 所有服务已停止".
// Blocking; for the main thread once its event loop has ended.
void handle_exit_event(AppCore& app);

// Handles the first SIGINT or SIGTERM: logs it, stops every service, then asks the window system
// to exit with code 0 (while still holding the lock). For runs without a window system of their
// own signal handling. Later signals are swallowed until the runtime stops, so the exit path's
// second stop is never cut short. The signals are caught from `listen_for_exit_signals` on, which
// is called before the run announces its event loop, so no early signal meets the default action.
std::shared_ptr<boost::asio::signal_set> listen_for_exit_signals(
    const boost::asio::any_io_executor& ex);
boost::asio::awaitable<void> signal_cleanup_task(AppCore& app,
                                                 std::shared_ptr<boost::asio::signal_set> signals);

}  // namespace zudad
