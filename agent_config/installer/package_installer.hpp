#pragma once
// The installer interface through which agent programs are installed, updated and checked.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_config/config/installation_config.hpp"
#include "agent_config/installer/installer_error.hpp"
#include "base/process/command.hpp"

namespace agent_config {

// Runs `process_spec` (its output captured) for at most `time_limit`, after which its process
// group is killed. Failing to start, to wait, or running out of time gives CommandFailed with the
// command line and the reason; any exit status is a result.
boost::asio::awaitable<InstallerResult<base::CommandOutput>> run_installer_process(
    base::ProcessSpec process_spec, std::chrono::milliseconds time_limit);

// `program` with `args` in the process environment, run that way.
boost::asio::awaitable<InstallerResult<base::CommandOutput>> run_package_command(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds time_limit);

// True when `program` is found on the PATH of the process environment.
bool command_available(std::string_view program);

// The version from package-manager output: the text after the last "@" of the first line that
// holds one, trimmed.
std::optional<std::string> parse_installed_version(std::string_view stdout_text);

class PackageInstaller {
  public:
    virtual ~PackageInstaller() = default;

    virtual boost::asio::awaitable<InstallerResult<PackageInstallResult>> install(
        const InstallationConfig& config) = 0;
    virtual boost::asio::awaitable<InstallerResult<bool>> is_installed(
        const InstallationConfig& config) = 0;
    virtual boost::asio::awaitable<InstallerResult<PackageInstallResult>> update(
        const InstallationConfig& config) = 0;
    virtual std::string name() const = 0;

    // Shared by every installer.
    boost::asio::awaitable<bool> is_command_available(std::string program) const;
    boost::asio::awaitable<InstallerResult<base::CommandOutput>> run_command(
        std::string program, std::vector<std::string> args,
        std::chrono::milliseconds time_limit) const;
};

}  // namespace agent_config
