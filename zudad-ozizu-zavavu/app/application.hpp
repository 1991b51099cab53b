#pragma once
// The application core without its window: the context (directories, events, settings store),
// the managed states, the dispatcher with the command table and the store and app plugins.
// run() builds one for the process; the IPC harness and tests build their own.
#include <memory>

#include "base/async/runtime.hpp"
#include "zudad-ozizu-zavavu/app/app_core.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"
#include "zudad-ozizu-zavavu/system/permission_commands.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/plugins/store_plugin.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad {

class Application {
  public:
    // Registers the managed states (permissions, monitor, services, in that order), then the
    // commands. Starts nothing. `gui` must outlive the application.
    Application(base::Runtime& rt, AppDirs dirs, Gui& gui);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    AppCore& core() noexcept { return core_; }
    AppContext& context() noexcept { return ctx_; }
    Dispatcher& dispatcher() noexcept { return dispatcher_; }
    ServiceManagerState& services() noexcept { return *services_; }
    PermissionsState& permissions() noexcept { return permissions_; }
    MonitorState& monitor() noexcept { return monitor_; }
    Gui& gui() noexcept { return core_.gui; }

  private:
    AppContext ctx_;
    PermissionsState permissions_;
    MonitorState monitor_;
    std::shared_ptr<ServiceManagerState> services_;
    Dispatcher dispatcher_;
    StorePlugin store_plugin_;
    AppCore core_;
};

}  // namespace zudad
