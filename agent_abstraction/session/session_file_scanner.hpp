#pragma once
// Does the agent keep a session file for a project? The agent writes one "<session id>.jsonl" per
// session into "<projects dir>/<encoded working directory>/"; resuming a session whose file is
// gone fails, so the agent worker asks here first. Answers come from a runner's scan cache that
// its session-file watcher empties when session files change (SessionFileLookup).
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/process/env.hpp"
#include "base/util/ttl_cache.hpp"

namespace agent_abstraction::session {

inline constexpr std::string_view kSessionFileLogTarget =
    "agent_abstraction::session::session_file_scanner";
inline constexpr std::chrono::seconds kSessionFileCacheTtl{180};

using SessionIdSet = std::set<std::string, std::less<>>;
// Project path exactly as the caller passes it -> session ids found by the last scan.
using SessionFileScanCache = base::TtlCache<std::string, SessionIdSet>;

// "<CLAUDE_CONFIG_DIR>/projects" when that variable holds an absolute UTF-8 path, else
// "<home>/.claude/projects" (HOME, then the user database, then "/home/user"). Never fails and
// does not look at the directory. The no-argument form reads base::process_env().
std::filesystem::path claude_projects_dir();
std::filesystem::path claude_projects_dir(const base::EnvTable& env);

// The agent's folder name for a working directory: every character that is not an ASCII letter
// or digit becomes "-", counted in UTF-16 units as the agent counts them (so a character outside
// the BMP gives "--"); a byte that is not valid UTF-8 gives one "-".
std::string project_dir_name(std::string_view working_dir);

// Session ids of the ".jsonl" files directly in the project's folder under `projects_dir`
// (every trailing ".jsonl" removed; names that are not UTF-8 skipped). Only the folder whose name
// equals the encoded path counts. An existing project path is resolved first (symlinks, "..")
// since the agent names the folder after its resolved working directory.
SessionIdSet scan_project_sessions(const std::filesystem::path& projects_dir,
                                   std::string_view project_path);

// The lookup against a given cache and projects directory, without starting a watcher.
bool session_file_exists_in(SessionFileScanCache& cache, const std::filesystem::path& projects_dir,
                            std::string_view project_path, std::string_view session_id);
// The same with the scan of a miss given. A scan that a cache refresh overtook (the watcher saw
// files change while it ran) answers this lookup but is not cached.
bool session_file_exists_in(SessionFileScanCache& cache, std::string_view project_path,
                            std::string_view session_id, const std::function<SessionIdSet()>& scan);

}  // namespace agent_abstraction::session
