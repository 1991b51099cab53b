#include "base/process/own_processes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/util/path_inside.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

// node's options whose value may follow as the next argument (V8's take theirs only after '=').
// clang-format off
constexpr std::string_view kNodeValueOptions[] = {
    "-r", "--require", "--import", "--loader", "--experimental-loader", "-C", "--conditions",
    "--input-type", "--env-file", "--env-file-if-exists", "--experimental-default-type",
    "--experimental-policy", "--policy-integrity", "--experimental-sea-config",
    "--build-snapshot-config", "--snapshot-blob", "--allow-fs-read", "--allow-fs-write",
    "--cpu-prof-dir", "--cpu-prof-interval", "--cpu-prof-name", "--heap-prof-dir",
    "--heap-prof-interval", "--heap-prof-name", "--diagnostic-dir", "--report-dir",
    "--report-directory", "--report-filename", "--report-signal", "--heapsnapshot-signal",
    "--heapsnapshot-near-heap-limit", "--disable-warning", "--disable-proto",
    "--dns-result-order", "--icu-data-dir", "--openssl-config", "--redirect-warnings",
    "--inspect-port", "--debug-port", "--title", "--tls-keylog", "--unhandled-rejections",
    "--watch-path", "--trace-event-categories"};
// clang-format on

// The script node runs: the first operand after its own options that names a file (resolved
// against the process's working directory `cwd`); none for code given with -e or -p, or read
// from standard input.
std::optional<fs::path> node_script(const std::vector<std::string>& args, const fs::path& cwd) {
    auto resolved = [&](const std::string& arg) {
        fs::path p = arg;
        return p.is_relative() ? cwd / p : p;
    };
    auto is_file = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty())
            continue;
        if (arg == "--") {
            if (i + 1 < args.size() && !args[i + 1].empty())
                return resolved(args[i + 1]);
            return std::nullopt;
        }
        if (arg == "-")
            return std::nullopt;
        if (arg.starts_with('-')) {
            const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
            if (name == "-e" || name == "--eval" || name == "-p" || name == "--print" ||
                name == "-pe")
                return std::nullopt;
            if (name.size() == arg.size() &&
                std::ranges::find(kNodeValueOptions, name) != std::end(kNodeValueOptions))
                ++i;
            continue;
        }
        // An operand that names no file is the value of an option not listed above (a newer
        // node's), not the script, which node would not run.
        if (auto p = resolved(arg); is_file(p))
            return p;
    }
    return std::nullopt;
}

// The files that say what the process runs: its executable and, for node, its script.
std::vector<fs::path> program_files(pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::vector<fs::path> files{proc / "exe"};
    auto exe = process_executable(pid);
    if (!exe || !exe->filename().string().starts_with("node"))
        return files;
    if (auto script = node_script(process_args(pid), proc / "cwd"))
        files.push_back(std::move(*script));
    return files;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The programs and trees of a query, looked up once for all the processes.
struct Programs {
    std::vector<struct stat> files;
    std::vector<fs::path> roots;

    Programs(const std::vector<fs::path>& programs, const std::vector<fs::path>& trees) {
        for (const auto& p : programs) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0)
                files.push_back(st);
        }
        for (const auto& t : trees) {
            std::error_code ec;
            if (auto real = fs::canonical(t, ec); !ec)
                roots.push_back(std::move(real));
        }
    }
    bool empty() const { return files.empty() && roots.empty(); }

    bool run_by(pid_t pid) const {
        if (empty())
            return false;
        for (const auto& file : program_files(pid)) {
            struct stat st {};
            if (!files.empty() && ::stat(file.c_str(), &st) == 0)
                for (const auto& w : files)
                    if (same_file(st, w))
                        return true;
            if (roots.empty())
                continue;
            // Links followed: a .bin entry leads into its package.
            std::error_code ec;
            const auto real = fs::canonical(file, ec);
            if (ec)
                continue;
            for (const auto& root : roots)
                if (path_inside(real, root))
                    return true;
        }
        return false;
    }
};

constexpr int kMaxGenerations = 32;

}  // namespace

MarkState process_mark_state(pid_t pid, const ProcessMark& mark) {
    const auto env = read_process_environ(pid);
    const std::string prefix = mark.name + "=";
    for (const auto& entry : env.entries) {
        if (!entry.starts_with(prefix))
            continue;
        // The first entry of a name is the one getenv gives.
        const std::string_view value = std::string_view(entry).substr(prefix.size());
        return std::ranges::find(mark.values, value) != mark.values.end() ? MarkState::Ours
                                                                          : MarkState::Another;
    }
    return env.whole ? MarkState::None : MarkState::Unknown;
}

bool process_runs_program(pid_t pid, const std::vector<fs::path>& programs) {
    return Programs(programs, {}).run_by(pid);
}

bool process_runs_from(pid_t pid, const std::vector<fs::path>& trees) {
    return Programs({}, trees).run_by(pid);
}

Result<std::vector<HeldProcess>> find_own_processes(const OwnProcessQuery& query) {
    const Programs programs(query.programs, query.trees);
    // Nothing can be ours.
    if (query.mark.values.empty() && programs.empty() && query.roots.empty())
        return std::vector<HeldProcess>{};
    auto listed = read_process_list();
    if (!listed)
        return std::unexpected(listed.error());
    const pid_t self = ::getpid();
    const uid_t uid = ::geteuid();

    // Who is whose parent, as one pass saw it; each child's parent is read again when it is held.
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (pid_t pid : *listed)
        if (auto stat = read_proc_stat(pid))
            children[stat->ppid].push_back(pid);

    auto candidate = [&](pid_t pid) {
        if (pid <= 1 || pid == self || process_euid(pid) != uid)
            return false;
        const auto stat = read_proc_stat(pid);
        return stat && stat->state != 'Z';
    };
    auto ours_by_itself = [&](pid_t pid) {
        if (!candidate(pid))
            return false;
        switch (process_mark_state(pid, query.mark)) {
            case MarkState::Ours:
                return true;
            case MarkState::None:
                return programs.run_by(pid);
            default:
                return false;
        }
    };

    std::map<pid_t, HeldProcess> found;
    for (pid_t pid : *listed) {
        // Held only once the cheap look says it may be ours; the checks then run again.
        if (!candidate(pid))
            continue;
        if (auto held = HeldProcess::hold_if(pid, ours_by_itself))
            found.emplace(pid, std::move(*held));
    }

    std::deque<std::pair<pid_t, int>> parents;
    for (pid_t root : query.roots)
        parents.emplace_back(root, 0);
    for (const auto& [pid, held] : found)
        parents.emplace_back(pid, 0);
    while (!parents.empty()) {
        const auto [parent, depth] = parents.front();
        parents.pop_front();
        auto it = children.find(parent);
        if (depth >= kMaxGenerations || it == children.end())
            continue;
        const auto parent_held = found.find(parent);
        auto below = [&](pid_t pid) {
            const auto stat = read_proc_stat(pid);
            // A process's children leave it when it ends: still its child, it still runs.
            return stat && stat->ppid == parent && candidate(pid) &&
                   (parent_held == found.end() || !parent_held->second.ended()) &&
                   process_mark_state(pid, query.mark) != MarkState::Another;
        };
        for (pid_t child : it->second) {
            if (found.contains(child))
                continue;
            if (auto held = HeldProcess::hold_if(child, below)) {
                found.emplace(child, std::move(*held));
                parents.emplace_back(child, depth + 1);
            }
        }
    }

    std::vector<HeldProcess> out;
    out.reserve(found.size());
    for (auto& [pid, held] : found)
        out.push_back(std::move(held));
    return out;
}

}  // namespace base
