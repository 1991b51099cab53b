#pragma once
// What the command bodies and handlers reach of the running application: the runtime, the
// application context (directories, event sink), the managed states and the window system.
// Built by run() (or the IPC harness) before the first command; lives until the process ends.
namespace base {
class Runtime;
}

namespace zudad {

class AppContext;
struct ServiceManagerState;
class Gui;
struct PermissionsState;
struct MonitorState;

struct AppCore {
    base::Runtime& rt;
    AppContext& ctx;
    ServiceManagerState& services;
    PermissionsState& permissions;
    MonitorState& monitor;
    Gui& gui;
};

}  // namespace zudad
