#include "mirel-agent-core/src/dependency/npm_tools.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"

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

std::expected<NpmToolInfo, DependencyError> NpmCliToolManager::query_version(
    const std::string& name) const {
    auto listing = run_probe(*ctx_, npm_, {"list", "-g", name, "--depth=0", "--json"}, limit_);
    if (!listing.started)
        return failed(DependencyError::Kind::CommandFailed, listing.start_error);
    if (!listed(listing.out, name))
        return NpmToolInfo{name, std::nullopt, false};

    std::optional<std::string> version;
    auto tree = run_probe(*ctx_, npm_, {"list", "-g", name, "--depth=0"}, limit_);
    if (tree.started) {
        std::string_view out = tree.out;
        std::size_t start = 0;
        while (start < out.size()) {
            auto nl = out.find('\n', start);
            auto line = out.substr(start, nl == std::string_view::npos ? out.npos : nl - start);
            if (line.find(name) != std::string_view::npos) {
                auto at = line.rfind('@');
                version = std::string(trim(at == std::string_view::npos ? line : line.substr(at + 1)));
                break;
            }
            if (nl == std::string_view::npos)
                break;
            start = nl + 1;
        }
    }
    MLOG_INFO(kNpmToolsLog, "Tool {} is installed: {}", name,
              version ? "Some(" + debug_quote(*version) + ")" : std::string("None"));
    return NpmToolInfo{name, version, true};
}

std::expected<NpmToolInfo, DependencyError> NpmCliToolManager::install(
    const std::string& name) const {
    MLOG_INFO(kNpmToolsLog, "Installing npm tool: {} (registry: {})", name, kNpmToolRegistry);
    auto run = run_probe(*ctx_, npm_,
                         {"install", "-g", name, "--registry", std::string(kNpmToolRegistry)},
                         limit_);
    if (!run.started)
        return failed(DependencyError::Kind::CommandFailed, run.start_error);
    if (!run.success) {
        MLOG_WARN(kNpmToolsLog, "Failed to install {}: {}", name, run.err);
        return failed(DependencyError::Kind::InstallFailed, run.err);
    }
    MLOG_INFO(kNpmToolsLog, "Successfully installed: {}", name);
    return query_version(name);
}

std::expected<NpmToolInfo, DependencyError> NpmCliToolManager::update(
    const std::string& name) const {
    MLOG_INFO(kNpmToolsLog, "Updating npm tool: {} (registry: {})", name, kNpmToolRegistry);
    auto run = run_probe(*ctx_, npm_,
                         {"update", "-g", name, "--registry", std::string(kNpmToolRegistry)},
                         limit_);
    if (!run.started)
        return failed(DependencyError::Kind::CommandFailed, run.start_error);
    if (!run.success)
        return failed(DependencyError::Kind::InstallFailed, run.err);
    return query_version(name);
}

std::expected<void, DependencyError> NpmCliToolManager::uninstall(const std::string& name) const {
    MLOG_INFO(kNpmToolsLog, "Uninstalling npm tool: {}", name);
    auto run = run_probe(*ctx_, npm_, {"uninstall", "-g", name}, limit_);
    if (!run.started)
        return failed(DependencyError::Kind::CommandFailed, run.start_error);
    if (!run.success)
        return failed(DependencyError::Kind::InstallFailed, run.err);
    return {};
}

}  // namespace mirel_agent_core
