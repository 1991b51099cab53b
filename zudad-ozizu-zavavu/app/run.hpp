#pragma once
// Process entry and start-up of the desktop application.
//
//   int main() { return zudad::bin_main(zudad::headless_gui_factory()); }
//
// bin_main: PATH from the login shell, then PATH = build_child_path, then run. run: PATH repair
// from the login shell (console only: no logger yet), TLS set-up once, logging, the application
// core (states, commands, plugins), the window system from `make_gui`, its event loop; when the
// loop ends, the exit path stops every service, the settings are saved and the log is flushed.
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/app/application.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"

namespace zudad {

// Builds the window system for the application (called once, on the main thread, after the
// application core exists and before the event loop runs).
using GuiFactory = std::function<std::unique_ptr<Gui>(Application& app)>;

// No window system: SIGINT and SIGTERM end the run after stopping the services.
GuiFactory headless_gui_factory();

int bin_main(GuiFactory make_gui);
int run(GuiFactory make_gui);

// The process-wide TLS set-up, at most once; a failure stops the process.
void install_tls_crypto_provider();

// The logger over the log directory (console and daily files "mirel-agent.log.YYYY-MM-DD", filter
// from MIREL_LOG, default "info"). A failure is reported on standard error and returned.
base::Result<> init_app_logging(std::FILE* console = nullptr);

}  // namespace zudad
