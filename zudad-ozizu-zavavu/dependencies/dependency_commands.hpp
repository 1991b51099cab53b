#pragma once
// The dependency IPC commands. Each call builds a fresh dependency manager from `options`, uses
// it and drops it before answering, so nothing carries over between calls. Errors are the texts
// the call is rejected with.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mirel-agent-core/src/dependency/manager.hpp"

namespace base {
class Runtime;
}

namespace zudad {

using OrderedJson = nlohmann::ordered_json;
using DependencyOptions = mirel_agent_core::DependencyManagerOptions;

// The summary record: every entry counted in `total`, Ok ones in `installed`, Missing ones in
// `missing`.
struct DependencySummaryDto {
    std::size_t total = 0;
    std::size_t installed = 0;
    std::size_t missing = 0;
    OrderedJson to_json() const;
};

boost::asio::awaitable<base::Result<OrderedJson>> dependency_list(base::Runtime& rt,
                                                                  DependencyOptions options);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_summary(base::Runtime& rt,
                                                                     DependencyOptions options);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_install(base::Runtime& rt,
                                                                     DependencyOptions options,
                                                                     std::string name);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_install_all(base::Runtime& rt,
                                                                         DependencyOptions options);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_uninstall(base::Runtime& rt,
                                                                       DependencyOptions options,
                                                                       std::string name);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_check(base::Runtime& rt,
                                                                   DependencyOptions options,
                                                                   std::string name);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_npm_install(base::Runtime& rt,
                                                                         DependencyOptions options,
                                                                         std::string name);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_npm_query_version(
    base::Runtime& rt, DependencyOptions options, std::string name);
boost::asio::awaitable<base::Result<OrderedJson>> dependency_npm_reinstall(
    base::Runtime& rt, DependencyOptions options, std::string name);

}  // namespace zudad
