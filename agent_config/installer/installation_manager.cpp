/*
 * Finds out whether an agent's command works and, if not, has the installer registered for its
 * package manager install it. The check is the configured validation command where there is one,
 * otherwise a search of PATH. A check that answers "no" leads to an installation, while a check
 * that could not be run ends the whole request with its error. The outcome of an installation is
 * logged and returned as it came, without a second verification.
 */
#include "agent_config/installer/installation_manager.hpp"

#include "agent_config/installer/npm_installer.hpp"
#include "agent_config/log_targets.hpp"
#include "base/log/log.hpp"

namespace agent_config {

namespace asio = boost::asio;

namespace {

// ["a", "b"]: each argument quoted, as the validation log shows the list.
std::string quoted_list(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ", ";
        out += '"';
        for (char c : args[i]) {
            // Quotes and backslashes are escaped so the ends of an argument stay visible: a"b is
            // logged as "a\"b". The process itself gets the unquoted arguments.
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

InstallationManager::InstallationManager() {
    installers.emplace("npm", std::make_shared<NpmInstaller>(false));
}

asio::awaitable<InstallerResult<bool>> InstallationManager::verify_installation(
    std::string command, InstallationConfig installation) {
    MLOG_DEBUG(kInstallManagerLog, "🔍 验证 Agent 安装: {}", command);
    // An empty list counts as no validation command, which also keeps front() below from being
    // called on an empty vector.
    if (installation.validate_command && !installation.validate_command->empty()) {
        std::vector<std::string> args = *installation.validate_command;
        // The first element is the program and the rest are its arguments: {"tool", "--version"}
        // runs "tool" with ["--version"].
        std::string program = std::move(args.front());
        args.erase(args.begin());
        MLOG_DEBUG(kInstallManagerLog, "运行验证命令: {} {}", program, quoted_list(args));
        auto run = co_await run_package_command(std::move(program), std::move(args),
                                                validation_time_limit);
        if (!run)
            co_return std::unexpected(std::move(run.error()));
        // A non-zero exit is the answer false, not an error; errors are kept for commands that
        // gave no exit status.
        co_return run->status.success();
    }
    if (command_available(command)) {
        MLOG_DEBUG(kInstallManagerLog, "✅ 命令存在于 PATH 中: {}", command);
        co_return true;
    }
    MLOG_DEBUG(kInstallManagerLog, "❌ 命令不在 PATH 中: {}", command);
    co_return false;
}

asio::awaitable<InstallerResult<PackageInstallResult>> InstallationManager::install_agent(
    InstallationConfig installation) {
    const std::string manager = installation.package_manager.name();
    auto it = installers.find(manager);
    if (it == installers.end()) {
        co_return std::unexpected(InstallerError::unsupported_package_manager(manager));
    }
    if (!installation.package_name) {
        co_return std::unexpected(InstallerError::configuration("Package name is required"));
    }
    // This copy of the pointer keeps the installer alive while the coroutine is suspended, even if
    // the public map changes meanwhile.
    std::shared_ptr<PackageInstaller> installer = it->second;
    MLOG_INFO(kInstallManagerLog, "📦 开始安装 Agent: {} via {}", *installation.package_name,
              installer->name());
    co_return co_await installer->install(installation);
}

asio::awaitable<InstallerResult<PackageInstallResult>> InstallationManager::ensure_installed(
    std::string command, InstallationConfig installation) {
    MLOG_INFO(kInstallManagerLog, "🔍 检查 Agent 安装状态: {}", command);
    // A command missing from PATH goes straight to installation, and its validation command is not
    // run. One that is present but whose validation exits with 1 is installed again.
    if (command_available(command)) {
        auto verified = co_await verify_installation(command, installation);
        if (!verified)
            co_return std::unexpected(std::move(verified.error()));
        if (*verified) {
            MLOG_INFO(kInstallManagerLog, "✅ Agent 已安装且验证通过: {}", command);
            // No installer ran here, so there is no version to report.
            co_return PackageInstallResult{"Already installed", std::nullopt, true, true};
        }
        MLOG_WARN(kInstallManagerLog,
                  "⚠️ Agent 命令存在但验证失败，尝试重新安装: {}", command);
    }
    MLOG_INFO(kInstallManagerLog, "📦 尝试安装 Agent: {}", command);
    auto result = co_await install_agent(std::move(installation));
    if (!result) {
        MLOG_WARN(kInstallManagerLog, "❌ Agent 安装过程出错: {} - {}", command, result.error());
    } else if (result->success) {
        MLOG_INFO(kInstallManagerLog, "✅ Agent 安装成功: {} - {}", command, result->message);
    } else {
        MLOG_WARN(kInstallManagerLog, "⚠️ Agent 安装失败: {} - {}", command,
                  result->message);
    }
    co_return result;
}

}  // namespace agent_config
