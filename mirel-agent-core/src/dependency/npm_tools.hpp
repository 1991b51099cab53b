#pragma once
// Globally installed npm packages (npm -g) of the catalogue, managed with the user's own npm.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"

namespace mirel_agent_core {

inline constexpr std::string_view kNpmToolRegistry = "https://registry.npmmirror.com/";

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
    std::string npm_;
    std::shared_ptr<const ProbeContext> ctx_;
    // A global install downloads from the network; the limit only ends a hung npm.
    std::chrono::milliseconds limit_{std::chrono::minutes(20)};
};

}  // namespace mirel_agent_core
