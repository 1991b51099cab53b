/*
 * Turns the dependency commands into calls on the npm engine and the engine's results into JSON
 * answers. Commands given a package name pass it on as it is; the shell and global ones without it
 * first map the executable name through package_name_for_bin. An engine error goes back to the
 * caller unchanged, while a finished engine call is a success answer even when its JSON reports
 * that nothing is installed.
 */
#include "zudad-ozizu-zavavu/npm/package_commands.hpp"

#include "base/log/log.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/npm/npm_engine.hpp"

namespace zudad {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

namespace {

// Serves both engine result types, since each has a to_json(). A failed Result keeps its error;
// success=false inside an InstallResult is still an answer, not an error.
template <class T>
CommandAnswer answer(const base::Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return r->to_json();
}

}  // namespace

asio::awaitable<CommandAnswer> dependency_local_env_init(AppContext& ctx) {
    auto ready = co_await ensure_local_deps_dir(ctx);
    if (!ready) co_return std::unexpected(ready.error());
    // The engine's bool is dropped: any success answers true, whatever its value.
    co_return ojson(true);
}

asio::awaitable<CommandAnswer> dependency_local_check(AppContext& ctx, std::string package_name) {
    co_return answer(co_await check_local_package(ctx, std::move(package_name)));
}

asio::awaitable<CommandAnswer> dependency_local_install(AppContext& ctx,
                                                        std::string package_name) {
    co_return answer(co_await install_local_package(ctx, std::move(package_name)));
}

asio::awaitable<CommandAnswer> dependency_local_check_latest(AppContext& ctx,
                                                             std::string package_name) {
    auto latest = co_await query_latest_npm_version(ctx, std::move(package_name));
    if (!latest) co_return std::unexpected(latest.error());
    // Two layers: the Result was checked above, and the optional inside it is empty when npm gave
    // no version, which becomes JSON null instead of an error.
    co_return *latest ? ojson(**latest) : ojson(nullptr);
}

asio::awaitable<CommandAnswer> dependency_shell_installer_check(AppContext& ctx,
                                                                std::string bin_name) {
    std::string package = package_name_for_bin(bin_name);
    MLOG_INFO(kDependencyLog, "[Dependency] shell-check 代理到应用内检测: bin={} package={}",
              base::log::escape_control(bin_name), base::log::escape_control(package));
    auto check = co_await check_local_package(ctx, package);
    if (!check) co_return std::unexpected(check.error());
    auto full = check->to_json();
    // Copies three of the four fields, so bundled does not reach this command's caller, unlike in
    // dependency_npm_global_check.
    co_return ojson{{"installed", full["installed"]},
                    {"version", full["version"]},
                    {"binPath", full["binPath"]}};
}

asio::awaitable<CommandAnswer> dependency_shell_installer_install(AppContext& ctx,
                                                                  std::string /*installer_url*/,
                                                                  std::string bin_name) {
    // The package comes from bin_name alone; the URL parameter stays unnamed because nothing reads
    // it.
    std::string package = package_name_for_bin(bin_name);
    MLOG_INFO(kDependencyLog, "[Dependency] shell-install 代理到应用内安装: bin={} package={}",
              base::log::escape_control(bin_name), base::log::escape_control(package));
    co_return answer(co_await install_local_package(ctx, package));
}

asio::awaitable<CommandAnswer> dependency_npm_global_check(AppContext& ctx, std::string bin_name) {
    std::string package = package_name_for_bin(bin_name);
    MLOG_INFO(kDependencyLog, "[Dependency] global-check 代理到应用内检测: bin={} package={}",
              base::log::escape_control(bin_name), base::log::escape_control(package));
    co_return answer(co_await check_local_package(ctx, package));
}

asio::awaitable<CommandAnswer> dependency_npm_global_install(AppContext& ctx,
                                                             std::string package_name,
                                                             std::string bin_name) {
    // bin_name serves this log line only. The line must stay before the install call, which moves
    // package_name away.
    MLOG_INFO(kDependencyLog, "[Dependency] global-install 代理到应用内安装: bin={} package={}",
              base::log::escape_control(bin_name), base::log::escape_control(package_name));
    co_return answer(co_await install_local_package(ctx, std::move(package_name)));
}

}  // namespace zudad
