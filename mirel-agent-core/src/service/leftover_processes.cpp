/*
 * Finds what earlier runs of a sidecar left behind and kills it. sidecar_query describes the
 * processes, find_leftovers turns them into held handles and end_leftovers signals those handles,
 * never a bare pid. Searching and waiting block, so both run on the runtime's pool while the
 * coroutine is suspended. Failures are logged and come back as an empty list or false, not as an
 * error.
 */
#include "mirel-agent-core/src/service/leftover_processes.hpp"

#include <signal.h>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/which.hpp"
#include "mirel-agent-core/src/service/service.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
using asio::awaitable;

base::OwnProcessQuery sidecar_query(std::vector<std::string> marks,
                                    const std::optional<std::string>& program,
                                    const base::EnvTable& env) {
    base::OwnProcessQuery query;
    query.mark = {std::string(kSidecarMarkVariable), std::move(marks)};
    // A slash makes it a path that is used as given; "mcp-proxy" is looked up, and if that fails
    // the query keeps its marks alone.
    if (program && program->find('/') != std::string::npos)
        query.programs.emplace_back(*program);
    else if (program)
        if (auto found = base::which(*program, build_child_path(env)))
            query.programs.push_back(*found);
    return query;
}

awaitable<std::vector<base::HeldProcess>> find_leftovers(base::Runtime& rt, std::string_view tag,
                                                         base::OwnProcessQuery query) {
    auto found = co_await rt.spawn_blocking([&query] { return base::find_own_processes(query); });
    // To the caller a failed search looks the same as one that found nothing.
    if (!found) {
        MLOG_WARN(kServicesLog, "[{}] 无法查找残留进程: {}", tag, found.error().display());
        co_return std::vector<base::HeldProcess>{};
    }
    co_return std::move(*found);
}

awaitable<bool> end_leftovers(base::Runtime& rt, std::string_view tag,
                              const std::vector<base::HeldProcess>& found,
                              std::string_view announce, std::string_view each,
                              std::chrono::milliseconds pause) {
    if (found.empty())
        co_return true;
    MLOG_WARN(kServicesLog, "{}", announce);
    // Points into `found`, which the caller must keep alive until this coroutine has finished.
    std::vector<const base::HeldProcess*> sent;
    bool all_sent = true;
    for (const auto& process : found) {
        MLOG_INFO(kServicesLog, fmt::runtime(each), process.pid());
        // A process that has ended since needs nothing more.
        if (auto killed = process.signal(SIGKILL); !killed) {
            all_sent = false;
            MLOG_WARN(kServicesLog, "[{}] 终止进程 {} 失败: {}", tag, process.pid(),
                      killed.error().display());
        } else if (*killed) {
            sent.push_back(&process);
        }
    }
    auto left = co_await rt.spawn_blocking([&sent] {
        std::vector<pid_t> out;
        // One deadline for all: if the first process takes 3 of the 5 seconds, the rest share 2,
        // and after that each is only polled with a zero wait.
        const auto deadline = std::chrono::steady_clock::now() + kLeftoverEndWait;
        for (const auto* process : sent) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!process->wait_ended(std::max(rest, std::chrono::milliseconds(0))))
                out.push_back(process->pid());
        }
        return out;
    });
    for (pid_t pid : left)
        MLOG_WARN(kServicesLog, "[{}] 无法终止残留进程 PID: {}", tag, pid);
    // Also waited when a signal failed or a process survived; only an empty list skips it.
    co_await base::sleep(pause);
    co_return all_sent&& left.empty();
}

}  // namespace mirel_agent_core
