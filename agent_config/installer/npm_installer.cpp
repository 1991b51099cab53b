/*
 * Installs, updates and looks up global packages by running npm or pnpm as a child process.
 * Installing and updating share one path: choose the package manager, check the configuration,
 * wait for the package's lock, run, then turn the exit status into a result or an
 * InstallationFailed error. Lookups take no lock and have their own, separate time limit. The
 * environment and the limits are read afresh for each run.
 */
#include "agent_config/installer/npm_installer.hpp"

#include "agent_config/installer/install_lock.hpp"
#include "agent_config/log_targets.hpp"
#include "base/log/log.hpp"
#include "base/util/utf8.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace agent_config {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOfficialRegistryPackage = "roverizuv";

// "name@1.2" and "@scope/name@1.2" both lock as the bare package name.
std::string lock_key(const std::string& pm, std::string_view package) {
    std::size_t at = package.find('@', package.starts_with('@') ? 1 : 0);
    return pm + ":" + std::string(package.substr(0, at));
}

// The one package that must come from the public registry whatever the user set.
std::optional<std::string> registry_of(const std::string& package) {
    // The comparison is exact, so the caller must pass the bare name without a version. For other
    // packages no registry option is added, and the package manager's own settings decide.
    if (package != kOfficialRegistryPackage)
        return std::nullopt;
    MLOG_INFO(kNpmInstallerLog, "🌐 mirelcode 使用官方源: {}", kPublicNpmRegistry);
    return std::string(kPublicNpmRegistry);
}

}  // namespace

std::string npm_package_spec(const InstallationConfig& config) {
    // value() throws when the name is unset, so install() calls this only after
    // checked_package_manager() has succeeded.
    const std::string& name = config.package_name.value();
    if (!config.version || *config.version == "latest")
        return name;
    return name + "@" + *config.version;
}

NpmRun NpmInstaller::npm_run(const std::string& pm, std::vector<std::string> args,
                             std::chrono::milliseconds time_limit) {
    NpmRun run;
    run.program = pm;
    run.args = std::move(args);
    run.env = base::process_env().snapshot();
    run.time_limit = time_limit;
    return run;
}

std::string NpmInstaller::detect_package_manager() const {
    return prefer_pnpm && command_available("pnpm") ? "pnpm" : "npm";
}

InstallerResult<std::string> NpmInstaller::checked_package_manager(
    const InstallationConfig& config) const {
    std::string pm = detect_package_manager();
    // Falling back to "npm" does not prove that it exists, so the choice is looked up again here.
    if (!command_available(pm)) {
        return std::unexpected(InstallerError::package_manager_not_available(pm));
    }
    // install() and update() dereference the name after this check without testing it again.
    if (!config.package_name) {
        return std::unexpected(InstallerError::configuration("Package name is required"));
    }
    return pm;
}

asio::awaitable<InstallerResult<NpmInstaller::Output>> NpmInstaller::run_serialised(
    const std::string& pm, const std::string& package, std::vector<std::string> args) {
    // The guard lives until the coroutine ends, so the key is released on the error path as well.
    // The time limit starts with the process, so waiting here does not use it up.
    auto guard = co_await KeyedAsyncLock::installs().lock(lock_key(pm, package));
    NpmRun npm = npm_run(pm, std::move(args), NpmTimeLimits::current().agent_install);
    npm.registry = registry_of(package);
    npm.registry_joined = true;
    auto run = co_await run_installer_process(npm.process(), npm.time_limit);
    if (!run)
        co_return std::unexpected(std::move(run.error()));
    // npm's output names the registry of the user's environment, which it logs and reports.
    co_return Output{run->status.success(),
                     base::mask_secrets_in_line(base::to_valid_utf8(run->out)),
                     base::mask_secrets_in_line(base::to_valid_utf8(run->err))};
}

asio::awaitable<InstallerResult<PackageInstallResult>> NpmInstaller::install(
    const InstallationConfig& config) {
    auto pm = checked_package_manager(config);
    if (!pm)
        co_return std::unexpected(std::move(pm.error()));
    const std::string package_spec = npm_package_spec(config);
    MLOG_INFO(kNpmInstallerLog, "📦 使用 {} 全局安装: {}", *pm, package_spec);
    std::vector<std::string> args = {"install", "-g", package_spec};
    // The bare name is passed next to the versioned argument because the registry choice compares
    // names exactly.
    auto run = co_await run_serialised(*pm, *config.package_name, std::move(args));
    if (!run)
        co_return std::unexpected(std::move(run.error()));
    if (!run->success) {
        MLOG_WARN(kNpmInstallerLog, "❌ 安装失败: {}", run->err);
        co_return std::unexpected(InstallerError::installation_failed(package_spec, run->err));
    }
    MLOG_DEBUG(kNpmInstallerLog, "npm install stdout: {}", run->out);
    MLOG_DEBUG(kNpmInstallerLog, "npm install stderr: {}", run->err);
    MLOG_INFO(kNpmInstallerLog, "✅ 安装成功: {}", package_spec);
    // The version is read from stdout and may be absent even though the installation succeeded.
    co_return PackageInstallResult{fmt::format("Successfully installed {}", package_spec),
                                   parse_installed_version(run->out), true, false};
}

asio::awaitable<InstallerResult<PackageInstallResult>> NpmInstaller::update(
    const InstallationConfig& config) {
    auto pm = checked_package_manager(config);
    if (!pm)
        co_return std::unexpected(std::move(pm.error()));
    const std::string& package = *config.package_name;
    MLOG_INFO(kNpmInstallerLog, "🔄 更新全局包: {}", package);
    // Only the name is passed; a version set in the configuration plays no part in an update.
    std::vector<std::string> args = {"update", "-g", package};
    auto run = co_await run_serialised(*pm, package, std::move(args));
    if (!run)
        co_return std::unexpected(std::move(run.error()));
    if (!run->success) {
        MLOG_WARN(kNpmInstallerLog, "❌ 更新失败: {}", run->err);
        co_return std::unexpected(InstallerError::installation_failed(package, run->err));
    }
    MLOG_INFO(kNpmInstallerLog, "✅ 更新成功: {}", package);
    co_return PackageInstallResult{fmt::format("Successfully updated {}", package),
                                   parse_installed_version(run->out), true, false};
}

asio::awaitable<InstallerResult<bool>> NpmInstaller::is_installed(
    const InstallationConfig& config) {
    const std::string pm = detect_package_manager();
    // A missing package manager or name means "not installed" here, where install() and update()
    // report an error.
    if (!command_available(pm) || !config.package_name)
        co_return false;
    // With --depth=0 npm lists top-level packages only, and it exits non-zero when the named one
    // is not among them, so the exit status is the answer.
    std::vector<std::string> args = {"list", "-g", "--depth=0", *config.package_name};
    const NpmRun npm = npm_run(pm, std::move(args), NpmTimeLimits::current().agent_query);
    auto run = co_await run_installer_process(npm.process(), npm.time_limit);
    if (!run)
        co_return std::unexpected(std::move(run.error()));
    co_return run->status.success();
}

}  // namespace agent_config
