/*
 * Probes for an entry `node` first in the runtime directories, then along PATH, and returns the
 * directory of the first hit, not the file. Nothing is cached: a call reads `env` and the file
 * system afresh.
 */
#include "mirel-agent-core/src/service/node_executable.hpp"

#include <filesystem>

#include "base/log/log.hpp"
#include "base/process/path_list.hpp"
#include "mirel-agent-core/src/service/sidecar_child.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

std::optional<std::string> resolve_node_executable(const base::EnvTable& env) {
    // The error_code overload keeps an unreadable entry from throwing; it counts as holding no
    // `node`. Existence alone is tested, not the execute permission.
    auto has_node = [](std::string_view dir) {
        std::error_code ec;
        return fs::exists(fs::path(dir) / "node", ec);
    };
    for (const auto& dir : base::runtime_dirs(env)) {
        if (has_node(dir)) {
            MLOG_DEBUG(kServiceLog, "[Service] Node 解析命中 MIREL_APP_RUNTIME_PATH: {}", dir);
            return dir;
        }
    }
    if (auto path = env_text(env, "PATH")) {
        for (const std::string_view dir :
             base::path_entries(*path, base::EmptyPathEntry::Skip)) {
            if (has_node(dir)) {
                MLOG_DEBUG(kServiceLog, "[Service] Node 解析命中 PATH: {}", dir);
                return std::string(dir);
            }
        }
    }
    return std::nullopt;
}

}  // namespace mirel_agent_core
