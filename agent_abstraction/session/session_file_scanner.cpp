/*
 * Decides whether the agent still has a file for a given session. A lookup first asks the cache
 * under the caller's project path; on a miss it resolves that path, encodes it into the agent's
 * folder name, lists the session files there and offers the whole id set to the cache, so one scan
 * can answer for other sessions of the same project. The cache generation, read before the scan
 * and checked on insert, keeps a scan overtaken by a refresh out of the cache. A missing or
 * unreadable folder gives an empty set, not an error.
 */
#include "agent_abstraction/session/session_file_scanner.hpp"

#include <system_error>
#include <vector>

#include "base/log/log.hpp"
#include "base/util/home.hpp"
#include "base/util/utf8.hpp"

namespace agent_abstraction::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExt = ".jsonl";

// Explicit ranges, because std::isalnum depends on the locale and a folder name must not.
bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "x.jsonl" and "x.jsonl.jsonl" both name session x.
std::string_view strip_session_ext(std::string_view name) {
    // Each pass strips one suffix: "x.jsonl.jsonl" becomes "x.jsonl", then "x". A file named just
    // ".jsonl" ends up empty, which the scan skips.
    while (name.ends_with(kExt)) {
        name.remove_suffix(kExt.size());
    }
    return name;
}

}  // namespace

fs::path claude_projects_dir(const base::EnvTable& env) {
    // An empty or relative value would resolve against whatever our working directory is, which
    // is never where the agent (started in the project directory) looks.
    if (auto dir = env.get("CLAUDE_CONFIG_DIR");
        dir && base::is_valid_utf8(*dir) && fs::path(*dir).is_absolute()) {
        return fs::path(*dir) / "projects";
    }
    return base::home_dir(env).value_or("/home/user") / ".claude" / "projects";
}

fs::path claude_projects_dir() {
    return claude_projects_dir(base::process_env());
}

// The mapping loses information: "/a/b-c" and "/a-b/c" both give "-a-b-c", so a folder name cannot
// be turned back into a path.
std::string project_dir_name(std::string_view working_dir) {
    std::string out;
    out.reserve(working_dir.size());
    for (std::size_t i = 0; i < working_dir.size();) {
        const auto c = static_cast<unsigned char>(working_dir[i]);
        if (c < 0x80) {
            out.push_back(ascii_alnum(c) ? static_cast<char>(c) : '-');
            ++i;
            continue;
        }
        const std::size_t n = base::utf8_sequence_at(working_dir, i);
        if (n == 0) {
            out.push_back('-');
            ++i;
            continue;
        }
        // Four-byte sequences are surrogate pairs, i.e. two units, for the agent.
        out.append(n == 4 ? "--" : "-");
        i += n;
    }
    return out;
}

SessionIdSet scan_project_sessions(const fs::path& projects_dir, std::string_view project_path) {
    SessionIdSet ids;
    std::error_code ec;
    if (!fs::exists(projects_dir, ec)) {
        MLOG_DEBUG(kSessionFileLogTarget, "🔍 [文件扫描] projects 目录不存在: {}",
                   projects_dir.string());
        return ids;
    }
    // The agent names the folder after its resolved working directory.
    std::string working_dir(project_path);
    if (!project_path.empty()) {
        // Resolving needs an existing path; when it fails, the path is encoded as the caller gave
        // it. The error left in `ec` is overwritten when the iterator is opened below.
        if (auto real = fs::canonical(fs::path(project_path), ec); !ec) {
            working_dir = real.string();
        }
    }
    const std::string name = project_dir_name(working_dir);
    if (!name.empty()) {
        const fs::path dir = projects_dir / name;
        fs::directory_iterator it(dir, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            MLOG_WARN(kSessionFileLogTarget, "🔍 [文件扫描] 无法读取会话目录: {}",
                      base::log::escape_control(dir.string()));
        }
        // A read error ends the loop, and the ids found so far are returned.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (!file.ends_with(kExt) || !base::is_valid_utf8(file)) {
                continue;
            }
            if (auto id = strip_session_ext(file); !id.empty()) {
                ids.emplace(id);
            }
        }
    }
    MLOG_DEBUG(kSessionFileLogTarget, "🔍 [文件扫描] 扫描完成: project_path={}, 找到 {} 个 session",
               base::log::escape_control(project_path), ids.size());
    return ids;
}

bool session_file_exists_in(SessionFileScanCache& cache, const fs::path& projects_dir,
                            std::string_view project_path, std::string_view session_id) {
    // The lambda borrows the arguments by reference; it runs, if at all, before this call returns.
    return session_file_exists_in(cache, project_path, session_id, [&] {
        return scan_project_sessions(projects_dir, project_path);
    });
}

bool session_file_exists_in(SessionFileScanCache& cache, std::string_view project_path,
                            std::string_view session_id,
                            const std::function<SessionIdSet()>& scan) {
    std::string key(project_path);
    if (auto hit = cache.get(key)) {
        // A hit answers "absent" as well as "present", so a newly written file is noticed only
        // once this entry is gone.
        const bool found = hit->contains(session_id);
        MLOG_DEBUG(kSessionFileLogTarget, "🔍 [文件扫描缓存] session={} -> {}",
                   base::log::escape_control(session_id), found ? "存在" : "不存在");
        return found;
    }
    MLOG_DEBUG(kSessionFileLogTarget, "🔍 [文件扫描] 缓存未命中，扫描目录: project_path={}",
               base::log::escape_control(project_path));
    // Read before the scan: a refresh while it runs means it may have missed a new file.
    const std::uint64_t generation = cache.generation();
    SessionIdSet ids = scan();
    // Taken before the insert below, which moves `ids` away.
    const bool found = ids.contains(session_id);
    // If the generation was 7 before the scan and a refresh changed it meanwhile, the insert is
    // refused and the next lookup scans again; `found` still answers this one.
    if (!cache.insert_if_unchanged(std::move(key), std::move(ids), generation)) {
        MLOG_DEBUG(kSessionFileLogTarget,
                   "🔍 [文件扫描] 扫描期间缓存已刷新，结果不缓存: project_path={}",
                   base::log::escape_control(project_path));
    }
    if (found) {
        MLOG_INFO(kSessionFileLogTarget, "✅ [文件扫描] 找到 session 文件: {}",
                  base::log::escape_control(session_id));
    } else {
        MLOG_DEBUG(kSessionFileLogTarget, "❌ [文件扫描] 未找到 session 文件: {}",
                   base::log::escape_control(session_id));
    }
    return found;
}

}  // namespace agent_abstraction::session
