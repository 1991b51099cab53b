#pragma once
// Globally installed npm packages (npm -g) of the catalogue, managed with the user's own npm
// through agent_config's npm runner.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"

namespace mirel_agent_core {

struct NpmToolInfo {
    std::string name;
    std::optional<std::string> version;
    bool installed = false;
    friend bool operator==(const NpmToolInfo&, const NpmToolInfo&) = default;
};

class NpmToolManager {
  public:
    virtual ~NpmToolManager() = default;
    // All block until npm ends.
    virtual std::expected<NpmToolInfo, DependencyError> query_version(const std::string& name) const = 0;
    virtual std::expected<NpmToolInfo, DependencyError> install(const std::string& name) const = 0;
    virtual std::expected<void, DependencyError> uninstall(const std::string& name) const = 0;
    virtual std::expected<NpmToolInfo, DependencyError> update(const std::string& name) const = 0;
};

class NpmCliToolManager final : public NpmToolManager {
  public:
    // Without `node_path` npm is found on the context's PATH; with it, the npm next to it.
    explicit NpmCliToolManager(std::optional<std::string> node_path = std::nullopt,
                               std::shared_ptr<const ProbeContext> ctx = ProbeContext::system());

    std::expected<NpmToolInfo, DependencyError> query_version(const std::string& name) const override;
    std::expected<NpmToolInfo, DependencyError> install(const std::string& name) const override;
    std::expected<void, DependencyError> uninstall(const std::string& name) const override;
    std::expected<NpmToolInfo, DependencyError> update(const std::string& name) const override;

    const std::string& npm_command() const { return npm_; }

  private:
    // npm with `args` in the context's environment (installs from the mirror registry), for at
    // most the tool limit of NpmTimeLimits.
    ProbeRun run(std::vector<std::string> args, bool from_mirror = false) const;

    std::string npm_;
    std::shared_ptr<const ProbeContext> ctx_;
};

}  // namespace mirel_agent_core
