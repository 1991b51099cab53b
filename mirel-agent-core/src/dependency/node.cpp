/*
 * Finds a usable Node.js and a usable Git by running candidate executables and comparing what they
 * print with a minimum version. Both searches try the program on PATH first, then the fixed
 * locations from the shared probe context; Node.js alone has a third step, the copy in the home
 * directory. A version that is too old sends the search on, one that cannot be compared ends it
 * with an error, and running out of steps gives "not installed" rather than an error.
 */
#include "mirel-agent-core/src/dependency/node.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/log/log.hpp"
#include "base/util/text.hpp"

namespace mirel_agent_core {
namespace {
constexpr const char* kNodeLog = "mirel_agent_core::dependency::node";
constexpr const char* kGitLog = "mirel_agent_core::dependency::git";
constexpr std::string_view kGitMinimum = "2.20.0";

// Whatever `node --version` printed, without the "v".
std::expected<std::string, std::string> node_version_text(std::string_view output) {
    // Cannot fail, yet returns an expected to share the parser signature of
    // GitChecker::parse_version(); probe_version() relies on this when it dereferences without a
    // test. "v22.1.0" and a newline become "22.1.0".
    return std::string(strip_leading_v(base::trim_ascii(output)));
}

}  // namespace

// The minimum is parsed once here and dereferenced untested, so kNodeMinimumVersion must stay a
// text that SemVer accepts.
NodeChecker::NodeChecker(std::shared_ptr<const ProbeContext> ctx)
    : ctx_(std::move(ctx)), min_(*base::SemVer::parse(kNodeMinimumVersion)) {}

std::filesystem::path NodeChecker::local_node_path() const {
    return ctx_->home_dir() / ".local" / "bin" / "node";
}

std::expected<std::string, NodeError> NodeChecker::probe_version(const std::string& path) const {
    auto run = run_probe(*ctx_, path, {"--version"});
    // Not started and started but failed share one error kind; only the text tells them apart.
    if (!run.started)
        return std::unexpected(NodeError::make(NodeError::Kind::CommandFailed, run.start_error));
    if (!run.success)
        return std::unexpected(
            NodeError::make(NodeError::Kind::CommandFailed, "node --version failed"));
    return *node_version_text(run.out);
}

// An old version is a plain false plus a warning in the log, not an error, so that detect() can go
// on searching. The error is kept for text that SemVer cannot parse. With the minimum 22.0.0,
// 20.11.1 gives false and 22.0.0 itself gives true.
std::expected<bool, NodeError> NodeChecker::check_version(std::string_view version) const {
    auto parsed = base::SemVer::parse(version);
    if (!parsed)
        return std::unexpected(
            NodeError::make(NodeError::Kind::VersionParseFailed, std::string(version)));
    if (*parsed < min_) {
        MLOG_WARN(kNodeLog, "Node.js version {} is below minimum required {}", version,
                  kNodeMinimumVersion);
        return false;
    }
    return true;
}

// Reports the copy whatever its version; detect() judges the minimum afterwards.
std::expected<DetectedTool, NodeError> NodeChecker::check_local() const {
    auto path = local_node_path();
    if (!path_exists(path))
        return std::unexpected(NodeError::make(NodeError::Kind::NotFound));
    auto version = probe_version(path.string());
    if (!version)
        return std::unexpected(version.error());
    MLOG_INFO(kNodeLog, "Found local Node.js: v{} at {}", *version, path.string());
    return DetectedTool::found(*version, path.string(), "local");
}

std::expected<DetectedTool, DetectError> NodeChecker::detect() const {
    auto parse_failed = [](const NodeError& e) {
        return std::unexpected(DetectError{DetectError::Kind::VersionParseFailed, e.text});
    };
    // A found node new enough is the answer; one too old sends the search on.
    auto judged =
        [&](const ProbedVersion& found) -> std::optional<std::expected<DetectedTool, DetectError>> {
        // An error or a tool ends the search, nullopt continues it. With 18.19.0 on PATH and
        // 22.3.0 at a fixed location, the first gives nullopt and the second is returned as
        // "system".
        auto ok = check_version(found.version);
        if (!ok)
            return parse_failed(ok.error());
        if (*ok)
            return DetectedTool::found(found.version, found.path, "system");
        return std::nullopt;
    };
    // 1. The node on PATH.
    if (auto on_path = probe_on_path(*ctx_, "node", node_version_text)) {
        MLOG_INFO(kNodeLog, "Found Node.js in PATH: v{} at {}", on_path->version, on_path->path);
        if (auto verdict = judged(*on_path))
            return *verdict;
    }
    // 2. Fixed locations: the first that answers decides whether step 3 is needed.
    if (auto at = probe_first_location(*ctx_, ctx_->paths.node_locations, node_version_text,
                                       kNodeLog, "Node.js")) {
        if (auto verdict = judged(*at))
            return *verdict;
    }
    // 3. The user's own installation.
    auto local = check_local();
    // A missing copy and one that does not run both count as not installed; the reason from
    // check_local() is dropped.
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

// Looks for the markers anywhere in the path, the developer tools first: /opt/homebrew/bin/git
// gives "other", /usr/bin/git gives "system".
std::string GitChecker::source_of(std::string_view path) {
    if (path.find("/Library/Developer/CommandLineTools/") != std::string_view::npos)
        return "xcode";
    if (path.find("/opt/homebrew/") != std::string_view::npos ||
        path.find("/usr/local/") != std::string_view::npos)
        return "other";
    return "system";
}

// Compares number by number over the shorter of the two lists, so 2.20 passes against 2.20.0. With
// 2.9.5, 2 equals 2 and then 9 < 20 gives false, where a comparison of text would put "9" above
// "20".
std::expected<bool, std::string> GitChecker::meets_minimum(std::string_view version) {
    auto numbers = [](std::string_view text) {
        std::vector<std::uint32_t> out;
        std::size_t start = 0;
        for (;;) {
            auto dot = text.find('.', start);
            auto piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
            std::uint32_t n = 0;
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
            // A piece counts only if it is a whole number that fits 32 bits; others are skipped,
            // not errors. "2.39.3.windows.1" gives 2, 39, 3, 1, of which the first three can be
            // compared.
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
    // A version without a single numeric piece is an error, not "too old".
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
    // A found git new enough is the answer.
    auto judged =
        [](const ProbedVersion& found) -> std::optional<std::expected<DetectedTool, DetectError>> {
        auto ok = meets_minimum(found.version);
        if (!ok)
            return std::unexpected(
                DetectError{DetectError::Kind::VersionParseFailed, std::move(ok.error())});
        if (*ok)
            return DetectedTool::found(found.version, found.path, source_of(found.path));
        return std::nullopt;
    };
    if (auto on_path = probe_on_path(*ctx_, "git", parse_version)) {
        MLOG_INFO(kGitLog, "Found Git in PATH: v{} at {}", on_path->version, on_path->path);
        if (auto verdict = judged(*on_path))
            return *verdict;
    }
    // The first fixed location that answers decides.
    if (auto at =
            probe_first_location(*ctx_, ctx_->paths.git_locations, parse_version, kGitLog, "Git")) {
        if (auto verdict = judged(*at))
            return *verdict;
    }
    return DetectedTool::not_installed();
}

}  // namespace mirel_agent_core
