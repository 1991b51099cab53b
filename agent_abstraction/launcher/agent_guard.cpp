#include "agent_abstraction/launcher/agent_guard.hpp"

#include <unistd.h>

#include <string>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "base/log/log.hpp"
#include "base/process/proc.hpp"
#include "base/process/which.hpp"

namespace agent_abstraction::launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGuardName = "mirel-agent-guard";

// Beside the running program only, in an installation and in the build tree alike: a packed
// program must never run a guard of the tree it was built in.
std::optional<fs::path> find_guard() {
    auto self = base::current_executable();
    const fs::path beside = self ? self->parent_path() / kGuardName : fs::path(kGuardName);
    if (self && base::is_executable_file(beside))
        return beside;
    MLOG_WARN(kLifecycleLog, "[LifecycleGuard] ⚠️ 未找到守护程序 {}，Agent 将在没有守护进程的情况下运行",
              beside.string());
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
