/*
 * Composes the application core: members are built in their declaration order, so the context
 * exists before the service state that reads it, and core_ comes last with references to the
 * others. The constructor body then installs the permission factories and fills the dispatcher.
 */
#include "zudad-ozizu-zavavu/app/application.hpp"

#include "zudad-ozizu-zavavu/app/command_table.hpp"
#include "zudad-ozizu-zavavu/plugins/app_plugin.hpp"
#include "zudad-ozizu-zavavu/services/service_settings.hpp"

namespace zudad {

Application::Application(base::Runtime& rt, AppDirs dirs, Gui& gui)
    : ctx_(rt, std::move(dirs)),
      // Where the application's runners are composed: all of them work on the process's tables.
      services_(ServiceManagerState::with_startup_defaults(
          rt, agent_runner::process_runner_context(), mcp_packages_dir(ctx_))),
      dispatcher_(rt),
      store_plugin_([this] { return ctx_.app_data_dir(); }),
      core_{rt, ctx_, *services_, permissions_, monitor_, gui} {
    // Both copies of this factory refer to rt, so the runtime must outlive them.
    auto managers = [&rt] { return system_permissions::new_permission_manager(rt); };
    permissions_.factory = managers;
    monitor_.factory = managers;
    register_commands(dispatcher_, core_);
    store_plugin_.register_commands(dispatcher_);
    register_app_plugin(dispatcher_);
}

}  // namespace zudad
