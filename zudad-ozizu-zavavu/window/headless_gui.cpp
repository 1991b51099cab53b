/*
 * Stands in for a window system by keeping its state in memory under one mutex, so calls may come
 * from different threads. The event loop sleeps on a condition variable until an exit code is
 * stored. Window, tray and opener calls only change or record state, which the getters return as
 * copies.
 */
#include "zudad-ozizu-zavavu/window/gui.hpp"

namespace zudad {

int HeadlessGui::run_event_loop() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a request made before the loop starts: the wait then returns at
    // once.
    exit_cv_.wait(lock, [this] { return exit_code_.has_value(); });
    return *exit_code_;
}

void HeadlessGui::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The first code wins: after requests with 0 and then 1, the loop returns 0.
        if (!exit_code_)
            exit_code_ = code;
    }
    exit_cv_.notify_all();
}

std::optional<int> HeadlessGui::exit_requested() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void HeadlessGui::show_main_window() {
    std::lock_guard lock(mutex_);
    window_visible_ = true;
}

void HeadlessGui::hide_main_window() {
    std::lock_guard lock(mutex_);
    window_visible_ = false;
}

bool HeadlessGui::window_visible() const {
    std::lock_guard lock(mutex_);
    return window_visible_;
}

boost::asio::awaitable<base::Result<>> HeadlessGui::update_tray_menu() {
    {
        std::lock_guard lock(mutex_);
        ++tray_menu_updates_;
    }
    co_return base::Result<>{};
}

int HeadlessGui::tray_menu_updates() const {
    std::lock_guard lock(mutex_);
    return tray_menu_updates_;
}

boost::asio::awaitable<std::optional<std::string>> HeadlessGui::pick_folder() {
    std::optional<std::string> choice;
    {
        std::lock_guard lock(mutex_);
        // The choice is copied, not consumed, so later dialogs give the same answer until it is
        // replaced.
        choice = folder_choice_;
    }
    co_return choice;
}

void HeadlessGui::set_folder_choice(std::optional<std::string> choice) {
    std::lock_guard lock(mutex_);
    folder_choice_ = std::move(choice);
}

base::Result<> HeadlessGui::open_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    return {};
}

std::vector<std::string> HeadlessGui::opened_paths() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace zudad
