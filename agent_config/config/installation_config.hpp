#pragma once
// How an agent program is installed and verified.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace agent_config {

// Which installer handles an agent program: "npm", "local" or {"custom": "<name>"}.
struct PackageManager {
    struct Npm {
        friend bool operator==(const Npm&, const Npm&) = default;
    };
    struct Local {
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct Custom {
        std::string name;
        friend bool operator==(const Custom&, const Custom&) = default;
    };
    std::variant<Npm, Local, Custom> kind;

    // "npm", "local" or the custom name.
    std::string name() const;
    friend bool operator==(const PackageManager&, const PackageManager&) = default;
};

struct InstallationConfig {
    PackageManager package_manager;
    std::optional<std::string> package_name;
    std::optional<std::string> version;
    std::optional<std::string> source;
    std::optional<std::vector<std::string>> validate_command;
    bool auto_update = false;
    friend bool operator==(const InstallationConfig&, const InstallationConfig&) = default;
};

}  // namespace agent_config
