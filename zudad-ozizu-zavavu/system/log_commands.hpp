#pragma once
// The log and directory commands of the settings and logs pages, and the disk access probe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"

namespace zudad {

inline constexpr std::uint32_t kDefaultLogLines = 100;
// read_logs never holds more than this much of the files at once.
inline constexpr std::size_t kReadLogsByteLimit = 32u << 20;

// The log directory as text (invalid UTF-8 replaced); it is neither looked at nor created.
std::string log_dir_get(const std::filesystem::path& log_dir);

// Shows the directory with the desktop's file manager; "Failed to open log directory: {}".
base::Result<bool> open_log_directory(const std::filesystem::path& log_dir, Gui& gui);

// The last `count` lines (default 100) of the log files, newest first: the logger's daily files
// ("mirel-agent.log.YYYY-MM-DD"), newest day first, then other programs' "*.log" files of the
// directory (not its sub-folders) in name order, going on into the next file until enough lines
// are read. The order never depends on modification times. Only the tails are read; invalid UTF-8
// is replaced and every line masked (base::mask_secrets_in_line), since other programs write their
// own logs there: a record of the logger's in its message, after its header (time, level, target),
// another program's line whole. "Failed to read log directory: {}", "Failed to read log file: {}".
base::Result<std::vector<std::string>> read_logs(const std::filesystem::path& log_dir,
                                                 std::optional<std::uint32_t> count);

// The system's folder dialog; "目录选择被取消" when nothing was chosen.
boost::asio::awaitable<base::Result<std::string>> dialog_select_directory(Gui& gui);

// Whether the user's data directory ($XDG_DATA_HOME, else ~/.local/share) can be opened for
// listing: true, false when refused (EACCES/EPERM); other errors fail with "检查权限时出错: {}",
// no home directory with "无法获取用户主目录".
base::Result<bool> check_disk_access();

}  // namespace zudad
