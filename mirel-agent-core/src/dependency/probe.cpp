#include "mirel-agent-core/src/dependency/probe.hpp"

#include <system_error>

#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/util/home.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"

namespace mirel_agent_core {

DetectionPaths DetectionPaths::system_default() {
    DetectionPaths p;
    p.node_locations = {"/usr/local/bin/node", "/usr/bin/node", "/snap/bin/node"};
    p.git_locations = {"/usr/local/bin/git", "/usr/bin/git"};
    p.python_locations = {"/usr/bin/python3", "/usr/local/bin/python3"};
    p.docker_locations = {"/usr/local/bin/docker", "/usr/bin/docker", "/snap/bin/docker"};
    p.docker_desktop_app = "/opt/docker-desktop";
    p.rancher_desktop_app = "/opt/rancher-desktop";
    return p;
}

std::shared_ptr<const ProbeContext> ProbeContext::system() {
    auto ctx = std::make_shared<ProbeContext>();
    ctx->env = base::process_env().snapshot();
    ctx->paths = DetectionPaths::system_default();
    return ctx;
}

std::optional<std::string> ProbeContext::var(std::string_view name) const {
    auto it = env.find(name);
    if (it == env.end() || !base::is_valid_utf8(it->second))
        return std::nullopt;
    return it->second;
}

std::filesystem::path ProbeContext::home_dir() const {
    return base::home_dir_from(var("HOME")).value_or(".");
}

ProbeRun run_probe(const ProbeContext& ctx, const std::string& program,
                   std::vector<std::string> args) {
    base::ProcessSpec process_spec;
    process_spec.program = program;
    process_spec.args = std::move(args);
    process_spec.env = ctx.env;
    return probe_result(base::run_command_blocking(std::move(process_spec), ctx.command_limit));
}

ProbeRun probe_result(base::Result<base::CommandOutput, base::CommandError> done) {
    ProbeRun run;
    if (!done) {
        if (done.error().kind == base::CommandError::Kind::Spawn) {
            run.start_error = done.error().message;
            return run;
        }
        // A hung or unreadable tool counts as one that ran and failed.
        run.started = true;
        return run;
    }
    run.started = true;
    run.success = done->status.success();
    run.out = base::to_valid_utf8(done->out);
    run.err = base::to_valid_utf8(done->err);
    return run;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

std::optional<ProbedVersion> probe_on_path(const ProbeContext& ctx, const std::string& command,
                                           VersionParser parse) {
    auto run = run_probe(ctx, command, {"--version"});
    if (!run.success)
        return std::nullopt;
    auto version = parse(run.out);
    if (!version)
        return std::nullopt;
    auto which = run_probe(ctx, "which", {command});
    if (!which.success)
        return std::nullopt;
    return ProbedVersion{std::move(*version), std::string(base::trim_ascii(which.out))};
}

std::optional<ProbedVersion> probe_first_location(const ProbeContext& ctx,
                                                  const std::vector<std::string>& locations,
                                                  VersionParser parse, const char* log_target,
                                                  std::string_view tool) {
    for (const auto& location : locations) {
        if (!path_exists(location))
            continue;
        auto run = run_probe(ctx, location, {"--version"});
        if (!run.success)
            continue;
        auto version = parse(run.out);
        if (!version)
            continue;
        MLOG_DEBUG(log_target, "Found {} at {}: v{}", tool, location, *version);
        return ProbedVersion{std::move(*version), location};
    }
    return std::nullopt;
}

}  // namespace mirel_agent_core
