#pragma once
// Records, errors and the checker interface of the dependency catalogue.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirel_agent_core {

// What a probe found. A found tool has all three texts; a missing one has none.
struct DetectedTool {
    std::optional<std::string> version;
    std::optional<std::string> path;
    std::optional<std::string> source;
    bool installed = false;

    static DetectedTool found(std::string version, std::string path, std::string source) {
        return DetectedTool{std::move(version), std::move(path), std::move(source), true};
    }
    static DetectedTool not_installed() { return DetectedTool{}; }
    friend bool operator==(const DetectedTool&, const DetectedTool&) = default;
};

struct DetectError {
    enum class Kind { CommandFailed, VersionParseFailed };
    Kind kind;
    std::string text;
    friend bool operator==(const DetectError&, const DetectError&) = default;
};

// Rust-style debug form of a text: double quotes, control characters escaped, the rest verbatim.
std::string debug_quote(std::string_view text);

class DependencyStatus {
  public:
    enum class Kind { Ok, Missing, Outdated, Checking, Installing, Error };

    DependencyStatus(Kind kind = Kind::Checking) : kind_(kind) {}  // NOLINT: implicit on purpose
    static DependencyStatus error(std::string text) {
        DependencyStatus s(Kind::Error);
        s.text_ = std::move(text);
        return s;
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    // "Ok", …, or Error("text") with the text as a debug string.
    std::string debug() const;
    friend bool operator==(const DependencyStatus&, const DependencyStatus&) = default;

  private:
    Kind kind_;
    std::string text_;  // Error only
};

struct DependencyInfo {
    std::string name;
    std::string display_name;
    std::string description;
    std::optional<std::string> version;
    DependencyStatus status;
    bool required = false;
    friend bool operator==(const DependencyInfo&, const DependencyInfo&) = default;
};

struct DependencyItemDto {
    std::string name;
    std::string display_name;
    std::optional<std::string> version;
    std::string status;
    bool required = false;
    std::string description;

    static DependencyItemDto from(const DependencyInfo& info);
    nlohmann::ordered_json to_json() const;
};

struct DependencyError {
    enum class Kind { InstallFailed, NotFound, CommandFailed, ToolNotFound };
    Kind kind;
    std::string text;

    std::string display() const;  // "安装失败: {}", …
    std::string debug() const;    // InstallFailed("…")
    friend bool operator==(const DependencyError&, const DependencyError&) = default;
};

struct NodeError {
    enum class Kind {
        NotFound,
        VersionTooLow,
        CommandFailed,
        VersionParseFailed,
        DownloadFailed,
        InstallFailed,
        Io
    };
    Kind kind;
    std::string text;      // the carried text (VersionTooLow: the required version)
    std::string actual{};  // VersionTooLow only

    static NodeError make(Kind kind, std::string text = {}) { return NodeError{kind, std::move(text)}; }
    std::string display() const;
    friend bool operator==(const NodeError&, const NodeError&) = default;
};

// One catalogue entry that can probe the machine for its tool.
class DependencyChecker {
  public:
    virtual ~DependencyChecker() = default;
    virtual std::string name() const = 0;
    virtual std::string display_name() const = 0;
    // Blocks while probe commands run.
    virtual std::expected<DetectedTool, DetectError> detect() const = 0;
    virtual bool is_required() const = 0;
    virtual std::string description() const = 0;
};

}  // namespace mirel_agent_core
