/*
 * Works on path text alone and never looks at the disk. Both checks split at slashes through
 * each_piece; link_stays_inside first reduces the entry with safe_components, then replays the
 * target on that stack of components.
 */
#include "mirel-agent-core/src/utils/archive_paths.hpp"

namespace mirel_agent_core::archive_paths {

namespace {

// Calls `f` on each piece of `path` between slashes, empty ones included, while it answers true;
// false when `f` stopped it.
template <class F>
bool each_piece(std::string_view path, F f) {
    // "a//b/" yields "a", "", "b" and ""; an empty path yields one empty piece.
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        auto piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (!f(piece))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

bool ignorable(std::string_view piece) {
    return piece.empty() || piece == ".";
}

}  // namespace

std::optional<std::vector<std::string_view>> safe_components(std::string_view raw) {
    if (raw.starts_with('/'))
        return std::nullopt;
    // The parts are views into `raw`, whose text must outlive them. "./a//b" gives "a" and "b".
    std::vector<std::string_view> parts;
    bool safe = each_piece(raw, [&parts](std::string_view piece) {
        if (piece == "..")
            return false;
        if (!ignorable(piece))
            parts.push_back(piece);
        return true;
    });
    if (!safe)
        return std::nullopt;
    return parts;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t from) {
    std::string out;
    // A `from` at or past the end gives an empty string.
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

bool link_stays_inside(std::string_view entry, std::string_view target) {
    if (target.empty() || target.starts_with('/'))
        return false;
    auto parts = safe_components(entry);
    if (!parts)
        return false;
    std::vector<std::string_view> where = std::move(*parts);
    if (!where.empty())
        where.pop_back();  // the link's own directory
    // For "bin/npm" the stack starts as "bin": "../lib/x" pops it and ends at "lib/x", while
    // "../../etc" finds it empty at the second ".." and fails.
    return each_piece(target, [&where](std::string_view piece) {
        if (piece == "..") {
            if (where.empty())
                return false;
            where.pop_back();
        } else if (!ignorable(piece)) {
            where.push_back(piece);
        }
        return true;
    });
}

}  // namespace mirel_agent_core::archive_paths
