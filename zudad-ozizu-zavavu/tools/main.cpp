// Process entry of the desktop application: the GTK window system, or none when no display can be
// opened (the services still answer the page's commands through nothing, but SIGINT/SIGTERM and
// the exit path work the same). A restart asked for by the page starts the program again.
#include <cstdio>

#include "zudad-ozizu-zavavu/app/run.hpp"
#include "zudad-ozizu-zavavu/gui/gtk_gui_factory.hpp"
#include "zudad-ozizu-zavavu/plugins/shell_plugins.hpp"

int main(int argc, char** argv) {
    zudad::remember_launch(argc, argv);
    bool windowed = zudad::gui::display_available();
    if (!windowed)
        std::fprintf(stderr, "no display: running without a window (set DISPLAY or use xvfb-run)\n");
    int code = zudad::bin_main(windowed ? zudad::gui::gtk_gui_factory()
                                        : zudad::headless_gui_factory());
    if (zudad::restart_requested()) {
        auto why = zudad::relaunch();
        std::fprintf(stderr, "restart failed: %s\n", why.c_str());
    }
    return code;
}
