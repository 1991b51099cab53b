#include "base/util/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace base {

std::error_code create_private_directories(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The missing levels, deepest first.
    std::vector<fs::path> missing;
    for (fs::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
        if (fs::exists(p, ec))
            break;
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno != EEXIST)
                return {errno, std::generic_category()};
            continue;  // made meanwhile by someone else: theirs to set
        }
        // The umask may have taken bits away from 0700; put them back.
        if (::chmod(it->c_str(), 0700) != 0)
            return {errno, std::generic_category()};
    }
    if (!fs::is_directory(dir, ec))
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace base
