/*
 * Turns dependency requests into JSON answers by way of a DependencyManager. The reading commands
 * walk the manager's entries or ask it about one package; the changing ones await its install and
 * uninstall. Changes to a single package go through change_package, where two flags choose the
 * steps, so their order and error texts are settled in one place. A change answers JSON null on
 * success, so a caller that wants the new state has to ask again with a reading command.
 */
#include "zudad-ozizu-zavavu/dependencies/dependency_commands.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace zudad {

namespace {
constexpr const char* kDependencyLog = "zudad::runtime::dependency_commands";
using mirel_agent_core::DependencyItemDto;
using mirel_agent_core::DependencyManager;
using mirel_agent_core::DependencyStatus;
using boost::asio::awaitable;
using Answer = base::Result<OrderedJson>;
}  // namespace

OrderedJson DependencySummaryDto::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["total"] = total;
    j["installed"] = installed;
    j["missing"] = missing;
    return j;
}

awaitable<Answer> dependency_list(base::Runtime& rt, DependencyOptions options) {
    DependencyManager manager(rt, std::move(options));
    OrderedJson items = OrderedJson::array();
    for (const auto& info : manager.entries())
        items.push_back(DependencyItemDto::from(info).to_json());
    co_return items;
}

awaitable<Answer> dependency_summary(base::Runtime& rt, DependencyOptions options) {
    DependencyManager manager(rt, std::move(options));
    DependencySummaryDto summary;
    // Each comparison adds 0 or 1. An entry with any other status raises only the total, so
    // installed plus missing may be less than total: one Ok, one Missing and one other entry give
    // 3, 1 and 1.
    for (const auto& info : manager.entries()) {
        ++summary.total;
        summary.installed += info.status == DependencyStatus(DependencyStatus::Kind::Ok);
        summary.missing += info.status == DependencyStatus(DependencyStatus::Kind::Missing);
    }
    co_return summary.to_json();
}

namespace {

// Uninstalls, then installs `name`, as asked; the first failure is the answer.
awaitable<Answer> change_package(base::Runtime& rt, DependencyOptions options, std::string name,
                                 bool uninstall, bool install) {
    DependencyManager manager(rt, std::move(options));
    // The order matters when both flags are set: a failed uninstall returns before the install is
    // tried, and a failed install leaves the package removed, since nothing here puts it back.
    if (uninstall) {
        if (auto removed = co_await manager.uninstall(name); !removed)
            co_return base::fail("卸载失败: {}", removed.error().display());
    }
    if (install) {
        if (auto installed = co_await manager.install(name); !installed)
            co_return base::fail("安装失败: {}", installed.error().display());
    }
    co_return OrderedJson(nullptr);
}

}  // namespace

awaitable<Answer> dependency_install(base::Runtime& rt, DependencyOptions options,
                                     std::string name) {
    co_return co_await change_package(rt, std::move(options), std::move(name), false, true);
}

awaitable<Answer> dependency_npm_install(base::Runtime& rt, DependencyOptions options,
                                         std::string name) {
    co_return co_await dependency_install(rt, std::move(options), std::move(name));
}

awaitable<Answer> dependency_install_all(base::Runtime& rt, DependencyOptions options) {
    DependencyManager manager(rt, std::move(options));
    // The names are copied out first, so no install runs while the loop over the manager's entries
    // is still going.
    std::vector<std::string> missing;
    for (const auto& info : manager.entries())
        if (info.status == DependencyStatus(DependencyStatus::Kind::Missing))
            missing.push_back(info.name);
    for (const auto& name : missing) {
        auto installed = co_await manager.install(name);
        // A failure is logged and the next package still gets its turn. The answer is null even
        // then, so only the log tells which installs failed.
        if (!installed)
            MLOG_WARN(kDependencyLog, "Failed to install {}: {}", name, installed.error().debug());
    }
    co_return OrderedJson(nullptr);
}

awaitable<Answer> dependency_uninstall(base::Runtime& rt, DependencyOptions options,
                                       std::string name) {
    co_return co_await change_package(rt, std::move(options), std::move(name), true, false);
}

awaitable<Answer> dependency_check(base::Runtime& rt, DependencyOptions options,
                                   std::string name) {
    DependencyManager manager(rt, std::move(options));
    auto info = manager.query_version(name);
    // No information about the name is answered with null, not with an error.
    if (!info)
        co_return OrderedJson(nullptr);
    co_return DependencyItemDto::from(*info).to_json();
}

awaitable<Answer> dependency_npm_query_version(base::Runtime& rt, DependencyOptions options,
                                               std::string name) {
    DependencyManager manager(rt, std::move(options));
    auto info = manager.query_version(name);
    // Null covers two cases here: nothing known about the package, and a known package without a
    // version.
    if (!info || !info->version)
        co_return OrderedJson(nullptr);
    co_return OrderedJson(*info->version);
}

awaitable<Answer> dependency_npm_reinstall(base::Runtime& rt, DependencyOptions options,
                                           std::string name) {
    co_return co_await change_package(rt, std::move(options), std::move(name), true, true);
}

}  // namespace zudad
