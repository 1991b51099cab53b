#pragma once
// The desktop application's window system for run(): the GTK shell with its tray, attached to
// the application core, with the secret, opener, process, updater and platform plugins.
#include "zudad-ozizu-zavavu/app/run.hpp"
#include "zudad-ozizu-zavavu/gui/shell.hpp"

namespace zudad::gui {

GuiFactory gtk_gui_factory(ShellOptions options = {});

// Whether GTK can open a display here (false: no X server and no Wayland compositor).
bool display_available();

}  // namespace zudad::gui
