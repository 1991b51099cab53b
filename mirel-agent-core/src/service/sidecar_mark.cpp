/*
 * Derives the text that ties a sidecar process to one installation. sidecar_mark asks
 * installation_dir for the resolved data directory, which in turn asks allowed_by_test_sandbox
 * whether a test sandbox permits it. A failed check anywhere on that path gives no mark.
 */
#include "mirel-agent-core/src/service/sidecar_mark.hpp"

#include "base/util/path_inside.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

void drop_inherited_sidecar_mark() {
    base::unset_process_variable(kSidecarMarkVariable);
}

// An empty or relative value counts as unset. The path is normalised as text, without touching the
// disk: /tmp/a/../b becomes /tmp/b.
std::optional<fs::path> test_sandbox_dir(const base::EnvTable& env) {
    auto dir = env_text(env, "MIREL_TEST_SANDBOX");
    if (!dir || dir->empty() || (*dir)[0] != '/')
        return std::nullopt;
    return fs::path(*dir).lexically_normal();
}

bool allowed_by_test_sandbox(const fs::path& path, const base::EnvTable& env) {
    auto sandbox = test_sandbox_dir(env);
    if (!sandbox)
        return true;
    std::error_code ec;
    // `path` comes with its links resolved, so the sandbox is resolved as well; otherwise a
    // sandbox reached through a link would not match its own contents.
    return base::path_inside(path, fs::weakly_canonical(*sandbox, ec));
}

std::optional<fs::path> installation_dir(const std::optional<std::string>& data_dir,
                                         const base::EnvTable& env) {
    if (!data_dir || !fs::path(*data_dir).is_absolute())
        return std::nullopt;
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, so a data directory still to
    // be created can have an installation.
    auto dir = fs::weakly_canonical(fs::path(*data_dir), ec);
    if (ec || !base::is_valid_utf8(dir.string()) || !allowed_by_test_sandbox(dir, env))
        return std::nullopt;
    return dir;
}

std::optional<std::string> sidecar_mark(std::string_view sidecar,
                                        const std::optional<std::string>& data_dir,
                                        const base::EnvTable& env) {
    auto dir = installation_dir(data_dir, env);
    if (!dir)
        return std::nullopt;
    // For "mcp-proxy" and /home/u/data this gives "mcp-proxy:/home/u/data". Because links are
    // resolved, two routes to one directory give the same mark.
    return std::string(sidecar) + ":" + dir->string();
}

}  // namespace mirel_agent_core
