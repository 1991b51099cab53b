#pragma once
// Decides whether an agent program is installed, to be installed, or to be installed again.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_config/installer/package_installer.hpp"

namespace agent_config {

class InstallationManager {
  public:
    // With exactly one installer: "npm" → NpmInstaller without pnpm.
    InstallationManager();
    explicit InstallationManager(
        std::map<std::string, std::shared_ptr<PackageInstaller>> installers)
        : installers(std::move(installers)) {}

    // Verifies the command when it is on PATH, else (or when verification fails) installs it.
    boost::asio::awaitable<InstallerResult<PackageInstallResult>> ensure_installed(
        std::string command, InstallationConfig installation);
    // The validation command's exit status, or whether the command is on PATH when none is set.
    boost::asio::awaitable<InstallerResult<bool>> verify_installation(
        std::string command, InstallationConfig installation);
    boost::asio::awaitable<InstallerResult<PackageInstallResult>> install_agent(
        InstallationConfig installation);

    std::map<std::string, std::shared_ptr<PackageInstaller>> installers;
    // A validation command that hangs would hold the agent launch forever.
    std::chrono::milliseconds validation_time_limit = std::chrono::seconds(60);
};

}  // namespace agent_config
