#pragma once
// Directories that hold a user's logs and projects are the user's alone: every directory this
// creates is 0700, whatever the umask. Directories that already exist are left as they are.
#include <filesystem>
#include <system_error>

namespace base {

// Creates `dir` and its missing parents; an existing directory is no error.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace base
