/*
 * Turns start at login on and off by writing, deleting and reading one desktop entry file. Each
 * command builds a LoginItem from the running executable, calls its methods and puts its own
 * message in front of an error they return. enable() joins the path from entry_path() with the
 * text from entry_text(), which relies on the escaping functions, and is_enabled() scans whatever
 * file is at that path. Nothing is cached, so edits made by the user or the desktop count at the
 * next call.
 */
#include "zudad-ozizu-zavavu/system/autostart.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/process/env.hpp"
#include "base/process/proc.hpp"
#include "base/util/home.hpp"
#include "base/util/os_error.hpp"
#include "base/util/utf8.hpp"
#include "zudad-ozizu-zavavu/context/identity.hpp"

namespace zudad {

namespace fs = std::filesystem;

namespace {

// A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the
// default below the home directory is used.
base::Result<fs::path> autostart_dir() {
    auto& env = base::process_env();
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        return fs::path(*xdg) / "autostart";
    if (auto home = base::home_dir())
        return fs::path(*home) / ".config" / "autostart";
    return base::fail("Failed to find home directory");
}

}  // namespace

std::string desktop_string_value(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            // Readers skip blanks after the equals sign, so a leading one would be lost. Escaping
            // the first is enough: two blanks and "x" become "\s x".
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

bool needs_quotes(std::string_view arg) {
    // Without quotes an empty argument would vanish from the command line and shift those after
    // it.
    if (arg.empty())
        return true;
    return arg.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

}  // namespace

// Two layers of escaping, applied in the reverse of the order in which a reader undoes them: first
// the quoting of the command line, then that of a desktop string. The argument a$b becomes "a\$b"
// and is stored as "a\\$b"; a single backslash ends up as four.
std::string desktop_exec_value(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty())
            line += ' ';
        const bool quote = needs_quotes(arg);
        if (quote)
            line += '"';
        for (char c : arg) {
            // A lone percent sign starts a field code in Exec, so it is doubled, whether or not
            // the argument is quoted.
            if (c == '%') {
                line += "%%";
                continue;
            }
            // Inside double quotes these four characters need a backslash of their own.
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
                line += '\\';
            line += c;
        }
        if (quote)
            line += '"';
    }
    return desktop_string_value(line);
}

base::Result<fs::path> LoginItem::entry_path() const {
    auto dir = autostart_dir();
    if (!dir)
        return std::unexpected(dir.error());
    // The name alone decides which file is meant, so enabling, disabling and asking must use the
    // same one; the commands below all pass kProductName.
    return *dir / (app_name_ + ".desktop");
}

std::string LoginItem::entry_text() const {
    std::vector<std::string> argv{exe_path_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + desktop_string_value(app_name_) + "\n";
    text += "Exec=" + desktop_exec_value(argv) + "\n";
    text += "Terminal=false\n";
    text += fmt::format("X-Mirel-Bundle-Identifier={}\n", kBundleIdentifier);
    // Since enable() replaces the whole file, this also turns on again an entry that the desktop's
    // settings had switched off.
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

base::Result<bool> LoginItem::is_enabled() const {
    auto path = entry_path();
    if (!path)
        return std::unexpected(path.error());
    std::error_code ec;
    // exists() also gives false when the check itself fails, so the error code separates "no
    // entry", which means off, from a failure.
    if (!fs::exists(*path, ec)) {
        if (ec)
            return base::fail(base::os_error_text(ec));
        return false;
    }
    std::ifstream in(*path);
    if (!in)
        return base::fail(base::os_error_text(errno));
    // Hidden=true in the main group turns the entry off, and so does the desktop's own switch
    // (GNOME's start-up settings write X-GNOME-Autostart-enabled=false).
    std::string line;
    bool main_group = false;
    while (std::getline(in, line)) {
        // With CRLF line ends the group name and the values would otherwise not match the
        // comparisons below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Keys of other groups, or before the first header, say nothing about the entry as a
            // whole and are skipped.
            main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!main_group)
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Blanks around the equals sign are dropped. In "Hidden = true" it stands at 7, the key
        // ends after index 5 and the value starts at 9.
        auto key = line.substr(0, line.find_last_not_of(' ', eq - 1) + 1);
        auto value = line.substr(line.find_first_not_of(' ', eq + 1) == std::string::npos
                                     ? line.size()
                                     : line.find_first_not_of(' ', eq + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

base::Result<> LoginItem::enable() const {
    std::error_code ec;
    if (!fs::exists(exe_path_, ec))
        return base::fail("app path doesn't exist: {}", exe_path_);
    // The login session starts the entry from a working directory of its own, so a relative path
    // would not be dependable.
    if (exe_path_.empty() || exe_path_[0] != '/')
        return base::fail("app path is not absolute: {}", exe_path_);
    auto path = entry_path();
    if (!path)
        return std::unexpected(path.error());
    fs::create_directories(path->parent_path(), ec);
    if (ec)
        return base::fail(base::os_error_text(ec));
    // Written beside and renamed, so a reader never sees half an entry.
    fs::path tmp = path->parent_path() / ("." + path->filename().string() + ".tmp");
    {
        // The inner block closes the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return base::fail(base::os_error_text(errno));
        out << entry_text();
        // Flushed here so that a full disk shows up now, while the previous entry is still in
        // place.
        out.flush();
        if (!out)
            return base::fail(base::os_error_text(errno));
    }
    fs::rename(tmp, *path, ec);
    if (ec) {
        fs::remove(tmp);
        return base::fail(base::os_error_text(ec));
    }
    return {};
}

base::Result<> LoginItem::disable() const {
    auto path = entry_path();
    if (!path)
        return std::unexpected(path.error());
    std::error_code ec;
    // remove() reports a missing file by returning false, not through the error code, so disabling
    // twice succeeds.
    fs::remove(*path, ec);
    if (ec)
        return base::fail(base::os_error_text(ec));
    return {};
}

base::Result<LoginItem> create_login_item(std::string_view product_name) {
    // Looked up on each call, so enabling again after the program was moved writes the new
    // location.
    auto exe = base::current_executable();
    if (!exe)
        return base::fail("获取应用路径失败: {}", exe.error().message);
    std::string name = product_name.empty() ? std::string(kProductName) : std::string(product_name);
    return LoginItem(std::move(name), base::to_valid_utf8(exe->string()), {"--minimized"});
}

base::Result<bool> autolaunch_get() {
    auto item = create_login_item(kProductName);
    if (!item)
        return std::unexpected(item.error());
    auto enabled = item->is_enabled();
    if (!enabled)
        return base::fail("获取开机自启动状态失败: {}", enabled.error());
    MLOG_INFO("zudad::app::autostart", "[autolaunch_get] 当前状态: {}", *enabled);
    return *enabled;
}

base::Result<bool> autolaunch_set(bool enabled) {
    auto item = create_login_item(kProductName);
    if (!item)
        return std::unexpected(item.error());
    if (enabled) {
        if (auto done = item->enable(); !done)
            return base::fail("启用开机自启动失败: {}", done.error());
        MLOG_INFO("zudad::app::autostart", "[autolaunch_set] 已启用开机自启动");
    } else {
        if (auto done = item->disable(); !done)
            return base::fail("禁用开机自启动失败: {}", done.error());
        MLOG_INFO("zudad::app::autostart", "[autolaunch_set] 已禁用开机自启动");
    }
    // This is the requested state, returned once the file operation succeeded; the entry is not
    // read back.
    return enabled;
}

void to_json(nlohmann::ordered_json& j, const AutolaunchDiagnoseResult& r) {
    j = nlohmann::ordered_json{{"enabled", r.enabled},
                       {"backend", r.backend},
                       {"config_path", r.config_path},
                       {"config_exists", r.config_exists}};
}

base::Result<AutolaunchDiagnoseResult> autolaunch_diagnose() {
    auto item = create_login_item(kProductName);
    if (!item)
        return std::unexpected(item.error());
    auto enabled = item->is_enabled();
    if (!enabled)
        return base::fail("获取状态失败: {}", enabled.error());
    auto path = item->entry_path();
    if (!path)
        return base::fail("获取状态失败: {}", path.error());
    std::error_code ec;
    AutolaunchDiagnoseResult r;
    r.enabled = *enabled;
    r.backend = "XdgAutostart";
    r.config_path = base::to_valid_utf8(path->string());
    // Can be true while enabled is false: an entry with Hidden=true exists but is off. If the
    // check fails, the result is false rather than an error.
    r.config_exists = fs::exists(*path, ec);
    return r;
}

}  // namespace zudad
