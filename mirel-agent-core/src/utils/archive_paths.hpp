#pragma once
// The path rules of the archive unpacker (archive.hpp), on the names and link targets an archive
// gives: outside input, fuzzed with the tool texts. Kept free of std::expected and libarchive so
// the fuzz build (clang) compiles them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel_agent_core::archive_paths {

// The components of a relative path without "." and empty ones; nullopt for an absolute path or
// one with a ".." component.
std::optional<std::vector<std::string_view>> safe_components(std::string_view raw);

// The components from `from` on, joined by "/".
std::string joined(const std::vector<std::string_view>& parts, std::size_t from);

// Whether a symbolic link at `entry` (a path inside the tree) pointing to `target` stays inside
// the tree: a relative target whose ".." never climb above the tree's top.
bool link_stays_inside(std::string_view entry, std::string_view target);

}  // namespace mirel_agent_core::archive_paths
