#pragma once
// What the application core needs of a window system: the event loop on the main thread, the
// window "main", the tray, the folder dialog and the desktop's opener. The GTK shell implements it;
// HeadlessGui (below) serves tests and the IPC harness, where no display exists.
//
// Every member may be called from any thread unless it says otherwise; an implementation hands
// window-system work to its main thread itself. Nothing that holds the ServiceManagerState lock
// may wait for the main thread (the main thread's close and exit handlers wait for that lock).
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace zudad {

class Gui {
  public:
    virtual ~Gui() = default;

    // Runs the event loop on the calling thread (the main thread) until request_exit(); returns
    // the requested exit code. Called once.
    virtual int run_event_loop() = 0;
    // Asks the event loop to end with `code`; returns at once.
    virtual void request_exit(int code) = 0;

    // Window "main": show it and give it the focus / hide it. No window: nothing happens.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;

    // Rebuilds the tray menu from the current service and login-item state. Success when there
    // is no tray. Called from tasks that hold no lock.
    virtual boost::asio::awaitable<base::Result<>> update_tray_menu() = 0;
    // Whether the tray icon "main" exists, and whether the application has a default window icon.
    virtual bool has_tray_icon() const = 0;
    virtual bool has_default_window_icon() const = 0;

    // The system's folder dialog with default settings; waits for the user without a time
    // limit. nullopt: cancelled or closed without a choice.
    virtual boost::asio::awaitable<std::optional<std::string>> pick_folder() = 0;
    // Shows a folder or opens an http(s) URL with the desktop's default program, detached.
    // The error text is the system's reason when the opener cannot be started.
    virtual base::Result<> open_path(const std::string& path) = 0;
};

// No window system: the "event loop" just waits for request_exit(); window calls are recorded;
// the folder dialog answers a preset choice (cancelled unless set).
class HeadlessGui final : public Gui {
  public:
    int run_event_loop() override;
    void request_exit(int code) override;
    // The code of the first exit request, if any.
    std::optional<int> exit_requested() const;

    void show_main_window() override;
    void hide_main_window() override;
    bool window_visible() const;

    boost::asio::awaitable<base::Result<>> update_tray_menu() override;
    bool has_tray_icon() const override { return false; }
    bool has_default_window_icon() const override { return default_window_icon_; }
    void set_default_window_icon(bool present) { default_window_icon_ = present; }
    int tray_menu_updates() const;

    boost::asio::awaitable<std::optional<std::string>> pick_folder() override;
    void set_folder_choice(std::optional<std::string> choice);

    base::Result<> open_path(const std::string& path) override;
    std::vector<std::string> opened_paths() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable exit_cv_;
    std::optional<int> exit_code_;
    bool window_visible_ = true;
    bool default_window_icon_ = false;
    int tray_menu_updates_ = 0;
    std::optional<std::string> folder_choice_;
    std::vector<std::string> opened_;
};

}  // namespace zudad
