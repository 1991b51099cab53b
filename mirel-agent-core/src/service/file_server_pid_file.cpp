/*
 * Turns the daemon's PID file into a process handle that may be signalled, and deletes the file
 * once that process is gone. The kill and the liveness query both go through
 * read_file_server_pid_file, so they agree on which process counts. The path is worked out anew at
 * each use, with an override kept behind a mutex because pool threads read it. The coroutines move
 * the blocking file and process work to the runtime's pool.
 */
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/own_processes.hpp"
#include "base/process/proc.hpp"
#include "base/util/read_file.hpp"
#include "mirel-agent-core/src/service/leftover_processes.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::size_t kMaxPidFileBytes = 64 * 1024;

std::mutex& pid_file_mu() {
    static std::mutex mu;
    return mu;
}
fs::path& pid_file_override() {
    static fs::path path;
    return path;
}

// Each path component is tried, so /opt/mirel-file-server-2/bin/node matches through its
// directory, while /opt/my-mirel-file-server has no component that begins with the name and fails.
bool names_file_server(std::string_view path_text) {
    for (auto& part : fs::path(path_text))
        if (part.string().starts_with("mirel-file-server"))
            return true;
    return false;
}

bool runs_file_server(pid_t pid) {
    auto exe = base::process_executable(pid);
    if (exe && names_file_server(exe->string()))
        return true;
    // Run as a script, the server shows the interpreter as its executable, so the script path in
    // the second argument identifies it. Later arguments are ignored: another program may just
    // have been given such a path.
    auto args = base::process_args(pid);
    for (std::size_t i = 0; i < args.size() && i < 2; ++i)
        if (names_file_server(args[i]))
            return true;
    return false;
}

}  // namespace

fs::path file_server_pid_file_path() {
    {
        std::lock_guard lock(pid_file_mu());
        if (!pid_file_override().empty())
            return pid_file_override();
    }
    if (auto sandbox = test_sandbox_dir())
        return *sandbox / "server.pid";
    return "/tmp/mirel-file-server/server.pid";
}

void set_file_server_pid_file_path(fs::path path) {
    std::lock_guard lock(pid_file_mu());
    pid_file_override() = std::move(path);
}

PidFileTarget read_file_server_pid_file(const std::vector<std::string>& marks) {
    PidFileTarget target;
    const auto path = file_server_pid_file_path();
    // No symbolic links and only our own file: anyone can write below /tmp.
    base::ReadFileOptions options;
    options.max_bytes = kMaxPidFileBytes;
    options.truncate = true;
    options.no_follow = true;
    options.owned_by_us = true;
    auto text = base::read_file_bounded(path, options);
    if (!text)
        return target;
    target.readable = true;
    // Exceptions are off: broken JSON comes back as a discarded value. The target is then readable
    // but names no process, which makes end_file_server delete the file.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return target;
    auto it = doc.find("pid");
    if (it == doc.end() || !it->is_number_integer())
        return target;
    // Clamped before the cast, as 18446744073709551615 would otherwise become -1; it becomes
    // 2147483647 instead.
    std::int64_t pid = it->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                 it->get<std::uint64_t>(), 0x7fffffffULL))
                           : it->get<std::int64_t>();
    if (pid <= 1 || pid > 0x7fffffff || pid == ::getpid())
        return target;
    const base::ProcessMark mark{std::string(kSidecarMarkVariable), marks};
    target.process = base::HeldProcess::hold_if(static_cast<pid_t>(pid), [&](pid_t p) {
        if (base::process_euid(p) != ::geteuid() || !base::process_alive(p) || !runs_file_server(p))
            return false;
        // Judged last, so a foreign mark protects the file only when its process is live, ours by
        // uid and a file server; a reused pid does not.
        target.another_owners = base::process_mark_state(p, mark) == base::MarkState::Another;
        return !target.another_owners;
    });
    if (target.process)
        target.another_owners = false;
    return target;
}

awaitable<void> kill_file_server_by_pid_file(base::Runtime& rt, const std::vector<std::string>& marks) {
    co_await end_file_server(
        rt, co_await rt.spawn_blocking([&marks] { return read_file_server_pid_file(marks); }));
}

awaitable<void> end_file_server(base::Runtime& rt, PidFileTarget target) {
    if (!target.readable || target.another_owners)
        co_return;
    co_await rt.spawn_blocking([&target] {
        if (target.process) {
            (void)target.process->signal(SIGKILL);
            // The file is how the next look finds it.
            if (!target.process->wait_ended(kLeftoverEndWait))
                return;
        }
        std::error_code ec;
        fs::remove(file_server_pid_file_path(), ec);
    });
}

// Also false when the file cannot be read or names another installation's server.
awaitable<bool> is_file_server_pid_alive(base::Runtime& rt, const std::vector<std::string>& marks) {
    co_return co_await rt.spawn_blocking(
        [&marks] { return read_file_server_pid_file(marks).process.has_value(); });
}

}  // namespace mirel_agent_core
