/*
 * Builds installer failures from a kind and one or two texts, and turns them into the line that is
 * logged or shown. The constructor is private, so callers go through the named factories, which
 * fix the order of the texts. display() relies on that order, so a factory and its case have to
 * change together.
 */
#include "agent_config/installer/installer_error.hpp"

namespace agent_config {

InstallerError InstallerError::package_manager_not_available(std::string name) {
    // One-text kinds leave the second text empty, and equality compares the kind and both texts.
    return {Kind::PackageManagerNotAvailable, std::move(name)};
}
InstallerError InstallerError::package_not_found(std::string package, std::string place) {
    return {Kind::PackageNotFound, std::move(package), std::move(place)};
}
InstallerError InstallerError::installation_failed(std::string package, std::string detail) {
    return {Kind::InstallationFailed, std::move(package), std::move(detail)};
}
InstallerError InstallerError::validation_failed(std::string detail) {
    return {Kind::ValidationFailed, std::move(detail)};
}
InstallerError InstallerError::command_failed(std::string command_line, std::string detail) {
    return {Kind::CommandFailed, std::move(command_line), std::move(detail)};
}
InstallerError InstallerError::io(std::string system_error_text) {
    return {Kind::Io, std::move(system_error_text)};
}
InstallerError InstallerError::configuration(std::string detail) {
    return {Kind::Configuration, std::move(detail)};
}
InstallerError InstallerError::unsupported_package_manager(std::string name) {
    return {Kind::UnsupportedPackageManager, std::move(name)};
}

std::string InstallerError::display() const {
    // Without a default label, compilers can warn when a new kind has no case here.
    switch (kind_) {
        case Kind::PackageManagerNotAvailable:
            return fmt::format("Package manager '{}' is not available", first_);
        case Kind::PackageNotFound:
            return fmt::format("Package '{}' not found in {}", first_, second_);
        case Kind::InstallationFailed:
            return fmt::format("Installation failed for '{}': {}", first_, second_);
        case Kind::ValidationFailed:
            return fmt::format("Validation failed: {}", first_);
        case Kind::CommandFailed:
            return fmt::format("Command failed: {} - {}", first_, second_);
        case Kind::Io:
            return fmt::format("IO error: {}", first_);
        case Kind::Configuration:
            return fmt::format("Configuration error: {}", first_);
        case Kind::UnsupportedPackageManager:
            return fmt::format("Unsupported package manager: {}", first_);
    }
    // Reached only if kind_ holds a value outside the enumerators, since each case returns.
    return {};
}

}  // namespace agent_config
