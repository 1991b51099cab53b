/*
 * Detects command-line tools by running them and reading their version output. detect() runs the
 * tool with --version, passes the output to the rule given at construction, then asks which for
 * the path. The rules in version_rules wrap the readers of tool_text and give each failure a text
 * naming the tool.
 */
#include "mirel-agent-core/src/dependency/cli_tool.hpp"

#include "base/util/text.hpp"

namespace mirel_agent_core {
namespace version_rules {
namespace {
// Turns an empty optional into the failure text, so that the rules share one result type.
std::expected<std::string, std::string> or_failure(std::optional<std::string> version,
                                                   const char* failure) {
    if (!version)
        return std::unexpected(std::string(failure));
    return std::move(*version);
}
}  // namespace

std::expected<std::string, std::string> curl(std::string_view output) {
    return or_failure(tool_text::second_word(output), "无法解析 cURL 版本");
}

std::expected<std::string, std::string> cargo(std::string_view output) {
    return or_failure(tool_text::second_word(output), "无法解析 Rust 版本");
}

std::expected<std::string, std::string> pandoc(std::string_view output) {
    return or_failure(tool_text::second_word(output), "无法解析 Pandoc 版本");
}

std::expected<std::string, std::string> jq(std::string_view output) {
    // Needs no wrapping, as the reader supplies its own failure text.
    return tool_text::jq_version(output);
}

std::expected<std::string, std::string> ffmpeg(std::string_view output) {
    return or_failure(tool_text::ffmpeg_version(output), "无法解析 FFmpeg 版本");
}

}  // namespace version_rules

CommandLineToolChecker::CommandLineToolChecker(std::string name, std::string display_name,
                                               VersionRule rule,
                                               std::shared_ptr<const ProbeContext> ctx)
    : name_(std::move(name)),
      display_name_(std::move(display_name)),
      version_rule_(std::move(rule)),
      ctx_(std::move(ctx)) {}

std::expected<DetectedTool, DetectError> CommandLineToolChecker::detect() const {
    auto run = run_probe(*ctx_, name_, {"--version"});
    // A probe that could not be started is an error with its reason, while one that ran without
    // success means the tool is not installed.
    if (!run.started)
        return std::unexpected(DetectError{DetectError::Kind::CommandFailed, run.start_error});
    if (!run.success)
        return DetectedTool::not_installed();
    // Parsed before the path is looked up, so unreadable output is reported as an error and which
    // is not run.
    auto version = version_rule_(run.out);
    if (!version)
        return std::unexpected(DetectError{DetectError::Kind::VersionParseFailed, version.error()});
    auto which = run_probe(*ctx_, "which", {name_});
    if (!which.started)
        return std::unexpected(DetectError{DetectError::Kind::CommandFailed, which.start_error});
    // Without a path the tool counts as not installed, even though --version succeeded.
    if (!which.success)
        return DetectedTool::not_installed();
    // The output of which ends in a newline, so "/usr/bin/jq\n" is stored as "/usr/bin/jq".
    return DetectedTool::found(*version, std::string(base::trim_ascii(which.out)), "system");
}

}  // namespace mirel_agent_core
