#include "mirel-agent-core/src/dependency/cli_tool.hpp"

namespace mirel_agent_core {
namespace version_rules {
namespace {
std::expected<std::string, std::string> second_word(std::string_view output, const char* failure) {
    auto w = words(output);
    if (w.size() < 2)
        return std::unexpected(std::string(failure));
    return std::string(w[1]);
}
}  // namespace

std::expected<std::string, std::string> curl(std::string_view output) {
    return second_word(output, "无法解析 cURL 版本");
}

std::expected<std::string, std::string> cargo(std::string_view output) {
    return second_word(output, "无法解析 Rust 版本");
}

std::expected<std::string, std::string> pandoc(std::string_view output) {
    return second_word(output, "无法解析 Pandoc 版本");
}

std::expected<std::string, std::string> jq(std::string_view output) {
    auto trimmed = trim(output);
    if (trimmed.starts_with("jq-"))
        return std::string(trimmed.substr(3));
    return std::string(output);
}

std::expected<std::string, std::string> ffmpeg(std::string_view output) {
    constexpr std::string_view marker = "version ";
    auto first = output.find(marker);
    if (first == std::string_view::npos)
        return std::unexpected(std::string("无法解析 FFmpeg 版本"));
    auto rest = output.substr(first + marker.size());
    auto piece = rest.substr(0, rest.find(marker));
    auto w = words(piece);
    return std::string(w.empty() ? piece : w.front());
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
    if (!run.started)
        return std::unexpected(DetectError{DetectError::Kind::CommandFailed, run.start_error});
    if (!run.success)
        return DetectedTool::not_installed();
    auto version = version_rule_(run.out);
    if (!version)
        return std::unexpected(DetectError{DetectError::Kind::VersionParseFailed, version.error()});
    auto which = run_probe(*ctx_, "which", {name_});
    if (!which.started)
        return std::unexpected(DetectError{DetectError::Kind::CommandFailed, which.start_error});
    if (!which.success)
        return DetectedTool::not_installed();
    return DetectedTool::found(*version, std::string(trim(which.out)), "system");
}

}  // namespace mirel_agent_core
