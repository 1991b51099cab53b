#pragma once
// Errors and results of the package installers.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/result.hpp"

namespace agent_config {

class InstallerError {
  public:
    enum class Kind {
        PackageManagerNotAvailable,
        PackageNotFound,
        InstallationFailed,
        ValidationFailed,
        CommandFailed,
        Io,
        Configuration,
        UnsupportedPackageManager,
    };

    static InstallerError package_manager_not_available(std::string name);
    static InstallerError package_not_found(std::string package, std::string place);
    static InstallerError installation_failed(std::string package, std::string detail);
    static InstallerError validation_failed(std::string detail);
    static InstallerError command_failed(std::string command_line, std::string detail);
    static InstallerError io(std::string system_error_text);
    static InstallerError configuration(std::string detail);
    static InstallerError unsupported_package_manager(std::string name);

    Kind kind() const { return kind_; }
    // The carried texts: first and, for two-text variants, second.
    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }
    // The text shown and logged, e.g. "Command failed: npm list -g - timed out".
    std::string display() const;

    friend bool operator==(const InstallerError&, const InstallerError&) = default;

  private:
    InstallerError(Kind kind, std::string first, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
    Kind kind_;
    std::string first_;
    std::string second_;
};

template <class T>
using InstallerResult = base::Result<T, InstallerError>;

struct PackageInstallResult {
    std::string message;                 // one line for the log
    std::optional<std::string> version;  // as the package manager printed it
    bool success = false;
    bool already_installed = false;  // set only by the installation manager
    friend bool operator==(const PackageInstallResult&, const PackageInstallResult&) = default;
};

}  // namespace agent_config

template <>
struct fmt::formatter<agent_config::InstallerError> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(const agent_config::InstallerError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.display(), ctx);
    }
};
