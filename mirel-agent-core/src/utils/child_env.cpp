/*
 * Prepares what a child process inherits: a fixed list of variables, a PATH assembled from several
 * sources, and the place for logs. The functions take the environment table as an argument and
 * share the reader env_text, which serves both the variable list and the PATH that add_tool_dir
 * searches. build_child_path calls add_tool_dir once per tool, after the runtime directories and
 * before the system ones, and that order becomes the order of the finished PATH.
 */
#include "mirel-agent-core/src/utils/child_env.hpp"

#include <algorithm>
#include <cctype>

#include "base/log/log.hpp"
#include "base/process/path_list.hpp"
#include "base/process/which.hpp"
#include "base/util/home.hpp"
#include "base/util/utf8.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChildEnvLog = "mirel_agent_core::utils::child_env";

}  // namespace

std::optional<std::string> env_text(const base::EnvTable& env, std::string_view name) {
    auto value = env.get(name);
    // A value with invalid UTF-8 is treated as unset, so callers have a single empty case to
    // handle.
    if (!value || !base::is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

std::string address_for_log(std::string_view address) {
    return base::log::escape_control(base::mask_secrets_in_address(address));
}

const std::vector<std::string_view>& passthrough_env_names() {
    static const std::vector<std::string_view> names = {
        "HOME",           "USER",          "LANG",
        "TMPDIR",         "SHELL",         "MIREL_APP_RUNTIME_PATH",
        "MIREL_APP_DATA_DIR", kLogFilterVar, "MCP_PROXY_NPM_REGISTRY",
        "MCP_PROXY_PYPI_INDEX_URL", "npm_config_registry", "UV_INDEX_URL",
        "PIP_INDEX_URL",  "HTTP_PROXY",    "HTTPS_PROXY",
        "NO_PROXY"};
    return names;
}

std::vector<std::pair<std::string, std::string>> collect_passthrough_env(
    const base::EnvTable& env) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto name : passthrough_env_names())
        if (auto value = env_text(env, name))
            out.emplace_back(std::string(name), std::move(*value));
    return out;
}

void add_tool_dir(base::ChildPath& path, std::string_view tool, const base::EnvTable& env) {
    auto found = base::which(tool, env_text(env, "PATH").value_or(""));
    if (!found)
        return;
    fs::path dir = found->parent_path();
    if (dir.empty())
        return;
    // A Windows git installation puts git in cmd/ and the tools in bin/ beside it.
    std::string lower = dir.string();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The suffix alone would also match a directory such as "mycmd"; the length of 3 leaves only a
    // last component that is exactly cmd, in any letter case. Git/cmd then becomes Git/bin, but
    // only when bash.exe exists there.
    if (lower.ends_with("cmd") && dir.filename().string().size() == 3) {
        std::error_code ec;
        auto bin = dir.parent_path() / "bin";
        if (fs::exists(bin / "bash.exe", ec))
            dir = bin;
    }
    std::string text = base::to_valid_utf8(dir.string());
    if (path.add(text))
        MLOG_DEBUG(kChildEnvLog, "[Env] 已添加 {} 目录到 PATH", text);
}

std::string build_child_path(const base::EnvTable& env) {
    base::ChildPath path;
    // A PATH lookup takes the first match, so tools in the runtime directories win over those
    // found on the current PATH.
    for (const auto& dir : base::runtime_dirs(env))
        path.add(dir);
    for (auto tool : {"python3", "node", "git", "go"})
        add_tool_dir(path, tool, env);
    path.add_existing(base::kSystemBinDirs);
    return path.value();
}

fs::path app_log_dir(const base::EnvTable& env) {
    fs::path data = ".";
    // Read with get rather than env_text, so a path that is not valid UTF-8 still counts. An empty
    // or relative value falls through to the home directory.
    if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        data = *xdg;
    else if (auto home = base::home_dir(env))
        data = *home / ".local" / "share";
    return data / "mirel-agent" / "logs";
}

}  // namespace mirel_agent_core
