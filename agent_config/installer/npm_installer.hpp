#pragma once
// Installs agent programs as global npm (or pnpm) packages, each run through run_npm's options
// with the limits of NpmTimeLimits.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/installer/npm_run.hpp"
#include "agent_config/installer/package_installer.hpp"

namespace agent_config {

class NpmInstaller : public PackageInstaller {
  public:
    explicit NpmInstaller(bool prefer_pnpm = false) : prefer_pnpm(prefer_pnpm) {}

    boost::asio::awaitable<InstallerResult<PackageInstallResult>> install(
        const InstallationConfig& config) override;
    boost::asio::awaitable<InstallerResult<bool>> is_installed(
        const InstallationConfig& config) override;
    boost::asio::awaitable<InstallerResult<PackageInstallResult>> update(
        const InstallationConfig& config) override;
    std::string name() const override { return "npm"; }

    // "pnpm" when preferred and found on PATH, else "npm".
    std::string detect_package_manager() const;

    bool prefer_pnpm = false;

  private:
    struct Output {
        bool success;
        std::string out;  // lossy UTF-8
        std::string err;
    };
    // The package manager to run, or why none can run for this config.
    InstallerResult<std::string> checked_package_manager(const InstallationConfig& config) const;
    // Runs an install or update once no other run on the same package is in flight.
    boost::asio::awaitable<InstallerResult<Output>> run_serialised(const std::string& pm,
                                                                   const std::string& package,
                                                                   std::vector<std::string> args);
    // The package manager in the process environment, for at most `time_limit`.
    static NpmRun npm_run(const std::string& pm, std::vector<std::string> args,
                          std::chrono::milliseconds time_limit);
};

// The package name (with its version when one is set) that `install` passes to the package manager.
std::string npm_package_spec(const InstallationConfig& config);

}  // namespace agent_config
