#pragma once
// The user's home directory the way desktop programs find it: HOME when it is set and not empty,
// else the home of the account record of our effective uid.
#include <filesystem>
#include <optional>
#include <string>

#include "base/process/env.hpp"

namespace base {

// The home directory of the account record of our effective uid (getpwuid_r).
std::optional<std::filesystem::path> account_home_dir();

// `home_value` (what HOME holds) when set and not empty, else the account record's.
std::optional<std::filesystem::path> home_dir_from(const std::optional<std::string>& home_value);

// The same for HOME of `env`.
std::optional<std::filesystem::path> home_dir(const EnvTable& env = process_env());

}  // namespace base
