/*
 * Declares one checker class that serves several tools, which differ in the command name, the
 * texts and the version rule passed in. The rules in version_rules have the signature of
 * VersionRule and can be handed straight to the constructor.
 */
#pragma once
// The generic checker of the command-line tools (curl, jq, pandoc, ffmpeg, cargo).
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"

namespace mirel_agent_core {

// The tool's version from its --version output, or the failure text.
using VersionRule = std::function<std::expected<std::string, std::string>(std::string_view)>;

namespace version_rules {
std::expected<std::string, std::string> curl(std::string_view output);
std::expected<std::string, std::string> cargo(std::string_view output);
std::expected<std::string, std::string> jq(std::string_view output);
std::expected<std::string, std::string> ffmpeg(std::string_view output);
std::expected<std::string, std::string> pandoc(std::string_view output);
}  // namespace version_rules

// Set up with the with_ methods first, then used through the const interface of DependencyChecker.
class CommandLineToolChecker final : public DependencyChecker {
  public:
    // The name is both the key reported by name() and the command that detect() runs, so it must
    // be the executable's name.
    CommandLineToolChecker(std::string name, std::string display_name, VersionRule rule,
                           std::shared_ptr<const ProbeContext> ctx = ProbeContext::system());

    std::string name() const override { return name_; }
    std::string display_name() const override { return display_name_; }
    std::expected<DetectedTool, DetectError> detect() const override;
    bool is_required() const override { return required_; }
    std::string description() const override { return description_; }

    // Changes this object and returns it for chaining; no copy is made.
    CommandLineToolChecker& with_description(std::string text) {
        description_ = std::move(text);
        return *this;
    }
    // Stored for display only; the probe does not compare it.
    CommandLineToolChecker& with_min_version(std::string version) {
        min_version_ = std::move(version);
        return *this;
    }
    const std::optional<std::string>& min_version() const { return min_version_; }

  private:
    std::string name_;
    std::string display_name_;
    std::optional<std::string> min_version_;
    // Must hold a callable: calling an empty std::function throws.
    VersionRule version_rule_;
    std::string description_;
    // No method here changes it, so these tools report themselves as optional.
    bool required_ = false;
    // Shared with other checkers and dereferenced by detect() without a check, so it must not be
    // null.
    std::shared_ptr<const ProbeContext> ctx_;
};

}  // namespace mirel_agent_core
