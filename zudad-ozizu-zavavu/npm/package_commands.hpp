#pragma once
// The eight commands of the application-private npm packages. All end in the npm engine; the
// executable-oriented ones translate an executable name into the package that provides it.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"

namespace zudad {

using CommandAnswer = base::Result<nlohmann::ordered_json>;

boost::asio::awaitable<CommandAnswer> dependency_local_env_init(AppContext& ctx);
boost::asio::awaitable<CommandAnswer> dependency_local_check(AppContext& ctx,
                                                             std::string package_name);
boost::asio::awaitable<CommandAnswer> dependency_local_install(AppContext& ctx,
                                                               std::string package_name);
// The registry's latest version text, or null.
boost::asio::awaitable<CommandAnswer> dependency_local_check_latest(AppContext& ctx,
                                                                    std::string package_name);
// {installed, version, binPath}
boost::asio::awaitable<CommandAnswer> dependency_shell_installer_check(AppContext& ctx,
                                                                       std::string bin_name);
// `installer_url` is accepted and never fetched.
boost::asio::awaitable<CommandAnswer> dependency_shell_installer_install(AppContext& ctx,
                                                                         std::string installer_url,
                                                                         std::string bin_name);
boost::asio::awaitable<CommandAnswer> dependency_npm_global_check(AppContext& ctx,
                                                                  std::string bin_name);
boost::asio::awaitable<CommandAnswer> dependency_npm_global_install(AppContext& ctx,
                                                                    std::string package_name,
                                                                    std::string bin_name);

}  // namespace zudad
