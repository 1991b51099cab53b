// Process entry of the desktop application: the GTK window system, or none when no display can be
// opened (the services still answer the page's commands through nothing, but SIGINT/SIGTERM and
// the exit path work the same). With a window system the application's name is claimed before
// anything else: a second launch only asks the first to show its window. A restart asked for by
// the page starts the program again.
#include <cstdio>

#include "base/process/heap.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"
#include "zudad-ozizu-zavavu/app/run.hpp"
#include "zudad-ozizu-zavavu/gui/gtk_gui_factory.hpp"
#include "zudad-ozizu-zavavu/plugins/shell_plugins.hpp"

int main(int argc, char** argv) {
    mirel_agent_core::drop_inherited_sidecar_mark();  // before any thread, as the heap set-up
    base::configure_heap();  // before any thread: the runner inside relays large agent lines
    zudad::remember_launch(argc, argv);
    bool windowed = zudad::gui::display_available();
    if (!windowed)
        std::fprintf(stderr, "no display: running without a window (set DISPLAY or use xvfb-run)\n");
    zudad::gui::ShellOptions options;
    if (windowed) {
        // First of all, so a second launch hands over at once and starts and stops nothing.
        auto claim = zudad::gui::claim_instance(options.app_id);
        if (claim.handed_over)
            return 0;
        options.application = std::move(claim.application);
    }
    int code = zudad::bin_main(windowed ? zudad::gui::gtk_gui_factory(std::move(options))
                                        : zudad::headless_gui_factory());
    if (zudad::restart_requested()) {
        auto why = zudad::relaunch();
        std::fprintf(stderr, "restart failed: %s\n", why.c_str());
    }
    return code;
}
