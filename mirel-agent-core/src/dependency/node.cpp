#include "mirel-agent-core/src/dependency/node.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/log/log.hpp"

namespace mirel_agent_core {
namespace {
constexpr const char* kLog = "mirel_agent_core::dependency::node";
constexpr const char* kGitLog = "mirel_agent_core::dependency::git";
constexpr std::string_view kNodeMinimum = "22.0.0";
constexpr std::string_view kGitMinimum = "2.20.0";

}  // namespace

NodeChecker::NodeChecker(std::shared_ptr<const ProbeContext> ctx)
    : ctx_(std::move(ctx)), min_(*base::SemVer::parse(kNodeMinimum)) {}

std::filesystem::path NodeChecker::local_node_path() const {
    return ctx_->home_dir() / ".local" / "bin" / "node";
}

std::expected<std::string, NodeError> NodeChecker::probe_version(const std::string& path) const {
    auto run = run_probe(*ctx_, path, {"--version"});
    if (!run.started)
        return std::unexpected(NodeError::make(NodeError::Kind::CommandFailed, run.start_error));
    if (!run.success)
        return std::unexpected(
            NodeError::make(NodeError::Kind::CommandFailed, "node --version failed"));
    return std::string(strip_leading_v(trim(run.out)));
}

std::expected<bool, NodeError> NodeChecker::check_version(std::string_view version) const {
    auto parsed = base::SemVer::parse(version);
    if (!parsed)
        return std::unexpected(
            NodeError::make(NodeError::Kind::VersionParseFailed, std::string(version)));
    if (*parsed < min_) {
        MLOG_WARN(kLog, "Node.js version {} is below minimum required {}", version, kNodeMinimum);
        return false;
    }
    return true;
}

std::expected<DetectedTool, NodeError> NodeChecker::check_local() const {
    auto path = local_node_path();
    if (!path_exists(path))
        return std::unexpected(NodeError::make(NodeError::Kind::NotFound));
    auto version = probe_version(path.string());
    if (!version)
        return std::unexpected(version.error());
    MLOG_INFO(kLog, "Found local Node.js: v{} at {}", *version, path.string());
    return DetectedTool::found(*version, path.string(), "local");
}

std::expected<DetectedTool, DetectError> NodeChecker::detect() const {
    auto parse_failed = [](const NodeError& e) {
        return std::unexpected(DetectError{DetectError::Kind::VersionParseFailed, e.text});
    };
    // 1. The node on PATH.
    if (auto run = run_probe(*ctx_, "node", {"--version"}); run.success) {
        std::string version(strip_leading_v(trim(run.out)));
        if (auto which = run_probe(*ctx_, "which", {"node"}); which.success) {
            std::string path(trim(which.out));
            MLOG_INFO(kLog, "Found Node.js in PATH: v{} at {}", version, path);
            auto ok = check_version(version);
            if (!ok)
                return parse_failed(ok.error());
            if (*ok)
                return DetectedTool::found(version, path, "system");
        }
    }
    // 2. Fixed locations: the first that answers decides whether step 3 is needed.
    for (const auto& location : ctx_->paths.node_locations) {
        if (!path_exists(location))
            continue;
        auto version = probe_version(location);
        if (!version)
            continue;
        MLOG_DEBUG(kLog, "Found Node.js at {}: v{}", location, *version);
        auto ok = check_version(*version);
        if (!ok)
            return parse_failed(ok.error());
        if (*ok)
            return DetectedTool::found(*version, location, "system");
        break;
    }
    // 3. The user's own installation.
    auto local = check_local();
    if (!local)
        return DetectedTool::not_installed();
    auto ok = check_version(*local->version);
    if (!ok)
        return parse_failed(ok.error());
    return *ok ? *local : DetectedTool::not_installed();
}

GitChecker::GitChecker(std::shared_ptr<const ProbeContext> ctx) : ctx_(std::move(ctx)) {}

std::expected<std::string, std::string> GitChecker::parse_version(std::string_view output) {
    auto version = tool_text::word_after_prefix(output, "git version ");
    if (!version)
        return std::unexpected("无法解析版本输出: " + std::string(output));
    if (version->empty())
        return std::unexpected("无法解析版本: " + std::string(output));
    return *version;
}

std::string GitChecker::source_of(std::string_view path) {
    if (path.find("/Library/Developer/CommandLineTools/") != std::string_view::npos)
        return "xcode";
    if (path.find("/opt/homebrew/") != std::string_view::npos ||
        path.find("/usr/local/") != std::string_view::npos)
        return "other";
    return "system";
}

std::expected<bool, std::string> GitChecker::meets_minimum(std::string_view version) {
    auto numbers = [](std::string_view text) {
        std::vector<std::uint32_t> out;
        std::size_t start = 0;
        for (;;) {
            auto dot = text.find('.', start);
            auto piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
            std::uint32_t n = 0;
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
            if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size())
                out.push_back(n);
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
        return out;
    };
    auto have = numbers(version);
    auto want = numbers(kGitMinimum);
    if (have.empty() || want.empty())
        return std::unexpected("无效版本号: " + std::string(version));
    for (std::size_t i = 0; i < std::min(have.size(), want.size()); ++i) {
        if (have[i] < want[i]) {
            MLOG_WARN(kGitLog, "Git version {} is below minimum required {}", version, kGitMinimum);
            return false;
        }
        if (have[i] > want[i])
            return true;
    }
    return true;
}

std::expected<DetectedTool, DetectError> GitChecker::detect() const {
    auto parse_failed = [](std::string text) {
        return std::unexpected(DetectError{DetectError::Kind::VersionParseFailed, std::move(text)});
    };
    if (auto run = run_probe(*ctx_, "git", {"--version"}); run.success) {
        auto version = parse_version(run.out);
        auto which = run_probe(*ctx_, "which", {"git"});
        if (version && which.success) {
            std::string path(trim(which.out));
            MLOG_INFO(kGitLog, "Found Git in PATH: v{} at {}", *version, path);
            auto ok = meets_minimum(*version);
            if (!ok)
                return parse_failed(ok.error());
            if (*ok)
                return DetectedTool::found(*version, path, source_of(path));
        }
    }
    for (const auto& location : ctx_->paths.git_locations) {
        if (!path_exists(location))
            continue;
        auto run = run_probe(*ctx_, location, {"--version"});
        if (!run.success)
            continue;
        auto version = parse_version(run.out);
        if (!version)
            continue;
        MLOG_DEBUG(kGitLog, "Found Git at {}: v{}", location, *version);
        auto ok = meets_minimum(*version);
        if (!ok)
            return parse_failed(ok.error());
        if (*ok)
            return DetectedTool::found(*version, location, source_of(location));
        return DetectedTool::not_installed();
    }
    return DetectedTool::not_installed();
}

}  // namespace mirel_agent_core
