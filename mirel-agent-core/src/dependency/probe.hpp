#pragma once
// What the checkers probe with: the environment their commands run in (PATH, HOME, PYENV_ROOT,
// CONDA_PREFIX) and the table of fixed install locations. Both are injectable so tests point
// the checkers at stand-ins; the defaults are this system's real places.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/command.hpp"
#include "base/process/env.hpp"
#include "mirel-agent-core/src/dependency/tool_text.hpp"

namespace mirel_agent_core {

struct DetectionPaths {
    std::vector<std::string> node_locations;
    std::vector<std::string> git_locations;
    std::vector<std::string> python_locations;
    std::vector<std::string> docker_locations;
    // Presence of these tells which Docker distribution is installed.
    std::string docker_desktop_app;
    std::string rancher_desktop_app;

    // The locations that exist on a Linux desktop in place of the macOS ones (Homebrew,
    // MacPorts, /Applications bundles).
    static DetectionPaths system_default();
};

struct ProbeContext {
    base::EnvMap env;  // environment of every probe command, and where variables are read
    DetectionPaths paths;
    // Probe commands are local tools answering --version; the limit only guards against a hang.
    std::chrono::milliseconds command_limit{std::chrono::seconds(60)};

    // The process environment now, with the system's table.
    static std::shared_ptr<const ProbeContext> system();

    std::optional<std::string> var(std::string_view name) const;
    // HOME, else the account's home in the user database, else ".".
    std::filesystem::path home_dir() const;
};

struct ProbeRun {
    bool started = false;
    std::string start_error;  // the system's text when not started
    bool success = false;     // started and exited with status 0
    std::string out;          // standard output, invalid UTF-8 replaced
    std::string err;          // standard error, invalid UTF-8 replaced
};

// Runs a program (a bare name is looked up on the context's PATH) without a shell and waits.
ProbeRun run_probe(const ProbeContext& ctx, const std::string& program,
                   std::vector<std::string> args);
// A finished command as a probe sees it: a tool that hung or could not be read ran and failed.
ProbeRun probe_result(base::Result<base::CommandOutput, base::CommandError> done);

// True when there is a file-system entry of any kind at `path` (dangling links included).
bool path_exists(const std::filesystem::path& path);

// A tool found by its `--version` probe: the version it reported and where it is.
struct ProbedVersion {
    std::string version;
    std::string path;
};
// Reads the version from a tool's `--version` output, or says why it cannot.
using VersionParser = std::expected<std::string, std::string> (*)(std::string_view output);

// `command --version` on PATH: when it succeeds and `parse` reads its output, the version and
// where `which` finds the command.
std::optional<ProbedVersion> probe_on_path(const ProbeContext& ctx, const std::string& command,
                                           VersionParser parse);
// The first of `locations` that exists and answers `--version` successfully with an output
// `parse` reads; logged at debug under `log_target` as "Found {tool} at {path}: v{version}".
std::optional<ProbedVersion> probe_first_location(const ProbeContext& ctx,
                                                  const std::vector<std::string>& locations,
                                                  VersionParser parse, const char* log_target,
                                                  std::string_view tool);

}  // namespace mirel_agent_core
