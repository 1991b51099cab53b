#pragma once
// PATH-like lists: how their entries are read, the application's runtime directories that lead
// every child's PATH, and the rule a child's PATH is built by.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/process/env.hpp"

namespace base {

// What an empty entry of a PATH value stands for: the working directory "." where the list is
// searched here, as a shell searches it; nothing where a directory found in it is handed to a
// child, which runs elsewhere.
enum class EmptyPathEntry { WorkingDirectory, Skip };

// The entries of a PATH value: split at ':', empty entries as `empty` says.
std::vector<std::string_view> path_entries(std::string_view path_value,
                                           EmptyPathEntry empty = EmptyPathEntry::WorkingDirectory);

// The variable naming the application's runtime directories (the bundled Node.js, uv).
inline constexpr std::string_view kRuntimePathVar = "MIREL_APP_RUNTIME_PATH";

// The directories of a runtime path value: the ':'-separated pieces trimmed of white space,
// empty ones skipped. None for an unset value or one that is not UTF-8.
std::vector<std::string> runtime_dirs(const std::optional<std::string>& runtime_path);
// The same for the variable of `env`.
std::vector<std::string> runtime_dirs(const EnvTable& env = process_env());

// The system directories a child's PATH ends with, where they exist.
inline constexpr std::array<std::string_view, 3> kSystemBinDirs = {"/bin", "/usr/bin",
                                                                   "/usr/local/bin"};

// A child's PATH: directories in the order added, each once (the first kept), empty ones
// skipped.
class ChildPath {
  public:
    // False when `dir` is empty or already there.
    bool add(std::string_view dir);
    // Each of `dirs` that is a directory (links followed).
    template <class Dirs>
    void add_existing(const Dirs& dirs) {
        for (const auto& dir : dirs) {
            std::error_code ec;
            if (std::filesystem::is_directory(dir, ec))
                add(std::filesystem::path(dir).native());
        }
    }

    bool empty() const { return dirs_.empty(); }
    const std::vector<std::string>& dirs() const { return dirs_; }
    // The directories joined by ':'.
    std::string value() const;

  private:
    std::vector<std::string> dirs_;
};

}  // namespace base
