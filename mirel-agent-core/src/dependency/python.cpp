#include "mirel-agent-core/src/dependency/python.hpp"

#include "base/log/log.hpp"
#include "base/util/text.hpp"

namespace mirel_agent_core {
namespace {
constexpr const char* kPythonLog = "mirel_agent_core::dependency::python";
constexpr const char* kDockerLog = "mirel_agent_core::dependency::docker";
constexpr std::string_view kPythonMinimum = "3.8.0";
}  // namespace

PythonChecker::PythonChecker(std::shared_ptr<const ProbeContext> ctx)
    : ctx_(std::move(ctx)), min_(*base::SemVer::parse(kPythonMinimum)) {}

std::expected<std::string, std::string> PythonChecker::parse_version(std::string_view output) {
    if (auto version = tool_text::python_version(output))
        return *version;
    return std::unexpected("无法解析版本输出: " + std::string(output));
}

std::optional<std::string> PythonChecker::which(const std::string& command) const {
    auto run = run_probe(*ctx_, "which", {command});
    if (!run.success)
        return std::nullopt;
    return std::string(base::trim_ascii(run.out));
}

std::expected<bool, DetectError> PythonChecker::check_version(std::string_view version) const {
    auto parsed = base::SemVer::parse(version);
    if (!parsed)
        return std::unexpected(
            DetectError{DetectError::Kind::VersionParseFailed, std::string(version)});
    if (*parsed < min_) {
        MLOG_WARN(kPythonLog, "Python version {} is below minimum required {}", version,
                  kPythonMinimum);
        return false;
    }
    return true;
}

std::optional<std::expected<DetectedTool, DetectError>> PythonChecker::judge(
    const Candidate& c) const {
    auto ok = check_version(c.version);
    if (!ok)
        return std::unexpected(ok.error());
    if (*ok)
        return DetectedTool::found(c.version, c.path, c.source);
    return std::nullopt;
}

std::optional<std::string> PythonChecker::interpreter_version(const std::string& path) const {
    if (!path_exists(path))
        return std::nullopt;
    auto run = run_probe(*ctx_, path, {"--version"});
    if (!run.started)
        return std::nullopt;
    auto version = parse_version(run.out);  // the exit status is not examined here
    if (!version)
        return std::nullopt;
    return *version;
}

std::expected<DetectedTool, DetectError> PythonChecker::detect() const {
    // 1. PATH: python3, and python only when python3 ran and failed.
    std::optional<Candidate> on_path;
    auto py3 = run_probe(*ctx_, "python3", {"--version"});
    std::optional<std::string> command;
    ProbeRun answered;
    if (py3.success) {
        command = "python3";
        answered = py3;
    } else if (py3.started) {
        if (auto py = run_probe(*ctx_, "python", {"--version"}); py.success) {
            command = "python";
            answered = py;
        }
    }
    if (command) {
        if (auto version = parse_version(answered.out)) {
            if (auto path = which(*command))
                on_path = Candidate{*version, *path, "system"};
        }
    }
    if (on_path) {
        if (auto verdict = judge(*on_path))
            return *verdict;
    }

    const std::string home = ctx_->home_dir().string();
    // 2. pyenv's global version.
    if (auto run = run_probe(*ctx_, "pyenv", {"global"}); run.success) {
        std::string version_name(base::trim_ascii(run.out));
        std::string root = ctx_->var("PYENV_ROOT").value_or(home + "/.pyenv");
        auto interpreter =
            (std::filesystem::path(root) / "versions" / version_name / "bin" / "python3").string();
        if (auto version = interpreter_version(interpreter)) {
            if (auto verdict = judge({*version, interpreter, "pyenv"}))
                return *verdict;
        }
    }
    // 3. conda's active or default installation.
    if (auto run = run_probe(*ctx_, "conda", {"info", "--envs"}); run.success) {
        std::optional<std::string> prefix = ctx_->var("CONDA_PREFIX");
        if (!prefix) {
            for (const char* dir : {"/anaconda3", "/miniconda3"}) {
                if (path_exists(home + dir)) {
                    prefix = home + dir;
                    break;
                }
            }
        }
        if (prefix) {
            auto interpreter = (std::filesystem::path(*prefix) / "bin" / "python3").string();
            if (auto version = interpreter_version(interpreter)) {
                if (auto verdict = judge({*version, interpreter, "conda"}))
                    return *verdict;
            }
        }
    }
    // 4. Fixed locations: the first that answers decides.
    if (auto at = probe_first_location(*ctx_, ctx_->paths.python_locations, parse_version,
                                       kPythonLog, "Python")) {
        if (auto verdict = judge({at->version, at->path, "system"}))
            return *verdict;
    }
    return DetectedTool::not_installed();
}

std::string_view docker_kind_debug(DockerKind kind) {
    switch (kind) {
        case DockerKind::Desktop: return "Desktop";
        case DockerKind::Rancher: return "Rancher";
        case DockerKind::Other: return "Other";
    }
    return "Other";
}

std::string_view docker_kind_source(DockerKind kind) {
    switch (kind) {
        case DockerKind::Desktop: return "docker-desktop";
        case DockerKind::Rancher: return "rancher-desktop";
        case DockerKind::Other: return "other";
    }
    return "other";
}

DockerChecker::DockerChecker(std::shared_ptr<const ProbeContext> ctx) : ctx_(std::move(ctx)) {}

std::expected<std::string, std::string> DockerChecker::parse_version(std::string_view output) {
    auto word = tool_text::word_after_prefix(output, "Docker version ");
    if (!word)
        return std::unexpected("无法解析版本输出: " + std::string(output));
    std::string_view version = *word;
    while (!version.empty() && version.back() == ',')
        version.remove_suffix(1);
    if (version.empty())
        return std::unexpected("无法解析版本: " + std::string(output));
    return std::string(version);
}

DockerKind DockerChecker::kind() const {
    if (path_exists(ctx_->paths.docker_desktop_app))
        return DockerKind::Desktop;
    if (path_exists(ctx_->paths.rancher_desktop_app))
        return DockerKind::Rancher;
    return DockerKind::Other;
}

std::optional<bool> DockerChecker::daemon_running() const {
    auto run = run_probe(*ctx_, "docker", {"info"});
    if (!run.started)
        return std::nullopt;
    return run.success;
}

std::expected<DetectedTool, DetectError> DockerChecker::detect() const {
    if (auto on_path = probe_on_path(*ctx_, "docker", parse_version)) {
        auto k = kind();
        if (auto running = daemon_running()) {
            MLOG_INFO(kDockerLog, "Found Docker: v{} at {} ({}, running: {})", on_path->version,
                      on_path->path, docker_kind_debug(k), *running);
            return DetectedTool::found(on_path->version, on_path->path,
                                       std::string(docker_kind_source(k)));
        }
    }
    // The first fixed location that answers decides.
    if (auto at = probe_first_location(*ctx_, ctx_->paths.docker_locations, parse_version,
                                       kDockerLog, "Docker")) {
        auto k = kind();
        if (!daemon_running())
            return DetectedTool::not_installed();
        return DetectedTool::found(at->version, at->path, std::string(docker_kind_source(k)));
    }
    return DetectedTool::not_installed();
}

}  // namespace mirel_agent_core
