/*
 * Finds and kills agent processes left behind by earlier runs whose runner is gone. A text file
 * holds one line per run, and a run counts as dead once its recorded pid and start time no longer
 * match a living process. reap_leftover_agents reads the file, kills what carries a dead run's id,
 * then writes back the living runs plus its own. find_leftover_agents does only the search, and
 * its result can be passed to end_leftover_agents.
 */
#include "agent_abstraction/launcher/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "base/log/log.hpp"
#include "base/process/own_processes.hpp"
#include "base/process/proc.hpp"

namespace agent_abstraction::launcher {

namespace fs = std::filesystem;

namespace {

// Counts valid records, not lines; records beyond it are not read and so vanish at the next
// rewrite.
constexpr std::size_t kMaxRecordedRuns = 64;

struct RunRecord {
    std::string run_id;
    pid_t runner = 0;
    unsigned long long started = 0;

    // The pid alone is not enough, because the system may have given it to another process since;
    // the start time tells the two apart.
    bool runner_alive() const { return runner > 0 && base::same_process(runner, started); }
};

std::vector<RunRecord> read_records(const fs::path& file) {
    std::vector<RunRecord> out;
    std::ifstream in(file);
    for (std::string line; out.size() < kMaxRecordedRuns && std::getline(in, line);) {
        std::istringstream fields(line);
        RunRecord r;
        // A line must yield all three fields, as in `r1 4242 98765`; a shorter one is skipped.
        // Fields end at white space, so a run id must contain none.
        if (fields >> r.run_id >> r.runner >> r.started && !r.run_id.empty())
            out.push_back(std::move(r));
    }
    return out;
}

// The processes of our uid that carry one of the dead runs' ids, and what runs below them.
std::vector<base::HeldProcess> leftovers_of(std::vector<std::string> dead_ids) {
    if (dead_ids.empty())
        return {};
    base::OwnProcessQuery query;
    query.mark = {std::string(kRunIdVariable), std::move(dead_ids)};
    // A failed search is logged and treated as nothing found, so the callers carry on.
    auto found = base::find_own_processes(query);
    if (!found) {
        MLOG_WARN(kLifecycleLog, "[ProcessReaper] 无法查找遗留的 Agent 进程: {}",
                  found.error().display());
        return {};
    }
    return std::move(*found);
}

// The ids of the runs of `records` whose runner is gone, and the other runs.
std::pair<std::vector<std::string>, std::vector<RunRecord>> split_dead(std::vector<RunRecord> records) {
    std::vector<std::string> dead;
    std::vector<RunRecord> kept;
    for (auto& r : records) {
        if (r.runner_alive())
            kept.push_back(std::move(r));
        else
            dead.push_back(r.run_id);
    }
    return {std::move(dead), std::move(kept)};
}

void write_records(const fs::path& file, const std::vector<RunRecord>& records) {
    // Written beside the target and renamed over it, so a reader sees either the old list or the
    // complete new one.
    const fs::path tmp = file.string() + ".tmp";
    {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        std::string text;
        for (const auto& r : records)
            text += fmt::format("{} {} {}\n", r.run_id, r.runner, r.started);
        // A short write counts as a failure and leaves the old record file in place.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written)
            return;
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
}

}  // namespace

std::size_t reap_leftover_agents(const fs::path& record_file, std::string_view run_id) {
    auto [dead, kept] = split_dead(read_records(record_file));
    // Killing comes before the rewrite: if this process dies in between, the file still names the
    // dead runs and the next run can find them.
    const std::size_t killed = end_leftover_agents(leftovers_of(dead));
    const auto self = base::read_proc_stat(::getpid());
    RunRecord own{std::string(run_id), ::getpid(), self ? self->start_time : 0};
    kept.push_back(std::move(own));
    write_records(record_file, kept);
    return killed;
}

std::vector<base::HeldProcess> find_leftover_agents(const fs::path& record_file) {
    // Leaves the record file untouched, so a later reap still sees the same dead runs.
    return leftovers_of(split_dead(read_records(record_file)).first);
}

std::size_t end_leftover_agents(const std::vector<base::HeldProcess>& agents) {
    std::size_t killed = 0;
    for (const auto& agent : agents) {
        // Three outcomes: an error is logged, false means the process had already ended, and only
        // true is counted. One failure does not stop the loop.
        auto sent = agent.signal(SIGKILL);
        if (!sent)
            MLOG_WARN(kLifecycleLog, "[ProcessReaper] 无法终止遗留的 Agent 进程: pid={} {}",
                      agent.pid(), sent.error().display());
        // One that has ended since needs nothing more.
        if (!sent || !*sent)
            continue;
        ++killed;
        MLOG_WARN(kLifecycleLog, "[ProcessReaper] 清理上次运行遗留的 Agent 进程: pid={}", agent.pid());
    }
    return killed;
}

}  // namespace agent_abstraction::launcher
