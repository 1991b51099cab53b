#pragma once
// Start at login through an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/<name>.desktop"
// (default "~/.config/autostart"). Start at login is on while the entry exists and says neither
// Hidden=true nor X-GNOME-Autostart-enabled=false; the file is the only record of it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zudad {

class LoginItem {
  public:
    LoginItem(std::string app_name, std::string exe_path, std::vector<std::string> args)
        : app_name_(std::move(app_name)), exe_path_(std::move(exe_path)), args_(std::move(args)) {}

    const std::string& app_name() const { return app_name_; }
    const std::string& exe_path() const { return exe_path_; }

    // The entry's path; fails with "Failed to find home directory".
    base::Result<std::filesystem::path> entry_path() const;
    base::Result<bool> is_enabled() const;
    // Writes the entry (replacing it), creating the autostart folder when missing.
    base::Result<> enable() const;
    // Removes the entry; nothing to do when there is none.
    base::Result<> disable() const;

    // The desktop entry text that enable() writes.
    std::string entry_text() const;

  private:
    std::string app_name_;
    std::string exe_path_;
    std::vector<std::string> args_;
};

// A handle for the running executable with the argument "--minimized"; fails with
// "获取应用路径失败: {}" when the executable's path cannot be read.
base::Result<LoginItem> create_login_item(std::string_view product_name);

// A desktop entry string value: backslash, line breaks, tabs and a leading blank escaped.
std::string desktop_string_value(std::string_view s);
// The Exec value of a desktop entry for `argv`, quoted and escaped so that any path (blanks,
// quotes, "$", "%", backslashes, line breaks) reaches the program unchanged.
std::string desktop_exec_value(const std::vector<std::string>& argv);

// The IPC commands. Each creates a fresh handle; the entry file is the only state.
base::Result<bool> autolaunch_get();
base::Result<bool> autolaunch_set(bool enabled);

struct AutolaunchDiagnoseResult {
    bool enabled = false;
    std::string backend;      // "XdgAutostart"
    std::string config_path;  // the entry file that enable() writes and is_enabled() reads
    bool config_exists = false;
};
void to_json(nlohmann::ordered_json& j, const AutolaunchDiagnoseResult& r);
base::Result<AutolaunchDiagnoseResult> autolaunch_diagnose();

}  // namespace zudad
