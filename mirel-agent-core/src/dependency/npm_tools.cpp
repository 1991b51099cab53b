#include "mirel-agent-core/src/dependency/npm_tools.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent_config/installer/npm_run.hpp"
#include "base/log/log.hpp"
#include "base/util/optional_text.hpp"
#include "base/util/text.hpp"

namespace mirel_agent_core {
namespace {
constexpr const char* kNpmToolsLog = "mirel_agent_core::dependency::npm_tools";

std::unexpected<DependencyError> failed(DependencyError::Kind kind, std::string text) {
    return std::unexpected(DependencyError{kind, std::move(text)});
}

// Whether npm's JSON listing has the package among its dependencies.
bool listed(std::string_view json_text, const std::string& name) {
    auto j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    auto deps = j.find("dependencies");
    return deps != j.end() && deps->is_object() && deps->contains(name);
}
}  // namespace

NpmCliToolManager::NpmCliToolManager(std::optional<std::string> node_path,
                                     std::shared_ptr<const ProbeContext> ctx)
    : ctx_(std::move(ctx)) {
    if (!node_path) {
        npm_ = "npm";
    } else {
        std::filesystem::path node(*node_path);
        auto dir = node.has_parent_path() ? node.parent_path() : node;
        npm_ = (dir / "npm").string();
    }
}

ProbeRun NpmCliToolManager::run(std::vector<std::string> args, bool from_mirror) const {
    agent_config::NpmRun npm;
    npm.program = npm_;
    npm.args = std::move(args);
    npm.env = ctx_->env;
    if (from_mirror)
        npm.registry = std::string(agent_config::kMirrorNpmRegistry);
    npm.time_limit = agent_config::NpmTimeLimits::current().tool;
    return probe_result(agent_config::run_npm_blocking(std::move(npm)));
}

std::expected<NpmToolInfo, DependencyError> NpmCliToolManager::query_version(
    const std::string& name) const {
    auto listing = run({"list", "-g", name, "--depth=0", "--json"});
    if (!listing.started)
        return failed(DependencyError::Kind::CommandFailed, listing.start_error);
    if (!listed(listing.out, name))
        return NpmToolInfo{name, std::nullopt, false};

    std::optional<std::string> version;
    auto tree = run({"list", "-g", name, "--depth=0"});
    if (tree.started) {
        std::string_view out = tree.out;
        std::size_t start = 0;
        while (start < out.size()) {
            auto nl = out.find('\n', start);
            auto line = out.substr(start, nl == std::string_view::npos ? out.npos : nl - start);
            if (line.find(name) != std::string_view::npos) {
                auto at = line.rfind('@');
                version = std::string(
                    base::trim_ascii(at == std::string_view::npos ? line : line.substr(at + 1)));
                break;
            }
            if (nl == std::string_view::npos)
                break;
            start = nl + 1;
        }
    }
    MLOG_INFO(kNpmToolsLog, "Tool {} is installed: {}", name,
              base::some_or_none(version, debug_quote));
    return NpmToolInfo{name, version, true};
}

std::expected<NpmToolInfo, DependencyError> NpmCliToolManager::install(
    const std::string& name) const {
    MLOG_INFO(kNpmToolsLog, "Installing npm tool: {} (registry: {})", name,
              agent_config::kMirrorNpmRegistry);
    auto installed = run({"install", "-g", name}, true);
    if (!installed.started)
        return failed(DependencyError::Kind::CommandFailed, installed.start_error);
    if (!installed.success) {
        MLOG_WARN(kNpmToolsLog, "Failed to install {}: {}", name, installed.err);
        return failed(DependencyError::Kind::InstallFailed, installed.err);
    }
    MLOG_INFO(kNpmToolsLog, "Successfully installed: {}", name);
    return query_version(name);
}

std::expected<NpmToolInfo, DependencyError> NpmCliToolManager::update(
    const std::string& name) const {
    MLOG_INFO(kNpmToolsLog, "Updating npm tool: {} (registry: {})", name,
              agent_config::kMirrorNpmRegistry);
    auto updated = run({"update", "-g", name}, true);
    if (!updated.started)
        return failed(DependencyError::Kind::CommandFailed, updated.start_error);
    if (!updated.success)
        return failed(DependencyError::Kind::InstallFailed, updated.err);
    return query_version(name);
}

std::expected<void, DependencyError> NpmCliToolManager::uninstall(const std::string& name) const {
    MLOG_INFO(kNpmToolsLog, "Uninstalling npm tool: {}", name);
    auto removed = run({"uninstall", "-g", name});
    if (!removed.started)
        return failed(DependencyError::Kind::CommandFailed, removed.start_error);
    if (!removed.success)
        return failed(DependencyError::Kind::InstallFailed, removed.err);
    return {};
}

}  // namespace mirel_agent_core
