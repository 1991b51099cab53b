#pragma once
// Whether a path lies below a directory, by their names alone (nothing on disk is read).
#include <filesystem>

namespace base {

// `path` lies strictly below `dir`, both absolute, after "." and ".." are folded; the directory
// itself is not inside.
inline bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    if (!path.is_absolute() || !dir.is_absolute())
        return false;
    const auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace base
