#pragma once
// The application core's window system on GTK: the shell (window, page, bridge, signals) and the
// tray, with the desktop's handlers around them:
// - setup: tray "main" with its menu, the start-up log lines;
// - window close: stop every service, then hide to the tray;
// - exit (tray quit, SIGINT/SIGTERM, the page's exit/restart): stop every service, then end;
// - reopen (a second launch): show the window;
// - tray actions: show, restart, stop, start at login, quit.
// Every stop bumps the services' stop generation first (a restart under way ends at its next
// step) and is bounded: the lock wait by `ShutdownLimits::lock`, the four stop steps by their own
// limits, the whole by `lock + stop`; past it the window hides (or the process ends) anyway while
// the stop goes on in the background.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"
#include "zudad-ozizu-zavavu/gui/shell.hpp"
#include "zudad-ozizu-zavavu/gui/tray.hpp"

namespace base {
class Runtime;
}

namespace zudad {
class AppContext;
class Dispatcher;
struct ServiceManagerState;
}  // namespace zudad

namespace zudad::gui {

struct DesktopHost {
    base::Runtime& rt;
    AppContext& ctx;
    ServiceManagerState& services;
    Dispatcher& dispatcher;
    // The restart of every service, for the tray's "重启服务".
    std::function<boost::asio::awaitable<base::Result<>>()> restart_all;
};

struct ShutdownLimits {
    // The wait for the service manager's lock (a restart step in progress holds it).
    std::chrono::milliseconds lock{20'000};
    // The four stop steps (3 s + 2 s + 5 s + 5 s, with room for their pauses).
    std::chrono::milliseconds stop{25'000};
    std::chrono::milliseconds tray_status_lock{500};
};

class GtkGui final : public Gui {
  public:
    explicit GtkGui(ShellOptions options = {}, ShutdownLimits limits = {});
    ~GtkGui() override;

    // Before run_event_loop(): what the handlers and the page reach.
    void attach(DesktopHost host);
    // Keeps an object (e.g. what the plugins refer to) alive as long as the window system.
    void keep_alive(std::shared_ptr<void> object);

    int run_event_loop() override;
    void request_exit(int code) override;
    void show_main_window() override;
    void hide_main_window() override;
    boost::asio::awaitable<base::Result<>> update_tray_menu() override;
    bool has_tray_icon() const override;
    bool has_default_window_icon() const override { return true; }
    boost::asio::awaitable<std::optional<std::string>> pick_folder() override;
    base::Result<> open_path(const std::string& path) override;

    // Main thread.
    GtkShell& shell();
    Tray* tray();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zudad::gui
