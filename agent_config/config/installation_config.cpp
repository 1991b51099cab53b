/*
 * Maps the package manager variant to its name; std::get is reached only when Custom remains.
 */
#include "agent_config/config/installation_config.hpp"

namespace agent_config {

std::string PackageManager::name() const {
    if (std::holds_alternative<Npm>(kind))
        return "npm";
    if (std::holds_alternative<Local>(kind))
        return "local";
    return std::get<Custom>(kind).name;
}

}  // namespace agent_config
