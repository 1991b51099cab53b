/*
 * Declares two detectors behind the DependencyChecker interface, one for Node.js and one for Git,
 * each holding a shared probe context through which it looks at the machine. detect() gives the
 * catalogue's answer, and the parsing, probing and comparing methods are the steps it is built
 * from. The installer also uses the Node.js steps by themselves, to try a copy before and after it
 * is put in place.
 */
#pragma once
// Node.js and Git checkers of the catalogue.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/util/semver.hpp"
#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"

namespace mirel_agent_core {

// The oldest Node.js the agents and sidecars run on.
inline constexpr std::string_view kNodeMinimumVersion = "22.0.0";

class NodeChecker final : public DependencyChecker {
  public:
    explicit NodeChecker(std::shared_ptr<const ProbeContext> ctx = ProbeContext::system());

    std::string name() const override { return "nodejs"; }
    std::string display_name() const override { return "Node.js"; }
    std::expected<DetectedTool, DetectError> detect() const override;
    bool is_required() const override { return true; }
    std::string description() const override { return "JavaScript 运行时"; }

    // The user's own installation: the home directory's .local/bin/node.
    std::filesystem::path local_node_path() const;
    // Gives NotFound when the file is absent and does not compare the version with the minimum.
    std::expected<DetectedTool, NodeError> check_local() const;
    std::expected<std::string, NodeError> probe_version(const std::string& path) const;
    // False means older than the minimum; an error means the text is no version.
    std::expected<bool, NodeError> check_version(std::string_view version) const;

  private:
    std::shared_ptr<const ProbeContext> ctx_;
    // kNodeMinimumVersion in parsed form, set once by the constructor.
    base::SemVer min_;
};

class GitChecker final : public DependencyChecker {
  public:
    explicit GitChecker(std::shared_ptr<const ProbeContext> ctx = ProbeContext::system());

    std::string name() const override { return "git"; }
    std::string display_name() const override { return "Git"; }
    std::expected<DetectedTool, DetectError> detect() const override;
    bool is_required() const override { return true; }
    std::string description() const override { return "版本控制工具"; }

    static std::expected<std::string, std::string> parse_version(std::string_view output);
    static std::string source_of(std::string_view path);
    static std::expected<bool, std::string> meets_minimum(std::string_view version);

  private:
    std::shared_ptr<const ProbeContext> ctx_;
};

}  // namespace mirel_agent_core
