#include "mirel-agent-core/src/utils/child_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/log/log.hpp"
#include "base/process/which.hpp"
#include "base/util/utf8.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChildEnvLog = "mirel_agent_core::utils::child_env";

void push_unique(std::vector<std::string>& dirs, std::string dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
        dirs.push_back(std::move(dir));
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

std::optional<fs::path> user_home_dir(const base::EnvTable& env) {
    if (auto home = env.get("HOME"); home && !home->empty())
        return fs::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> env_text(const base::EnvTable& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !base::is_valid_utf8(*value))
        return std::nullopt;
    return value;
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

void add_tool_dir(std::vector<std::string>& dirs, std::string_view tool,
                  const base::EnvTable& env) {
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
    if (lower.ends_with("cmd") && dir.filename().string().size() == 3) {
        std::error_code ec;
        auto bin = dir.parent_path() / "bin";
        if (fs::exists(bin / "bash.exe", ec))
            dir = bin;
    }
    std::string text = base::to_valid_utf8(dir.string());
    if (std::find(dirs.begin(), dirs.end(), text) != dirs.end())
        return;
    MLOG_DEBUG(kChildEnvLog, "[Env] 已添加 {} 目录到 PATH", text);
    dirs.push_back(std::move(text));
}

std::string build_child_path(const base::EnvTable& env) {
    std::vector<std::string> dirs;
    if (auto runtime = env_text(env, "MIREL_APP_RUNTIME_PATH"); runtime && !trim_space(*runtime).empty()) {
        std::string_view rest = *runtime;
        while (true) {
            auto colon = rest.find(':');
            auto piece = trim_space(rest.substr(0, colon));
            if (!piece.empty())
                push_unique(dirs, std::string(piece));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (auto tool : {"python3", "node", "git", "go"})
        add_tool_dir(dirs, tool, env);
    for (auto fixed : {"/bin", "/usr/bin", "/usr/local/bin"}) {
        std::error_code ec;
        if (fs::exists(fixed, ec))
            push_unique(dirs, fixed);
    }
    std::string out;
    for (auto& d : dirs) {
        if (!out.empty())
            out += ':';
        out += d;
    }
    return out;
}

fs::path app_log_dir(const base::EnvTable& env) {
    fs::path data = ".";
    if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        data = *xdg;
    else if (auto home = user_home_dir(env))
        data = *home / ".local" / "share";
    return data / "mirel-agent" / "logs";
}

}  // namespace mirel_agent_core
