#pragma once
// Python and Docker checkers of the catalogue.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/util/semver.hpp"
#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"

namespace mirel_agent_core {

class PythonChecker final : public DependencyChecker {
  public:
    explicit PythonChecker(std::shared_ptr<const ProbeContext> ctx = ProbeContext::system());

    std::string name() const override { return "python"; }
    std::string display_name() const override { return "Python"; }
    std::expected<DetectedTool, DetectError> detect() const override;
    bool is_required() const override { return false; }
    std::string description() const override { return "Python 运行时环境"; }

    static std::expected<std::string, std::string> parse_version(std::string_view output);
    // The path `which` prints; nullopt when not found or when `which` cannot start.
    std::optional<std::string> which(const std::string& command) const;
    std::expected<bool, DetectError> check_version(std::string_view version) const;

  private:
    struct Candidate {
        std::string version, path, source;
    };
    // Found, failed, or passed over (nullopt): the verdict on one candidate.
    std::optional<std::expected<DetectedTool, DetectError>> judge(const Candidate& c) const;
    std::optional<std::string> interpreter_version(const std::string& path) const;

    std::shared_ptr<const ProbeContext> ctx_;
    base::SemVer min_;
};

enum class DockerKind { Desktop, Rancher, Other };
std::string_view docker_kind_debug(DockerKind kind);
std::string_view docker_kind_source(DockerKind kind);

class DockerChecker final : public DependencyChecker {
  public:
    explicit DockerChecker(std::shared_ptr<const ProbeContext> ctx = ProbeContext::system());

    std::string name() const override { return "docker"; }
    std::string display_name() const override { return "Docker"; }
    std::expected<DetectedTool, DetectError> detect() const override;
    bool is_required() const override { return false; }
    std::string description() const override { return "容器运行时（用于容器化开发）"; }

    static std::expected<std::string, std::string> parse_version(std::string_view output);
    DockerKind kind() const;
    // Whether `docker info` succeeds; nullopt when docker cannot be started.
    std::optional<bool> daemon_running() const;

  private:
    std::shared_ptr<const ProbeContext> ctx_;
};

}  // namespace mirel_agent_core
