#include "base/util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/process/env.hpp"

namespace base {

std::optional<std::string> account_home_dir() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> home_dir() {
    if (auto home = process_env().get("HOME"); home && !home->empty())
        return home;
    return account_home_dir();
}

}  // namespace base
