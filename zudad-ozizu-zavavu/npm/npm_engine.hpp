#pragma once
// The application-private npm packages: one package directory (the application data directory
// with its own package.json and node_modules), a tarball cache that every install goes through,
// and npm run from the bundled Node.js runtime with a fixed environment and a time limit.
//
//   auto r = co_await install_local_package(ctx, "mcp-stdio-proxy");   // InstallResult
//   auto c = co_await check_local_package(ctx, "mcp-stdio-proxy");     // NpmPackageResult
//
// Every npm run on the package directory holds one process-wide lock, so two installs never
// write node_modules at the same time. Cached tarballs are named "<name>-<version>.tgz" and an
// install takes the registry's current version when the registry answers, so an install of a
// package that has a newer release is an update, not a reinstall of the old tarball.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/installer/npm_run.hpp"
#include "base/process/child.hpp"
#include "base/result.hpp"
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"  // kDefaultNpmRegistry
#include "zudad-ozizu-zavavu/context/app_context.hpp"

namespace zudad {

inline constexpr std::string_view kDependencyLog = "zudad::dependency";

struct InstallResult {
    bool success = false;
    std::optional<std::string> version;
    std::optional<std::string> bin_path;
    std::optional<std::string> error;

    nlohmann::ordered_json to_json() const;  // success, version, binPath, error
};

struct NpmPackageResult {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> bin_path;
    bool bundled = false;

    nlohmann::ordered_json to_json() const;  // installed, version, binPath, bundled
};

// One npm run's end; its output shows every URL's user information masked (run_npm).
struct NpmRunResult {
    base::ExitStatus status;
    std::string out;
    std::string err;
};

// npm's name rules as far as they matter for safety: 1-214 characters of [a-z0-9-._~] (upper
// case tolerated for old names), an optional "@scope/" prefix, no leading "-", "." or "_", no
// "..". Error "无效的 npm 包名: {}".
base::Result<> validate_npm_package_name(std::string_view name);

// "<name without @, '/' as '-'>-<version>.tgz".
std::string npm_tarball_file_name(std::string_view package, std::string_view version);
// The version part of a cache file name of `package`, when the name is "<prefix>-<version>.tgz"
// with a version that starts with a digit; other packages sharing the prefix do not match.
std::optional<std::string> cached_tarball_version(std::string_view package,
                                                  std::string_view file_name);

// Creates the package directory and its package.json (never rewritten), then syncs the runtime
// environment.
boost::asio::awaitable<base::Result<bool>> ensure_local_deps_dir(AppContext& ctx);
// MIREL_NPM_REGISTRY, then setup.npm_registry, then dependency.npm_registry, else the default.
std::string resolve_npm_registry(const AppContext& ctx);
base::Result<std::filesystem::path> npm_tarball_cache_dir(const AppContext& ctx);
// The newest cache entry of `package` (of that version when given), by modification time.
base::Result<std::optional<std::filesystem::path>> newest_cached_tarball(
    const AppContext& ctx, std::string_view package,
    std::optional<std::string_view> version = std::nullopt);

// Runs `npm` (its arguments, registry and time limit; agent_config::NpmTimeLimits has the limits
// of pack, local install and view) as npm of the bundled runtime (node --jitless npm-cli.js, or
// the launcher when npm's script is missing) with the package directory's environment and PATH
// `path_value`, under the npm lock. A time-out kills npm's whole process group. A non-zero exit
// is a result.
boost::asio::awaitable<base::Result<NpmRunResult>> run_runtime_npm(AppContext& ctx,
                                                                   std::string label,
                                                                   std::filesystem::path launcher,
                                                                   agent_config::NpmRun npm,
                                                                   std::string path_value);

boost::asio::awaitable<base::Result<InstallResult>> install_local_package(AppContext& ctx,
                                                                          std::string package);
boost::asio::awaitable<base::Result<NpmPackageResult>> check_local_package(AppContext& ctx,
                                                                           std::string package);

// `npm view <package> version` with the launcher itself; the trimmed answer, or none when npm
// fails, answers nothing or takes longer than its limit. Start failures are errors
// ("执行 npm view 失败: {}").
boost::asio::awaitable<base::Result<std::optional<std::string>>> query_latest_npm_version(
    AppContext& ctx, std::string package);

}  // namespace zudad
