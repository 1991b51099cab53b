/*
 * Tries the HOME value first and the password database second; neither path is checked for
 * existence.
 */
#include "base/util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace base {

std::optional<std::filesystem::path> account_home_dir() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to give, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A missing record also returns 0, but leaves `found` null; pw_dir points into `buf`, so the
    // returned path has to copy it.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> home_dir_from(const std::optional<std::string>& home_value) {
    if (home_value && !home_value->empty())
        return std::filesystem::path(*home_value);
    return account_home_dir();
}

std::optional<std::filesystem::path> home_dir(const EnvTable& env) {
    return home_dir_from(env.get("HOME"));
}

}  // namespace base
