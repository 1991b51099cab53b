#pragma once
// Readiness checks before the setup wizard installs anything: service ports free, workspace, log
// and cache directories writable (created when missing), Node.js, uv and the MCP proxy present.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirel_agent_core {

enum class PreflightStatus { Pass, Warn, Fail };
enum class PreflightCategory { Dependency, Network, Directory, Permission };

struct PreflightCheck {
    std::string id;
    std::string name;
    PreflightCategory category = PreflightCategory::Dependency;
    PreflightStatus status = PreflightStatus::Pass;
    std::string message;
    std::optional<std::string> fix_hint;
    bool auto_fixable = false;

    nlohmann::ordered_json to_json() const;
};

struct PreflightResult {
    bool passed = true;  // no check failed; warnings do not count
    std::vector<PreflightCheck> checks;

    nlohmann::ordered_json to_json() const;
};

struct FixResult {
    std::string id;
    bool success = false;
    std::string message;

    nlohmann::ordered_json to_json() const;
};

struct PreflightInputs {
    std::uint16_t file_server_port = 60000;
    std::uint16_t agent_port = 60001;
    std::uint16_t mcp_proxy_port = 18099;
    std::filesystem::path workspace_dir;
    std::filesystem::path log_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path home_dir;  // its .local/bin counts as installed
    std::string path_env;            // the PATH tools are looked up on
    std::function<bool(std::uint16_t)> port_available;
};

PreflightResult run_preflight(const PreflightInputs& inputs);

// Repairs nothing: tells, per requested check, where the user can fix it.
std::vector<FixResult> preflight_fix(const std::vector<std::string>& check_ids);

}  // namespace mirel_agent_core
