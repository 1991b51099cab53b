#include "zudad-ozizu-zavavu/gui/gtk_gui_factory.hpp"

#include <gtk/gtk.h>

#include "base/async/runtime.hpp"
#include "zudad-ozizu-zavavu/app/application.hpp"
#include "zudad-ozizu-zavavu/config/app_config.hpp"
#include "zudad-ozizu-zavavu/context/identity.hpp"
#include "zudad-ozizu-zavavu/gui/gtk_gui.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"
#include "zudad-ozizu-zavavu/plugins/secret_store.hpp"
#include "zudad-ozizu-zavavu/plugins/shell_plugins.hpp"
#include "zudad-ozizu-zavavu/plugins/updater.hpp"

namespace zudad::gui {
namespace {

// The tray's "重启服务" runs the same restart as the page's command (no MCP configuration given:
// the stored one or the default).
boost::asio::awaitable<base::Result<>> restart_through(Dispatcher* dispatcher) {
    auto answer = co_await dispatcher->invoke("services_restart_all", nlohmann::json::object());
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return base::Result<>{};
}

}  // namespace

bool display_available() {
    // The windows' WM_CLASS, whatever name the program was started under. The class is set once
    // GDK is up: set before a start that finds no display, GDK drops the copy it took.
    g_set_prgname(std::string(config::kMainBinaryName).c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    gdk_set_program_class(std::string(config::kWindowClass).c_str());
    return true;
}

GuiFactory gtk_gui_factory(ShellOptions options) {
    return [options](Application& app) -> std::unique_ptr<Gui> {
        auto gui = std::make_unique<GtkGui>(options);
        base::Runtime& rt = app.core().rt;
        auto secrets = std::make_shared<SecretStore>(std::string(kBundleIdentifier));
        auto updater = std::make_shared<Updater>(rt, UpdaterSettings::from_config());
        AppContext* ctx = &app.context();
        register_shell_plugins(app.dispatcher(),
                               {rt, app.gui(), *secrets, *updater,
                                [ctx](std::string event, nlohmann::ordered_json payload) {
                                    (void)ctx->emit(event, payload);
                                }});
        gui->keep_alive(secrets);
        gui->keep_alive(updater);
        Dispatcher* dispatcher = &app.dispatcher();
        gui->attach({rt, app.context(), app.services(), app.dispatcher(),
                     [dispatcher] { return restart_through(dispatcher); }});
        return gui;
    };
}

}  // namespace zudad::gui
