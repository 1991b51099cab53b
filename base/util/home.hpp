#pragma once
// The user's home directory the way desktop programs find it.
#include <optional>
#include <string>

namespace base {

// The home directory of the current user's account record (getpwuid_r).
std::optional<std::string> account_home_dir();

// HOME of base::process_env() when set and not empty, else the account record's.
std::optional<std::string> home_dir();

}  // namespace base
