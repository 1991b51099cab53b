#include "agent_abstraction/launcher/agent_guard.hpp"

#include <unistd.h>

#include <string>

#include "base/process/proc.hpp"
#include "base/process/which.hpp"

namespace agent_abstraction::launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGuardName = "mirel-agent-guard";

std::optional<fs::path> find_guard() {
    if (auto self = base::current_executable()) {
        const fs::path beside = self->parent_path() / kGuardName;
        if (base::is_executable_file(beside))
            return beside;
    }
#ifdef MIREL_AGENT_GUARD_BUILD_PATH
    const fs::path built = MIREL_AGENT_GUARD_BUILD_PATH;
    if (base::is_executable_file(built))
        return built;
#endif
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> agent_guard_program() {
    static const std::optional<fs::path> guard = find_guard();
    return guard;
}

base::Result<> run_under_guard(base::ProcessSpec& process, const fs::path& guard) {
    auto path_entry = process.env.find("PATH");
    auto resolved = base::which(
        process.program,
        path_entry != process.env.end() ? std::string_view(path_entry->second) : base::kDefaultPath,
        process.cwd.value_or(fs::path()));
    if (!resolved)
        return base::fail("program not found: '{}'", process.program);
    process.args.insert(process.args.begin(),
                        {std::to_string(::getpid()), fs::absolute(*resolved).string()});
    process.program = guard.string();
    process.new_process_group = true;
    return {};
}

}  // namespace agent_abstraction::launcher
