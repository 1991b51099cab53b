/*
 * Finds the file a command name stands for, either at the path the name spells or in the first
 * PATH directory that holds a match. Both routes end in is_executable_file, and the one-argument
 * form only supplies PATH before calling the other.
 */
#include "base/process/which.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/process/env.hpp"
#include "base/process/path_list.hpp"

namespace base {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    // Directories usually carry execute bits too, so access alone would accept them.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> which(std::string_view name, std::string_view path_value,
                                           const std::filesystem::path& base_dir) {
    // A NUL inside the name would cut it short in the C calls, and another file would be checked.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    auto anchored = [&](std::filesystem::path p) {
        // With base_dir "/work", "bin/tool" becomes "/work/bin/tool".
        return p.is_relative() && !base_dir.empty() ? base_dir / p : p;
    };
    if (name.find('/') != std::string_view::npos) {
        auto p = anchored(std::filesystem::path(name));
        return is_executable_file(p) ? std::optional(p) : std::nullopt;
    }
    for (const std::string_view dir : path_entries(path_value)) {
        auto candidate = anchored(std::filesystem::path(dir) / name);
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> which(std::string_view name) {
    auto path = process_env().get("PATH");
    return which(name, path ? std::string_view(*path) : kDefaultPath);
}

}  // namespace base
