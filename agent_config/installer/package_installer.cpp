/*
 * Runs the child processes the installers need and maps their failures to installer errors. The
 * member helpers of PackageInstaller forward to the free functions, so code without an installer
 * object gets the same behaviour. An exit status is passed on unjudged, and its meaning is left to
 * the caller.
 */
#include "agent_config/installer/package_installer.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent_config/text_lines.hpp"
#include "base/process/which.hpp"
#include "base/util/text.hpp"

namespace agent_config {

namespace asio = boost::asio;

asio::awaitable<InstallerResult<base::CommandOutput>> run_installer_process(
    base::ProcessSpec process_spec, std::chrono::milliseconds time_limit) {
    // Built before the spec is moved into the run, because the error text needs it afterwards.
    const std::string line = base::command_line(process_spec);
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await base::run_command(ex, std::move(process_spec), time_limit);
    if (!out) {
        // A time-out is reworded with its limit, such as "timed out after 60000 ms"; other
        // failures keep their own message.
        std::string detail = out.error().kind == base::CommandError::Kind::TimedOut
                                 ? fmt::format("timed out after {} ms", time_limit.count())
                                 : out.error().message;
        co_return std::unexpected(InstallerError::command_failed(line, std::move(detail)));
    }
    co_return std::move(*out);
}

asio::awaitable<InstallerResult<base::CommandOutput>> run_package_command(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds time_limit) {
    base::ProcessSpec process_spec;
    process_spec.program = std::move(program);
    process_spec.args = std::move(args);
    process_spec.env = base::process_env().snapshot();
    co_return co_await run_installer_process(std::move(process_spec), time_limit);
}

bool command_available(std::string_view program) {
    return base::which(program).has_value();
}

std::optional<std::string> parse_installed_version(std::string_view text) {
    auto line = first_line_where(text, [](std::string_view l) { return l.contains('@'); });
    if (!line)
        return std::nullopt;
    return std::string(base::trim_ascii(line->substr(line->rfind('@') + 1)));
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
