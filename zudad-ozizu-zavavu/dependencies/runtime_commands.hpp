#pragma once
// The Node.js and uv runtimes that come among the application's resources: detection, the
// verification that stands for their installation, and the terminal script ~/.local/bin/env.
// Also the preflight check, which reads the settings and the application's directories.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zudad {

class AppContext;

struct RuntimeVersionResult {
    bool installed = false;
    std::optional<std::string> version;
    bool meets_requirement = false;
    nlohmann::ordered_json to_json() const;  // installed, version, meetsRequirement
};
using NodeVersionResult = RuntimeVersionResult;
using UvVersionResult = RuntimeVersionResult;

struct RuntimeInstallResult {
    bool success = false;
    std::optional<std::string> version;
    std::optional<std::string> error;
    nlohmann::ordered_json to_json() const;  // success, version, error
};
using NodeInstallResult = RuntimeInstallResult;
using UvInstallResult = RuntimeInstallResult;

// For the dispatcher's answers.
inline void to_json(nlohmann::ordered_json& j, const RuntimeVersionResult& r) { j = r.to_json(); }
inline void to_json(nlohmann::ordered_json& j, const RuntimeInstallResult& r) { j = r.to_json(); }

inline constexpr std::string_view kUvMinimumVersion = "0.5.0";

// The two lines of ~/.local/bin/env, which puts ~/.local/bin on a terminal's PATH.
inline constexpr std::string_view kTerminalEnvScript =
    "# MiRel: 终端中执行 . \"$HOME/.local/bin/env\" 或加入 .zshrc\n"
    "export PATH=\"$HOME/.local/bin${PATH:+:$PATH}\"\n";

// Writes the script into <home>/.local/bin/env unless a file there was written by someone else
// (uv's installer writes one of the same name): true when written, false when left alone.
base::Result<bool> write_terminal_env_script(const std::filesystem::path& home);

boost::asio::awaitable<base::Result<NodeVersionResult>> dependency_node_detect(AppContext& ctx);
boost::asio::awaitable<base::Result<UvVersionResult>> dependency_uv_detect(AppContext& ctx);
boost::asio::awaitable<base::Result<NodeInstallResult>> node_install_auto(AppContext& ctx);
boost::asio::awaitable<base::Result<UvInstallResult>> uv_install_auto(AppContext& ctx);

// The PreflightResult; fails only with "获取应用数据目录失败: {}".
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> preflight_check(AppContext& ctx);

}  // namespace zudad
