#pragma once
// Executable lookup the way a shell does it for a command name.
#include <filesystem>
#include <optional>
#include <string_view>

namespace base {

// The PATH used when a child environment has none (what execvp falls back to).
inline constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// True when `path` names an executable regular file (symlinks followed).
bool is_executable_file(const std::filesystem::path& path);

// A name holding '/' is taken as a path and only checked. Any other name is searched in the ':'
// separated directories of `path_value` in order; an empty entry means the current directory.
// Relative results are resolved against `base_dir` when it is given (the child's working
// directory), so the check sees the same file the child would run.
std::optional<std::filesystem::path> which(std::string_view name, std::string_view path_value,
                                           const std::filesystem::path& base_dir = {});

// The same on the PATH of process_env().
std::optional<std::filesystem::path> which(std::string_view name);

}  // namespace base
