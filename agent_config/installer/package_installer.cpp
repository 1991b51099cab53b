#include "agent_config/installer/package_installer.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/process/which.hpp"

namespace agent_config {

namespace asio = boost::asio;

asio::awaitable<InstallerResult<base::CommandOutput>> run_package_command(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds time_limit) {
    base::ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.env = base::process_env().snapshot();
    const std::string line = base::command_line(spec);
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await base::run_command(ex, std::move(spec), time_limit);
    if (!out) {
        std::string detail = out.error().kind == base::CommandError::Kind::TimedOut
                                 ? fmt::format("timed out after {} ms", time_limit.count())
                                 : out.error().message;
        co_return std::unexpected(InstallerError::command_failed(line, std::move(detail)));
    }
    co_return std::move(*out);
}

bool command_available(std::string_view program) {
    return base::which(program).has_value();
}

std::optional<std::string> parse_installed_version(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::size_t at = line.rfind('@');
        if (at == std::string_view::npos)
            continue;
        std::string_view version = line.substr(at + 1);
        auto blank = [](char c) {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        };
        while (!version.empty() && blank(version.front()))
            version.remove_prefix(1);
        while (!version.empty() && blank(version.back()))
            version.remove_suffix(1);
        return std::string(version);
    }
    return std::nullopt;
}

asio::awaitable<bool> PackageInstaller::is_command_available(std::string program) const {
    co_return command_available(program);
}

asio::awaitable<InstallerResult<base::CommandOutput>> PackageInstaller::run_command(
    std::string program, std::vector<std::string> args,
    std::chrono::milliseconds time_limit) const {
    co_return co_await run_package_command(std::move(program), std::move(args), time_limit);
}

}  // namespace agent_config
