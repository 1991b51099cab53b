#include "mirel-agent-core/src/service/node_executable.hpp"

#include <filesystem>

#include "base/log/log.hpp"
#include "mirel-agent-core/src/service/sidecar_child.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

std::optional<std::string> resolve_node_executable(const base::EnvTable& env) {
    auto has_node = [](std::string_view dir) {
        std::error_code ec;
        return fs::exists(fs::path(dir) / "node", ec);
    };
    if (auto runtime = env_text(env, "MIREL_APP_RUNTIME_PATH"); runtime && !trim_space(*runtime).empty()) {
        std::string_view rest = trim_space(*runtime);
        while (true) {
            auto colon = rest.find(':');
            auto piece = trim_space(rest.substr(0, colon));
            if (!piece.empty() && has_node(piece)) {
                MLOG_DEBUG(kServiceLog, "[Service] Node 解析命中 MIREL_APP_RUNTIME_PATH: {}", piece);
                return std::string(piece);
            }
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto path = env_text(env, "PATH")) {
        std::string_view rest = *path;
        while (true) {
            auto colon = rest.find(':');
            auto piece = rest.substr(0, colon);
            if (has_node(piece.empty() ? std::string_view(".") : piece)) {
                MLOG_DEBUG(kServiceLog, "[Service] Node 解析命中 PATH: {}", piece);
                return std::string(piece);
            }
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

}  // namespace mirel_agent_core
