#include "zudad-ozizu-zavavu/system/log_commands.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>

#include "base/log/log.hpp"
#include "base/process/env.hpp"
#include "base/util/home.hpp"
#include "base/util/os_error.hpp"
#include "base/util/secret_text.hpp"
#include "base/util/utf8.hpp"

namespace zudad {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogCommandsLog = "zudad::app::log_commands";
constexpr std::size_t kChunk = 64 * 1024;

bool is_daily_log_name(const std::string& name) {
    static const std::regex daily(R"(mirel-agent\.log\.\d{4}-\d{2}-\d{2})");
    return std::regex_match(name, daily);
}

bool is_log_file_name(const std::string& name) {
    auto dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "log") == 0;
}

// The order the page shows the files in, which no clock decides: a line written a few
// milliseconds after another program's would otherwise move that program's whole file below
// ours on one read and above it on the next. Our own log comes first, newest day first (the date
// is in the name); then the other programs' files, by name.
struct LogFile {
    fs::path path;
    std::string name;
    bool ours;
    bool operator<(const LogFile& o) const {
        if (ours != o.ours)
            return ours;
        return ours ? name > o.name : name < o.name;
    }
};

// The length of a record's header in the logger's files ("2026-12-16T00:00:00.000000Z  WARN
// target::path: "), 0 for a line that has none (a record's further lines).
std::size_t record_header_length(std::string_view line) {
    constexpr std::string_view kStamp = "0000-00-00T00:00:00.000000Z ";
    if (line.size() < kStamp.size() + 6)
        return 0;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kStamp[i] == '0' ? !digit : line[i] != kStamp[i])
            return 0;
    }
    const std::string_view level = line.substr(kStamp.size(), 6);
    if (level != "TRACE " && level != "DEBUG " && level != " INFO " && level != " WARN " &&
        level != "ERROR ")
        return 0;
    const std::size_t target = kStamp.size() + 6;
    const std::size_t end = line.find(": ", target);
    if (end == std::string_view::npos || end == target ||
        line.substr(target, end - target).find(' ') != std::string_view::npos)
        return 0;
    return end + 2;
}

// A line as the page gets it: a record of the logger's is masked in its message only (its
// header is the application's own: a target named "secret" is not a secret's name); another
// program's line is masked whole.
std::string shown_line(std::string_view line, bool own_file) {
    const std::size_t header = own_file ? record_header_length(line) : 0;
    std::string out(line.substr(0, header));
    out += base::mask_secrets_in_line(line.substr(header));
    return out;
}

// Appends up to `want` lines of `path`, last line first, reading backwards in chunks and at
// most `budget` bytes. A final line feed ends the last line; it does not start an empty one.
base::Result<> tail_lines(const fs::path& path, bool own_file, std::size_t want,
                          std::size_t& budget, std::vector<std::string>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return base::fail(base::os_error_text(errno));
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    if (end < 0)
        return base::fail(base::os_error_text(errno));
    std::size_t pos = static_cast<std::size_t>(end);
    std::string pending;
    bool at_end = true;
    const std::size_t target = out.size() + want;
    // Other programs (the MCP proxy, npm) write their own logs here, unmasked: the page gets
    // every line masked as the log's door masks ours (whose messages are masked already, but
    // not with what has been held since).
    auto push = [&](std::string line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(shown_line(base::to_valid_utf8(line), own_file));
    };
    while (out.size() < target) {
        if (pos == 0) {
            if (!at_end || !pending.empty())
                push(std::move(pending));
            break;
        }
        if (budget == 0)
            break;  // the partial line before the limit stays unread
        std::size_t n = std::min({kChunk, pos, budget});
        pos -= n;
        budget -= n;
        std::string chunk(n, '\0');
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(chunk.data(), static_cast<std::streamsize>(n)))
            return base::fail(base::os_error_text(errno ? errno : EIO));
        pending.insert(0, chunk);
        for (auto nl = pending.rfind('\n'); nl != std::string::npos && out.size() < target;
             nl = pending.rfind('\n')) {
            std::string line = pending.substr(nl + 1);
            pending.resize(nl);
            if (std::exchange(at_end, false) && line.empty())
                continue;
            push(std::move(line));
        }
    }
    return {};
}

}  // namespace

std::string log_dir_get(const fs::path& log_dir) {
    return base::to_valid_utf8(log_dir.string());
}

base::Result<bool> open_log_directory(const fs::path& log_dir, Gui& gui) {
    struct stat st {};
    if (::stat(log_dir.c_str(), &st) != 0)
        return base::fail("Failed to open log directory: {}", base::os_error_text(errno));
    if (auto opened = gui.open_path(log_dir.string()); !opened)
        return base::fail("Failed to open log directory: {}", opened.error());
    return true;
}

base::Result<std::vector<std::string>> read_logs(const fs::path& log_dir,
                                                 std::optional<std::uint32_t> count) {
    const std::size_t limit = count.value_or(kDefaultLogLines);
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec)
        return base::fail("Failed to read log directory: {}", base::os_error_text(ec));
    std::vector<LogFile> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code entry_ec;
        auto name = it->path().filename().string();
        bool ours = is_daily_log_name(name);
        if (!it->is_regular_file(entry_ec) || !(ours || is_log_file_name(name)))
            continue;
        files.push_back({it->path(), std::move(name), ours});
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    std::size_t budget = kReadLogsByteLimit;
    for (std::size_t i = 0; i < files.size() && lines.size() < limit && budget > 0; ++i) {
        auto read = tail_lines(files[i].path, files[i].ours, limit - lines.size(), budget, lines);
        if (!read) {
            if (i == 0)
                return base::fail("Failed to read log file: {}", read.error());
            break;  // a later file that went away: what the earlier ones gave stands
        }
    }
    return lines;
}

boost::asio::awaitable<base::Result<std::string>> dialog_select_directory(Gui& gui) {
    auto chosen = co_await gui.pick_folder();
    if (!chosen)
        co_return base::fail("目录选择被取消");
    co_return base::to_valid_utf8(*chosen);
}

base::Result<bool> check_disk_access() {
    MLOG_INFO(kLogCommandsLog, "[Permissions] 开始检查完全磁盘访问权限...");
    auto home = base::home_dir();
    if (!home)
        return base::fail("无法获取用户主目录");
    fs::path probed = fs::path(*home) / ".local" / "share";
    if (auto xdg = base::process_env().get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        probed = *xdg;
    MLOG_INFO(kLogCommandsLog, "[Permissions] 尝试访问受保护目录: {}",
              base::to_valid_utf8(probed.string()));
    DIR* dir = ::opendir(probed.c_str());
    if (dir) {
        ::closedir(dir);
        MLOG_INFO(kLogCommandsLog, "[Permissions] 完全磁盘访问权限已授予");
        return true;
    }
    const int err = errno;
    const std::string text = base::os_error_text(err);
    if (err == EACCES || err == EPERM) {
        MLOG_WARN(kLogCommandsLog, "[Permissions] 完全磁盘访问权限被拒绝: {}", text);
        return false;
    }
    MLOG_ERROR(kLogCommandsLog, "[Permissions] 检查完全磁盘访问权限时出错: {}", text);
    return base::fail("检查权限时出错: {}", text);
}

}  // namespace zudad
