/*
 * Splits ':'-separated directory lists and builds new ones for child processes. The two readers
 * differ: path_entries returns untrimmed views and can keep empty entries as ".", while
 * runtime_dirs returns trimmed copies. ChildPath collects directories and joins them in value().
 */
#include "base/process/path_list.hpp"

#include <algorithm>

#include "base/util/text.hpp"
#include "base/util/utf8.hpp"

namespace base {

// The views point into the caller's text, which must outlive them. "/a::/b" gives "/a", ".", "/b"
// by default, and an empty value gives a single ".".
std::vector<std::string_view> path_entries(std::string_view path_value, EmptyPathEntry empty) {
    std::vector<std::string_view> out;
    while (true) {
        const auto colon = path_value.find(':');
        const std::string_view entry = path_value.substr(0, colon);
        if (!entry.empty())
            out.push_back(entry);
        else if (empty == EmptyPathEntry::WorkingDirectory)
            out.push_back(".");
        if (colon == std::string_view::npos)
            return out;
        path_value.remove_prefix(colon + 1);
    }
}

std::vector<std::string> runtime_dirs(const std::optional<std::string>& runtime_path) {
    std::vector<std::string> out;
    if (!runtime_path || !is_valid_utf8(*runtime_path))
        return out;
    std::string_view rest = *runtime_path;
    while (true) {
        const auto colon = rest.find(':');
        if (const std::string_view piece = trim_ascii(rest.substr(0, colon)); !piece.empty())
            out.emplace_back(piece);
        if (colon == std::string_view::npos)
            return out;
        rest.remove_prefix(colon + 1);
    }
}

std::vector<std::string> runtime_dirs(const EnvTable& env) {
    return runtime_dirs(env.get(kRuntimePathVar));
}

bool ChildPath::add(std::string_view dir) {
    // Directories are compared as text, so "/bin" and "/bin/" both stay.
    if (dir.empty() || std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end())
        return false;
    dirs_.emplace_back(dir);
    return true;
}

std::string ChildPath::value() const {
    std::string out;
    for (const auto& dir : dirs_) {
        // add refuses empty directories, so `out` is empty only before the first one.
        if (!out.empty())
            out += ':';
        out += dir;
    }
    return out;
}

}  // namespace base
