#pragma once
// The dependency catalogue and its manager: one status record per entry, install and uninstall of
// single entries. Commands build one manager per call; nothing survives between calls.
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "mirel-agent-core/src/dependency/node_install.hpp"
#include "mirel-agent-core/src/dependency/npm_tools.hpp"
#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"

namespace mirel_agent_core {

struct DependencyManagerOptions {
    std::shared_ptr<const ProbeContext> probe;
    std::shared_ptr<const NpmToolManager> npm_tools;
    NodeInstallSettings node;

    // The real machine: process environment, system paths, the user's npm, this platform's Node.js.
    static DependencyManagerOptions system();
};

// The nine checkers of the catalogue, in catalogue order.
std::vector<std::shared_ptr<const DependencyChecker>> catalogue_checkers(
    std::shared_ptr<const ProbeContext> ctx);

// True for a name npm may be asked to uninstall: no option, no "..", no path separator except
// the one of a "@scope/name".
bool safe_npm_package_name(std::string_view name);

class DependencyManager {
  public:
    explicit DependencyManager(base::Runtime& rt,
                               DependencyManagerOptions options = DependencyManagerOptions::system());

    boost::asio::awaitable<std::expected<void, DependencyError>> install(std::string name);
    boost::asio::awaitable<std::expected<void, DependencyError>> uninstall(std::string name);

    std::optional<DependencyInfo> query_version(const std::string& name) const;
    void set_status(const std::string& name, DependencyStatus status);
    void set_version_and_status(const std::string& name, std::optional<std::string> version,
                                DependencyStatus status);
    // Copies of every entry, in the table's order (the catalogue's).
    std::vector<DependencyInfo> entries() const;

    const std::vector<std::shared_ptr<const DependencyChecker>>& checkers() const {
        return checkers_;
    }

  private:
    base::Runtime& rt_;
    DependencyManagerOptions options_;
    std::vector<std::shared_ptr<const DependencyChecker>> checkers_;
    mutable std::shared_mutex mu_;  // held only to copy or replace records, never across a wait
    std::vector<DependencyInfo> table_;
};

}  // namespace mirel_agent_core
