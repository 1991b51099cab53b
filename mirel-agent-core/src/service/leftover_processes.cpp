#include "mirel-agent-core/src/service/leftover_processes.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "base/util/path_inside.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/service/sidecar_child.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// node's options whose value may follow as the next argument (V8's take theirs only after '=').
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
            if (name.size() == arg.size() && std::ranges::find(kNodeValueOptions, name) !=
                                                  std::end(kNodeValueOptions))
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
    auto exe = base::process_executable(pid);
    if (!exe || !exe->filename().string().starts_with("node"))
        return files;
    if (auto script = node_script(base::process_args(pid), proc / "cwd"))
        files.push_back(std::move(*script));
    return files;
}

}  // namespace

bool process_is_ours(pid_t pid) {
    return pid > 1 && pid != ::getpid() && base::process_euid(pid) == ::geteuid();
}

bool process_runs_program(pid_t pid, const std::vector<fs::path>& programs) {
    std::vector<struct stat> wanted;
    for (auto& p : programs) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0)
            wanted.push_back(st);
    }
    if (wanted.empty())
        return false;
    for (const auto& file : program_files(pid)) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            continue;
        for (auto& w : wanted)
            if (same_file(st, w))
                return true;
    }
    return false;
}

bool process_runs_from(pid_t pid, const std::vector<fs::path>& trees) {
    std::vector<fs::path> roots;
    for (const auto& t : trees) {
        std::error_code ec;
        if (auto real = fs::canonical(t, ec); !ec)
            roots.push_back(std::move(real));
    }
    if (roots.empty())
        return false;
    for (const auto& file : program_files(pid)) {
        // Links followed: a .bin entry leads into its package.
        std::error_code ec;
        const auto real = fs::canonical(file, ec);
        if (ec)
            continue;
        for (const auto& root : roots)
            if (base::path_inside(real, root))
                return true;
    }
    return false;
}

ProcessFamily ProcessFamily::below(const std::vector<pid_t>& roots) {
    ProcessFamily family;
    if (roots.empty())
        return family;
    for (const auto& stat : base::process_descendants(roots))
        family.members_.emplace_back(stat.pid, stat.start_time);
    return family;
}

void ProcessFamily::add(const ProcessFamily& other) {
    members_.insert(members_.end(), other.members_.begin(), other.members_.end());
}

bool ProcessFamily::contains(pid_t pid) const {
    for (const auto& [member, started] : members_) {
        if (member != pid)
            continue;
        auto stat = base::read_proc_stat(pid);
        return stat && stat->start_time == started;
    }
    return false;
}

ProcessMatcher ProcessMatcher::sidecar(std::string pattern, const std::string& program,
                                       const base::EnvTable& env) {
    ProcessMatcher m;
    m.pattern = std::move(pattern);
    if (program.find('/') != std::string::npos) {
        m.programs.emplace_back(program);
    } else if (auto found = base::which(program, build_child_path(env))) {
        m.programs.push_back(*found);
    }
    return m;
}

awaitable<std::optional<std::vector<pid_t>>> pgrep_pids(const std::string& pattern,
                                                         bool need_success) {
    base::ProcessSpec process_spec;
    process_spec.program = "pgrep";
    process_spec.args = {"-f", pattern};
    process_spec.env = base::process_env().snapshot();
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await base::run_command(ex, std::move(process_spec),
                                          std::chrono::milliseconds(kHelperCommandLimit));
    if (!out || (need_success && !out->status.success()))
        co_return std::nullopt;
    std::vector<pid_t> pids;
    std::istringstream in(base::to_valid_utf8(out->out));
    std::string line;
    while (std::getline(in, line)) {
        auto t = base::trim_ascii(line);
        if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        auto value = std::stoul(std::string(t));
        if (value <= 0xffffffffUL && value > 0)
            pids.push_back(static_cast<pid_t>(value));
    }
    co_return pids;
}

awaitable<std::vector<base::HeldProcess>> find_processes_matching(base::Runtime& rt,
                                                                  ProcessMatcher matcher) {
    // None of ours can be among them (a stop of an installation without a mark).
    if (matcher.programs.empty() && matcher.trees.empty() && matcher.family.empty() &&
        matcher.marks.empty())
        co_return std::vector<base::HeldProcess>{};
    auto found = co_await pgrep_pids(matcher.pattern, true);
    if (!found)
        co_return std::vector<base::HeldProcess>{};
    // /proc reads, one per candidate: kept off the event loop.
    co_return co_await rt.spawn_blocking([&found, &matcher] {
        return base::hold_all_if(*found, [&matcher](pid_t pid) {
            return process_is_ours(pid) &&
                   (matcher.family.contains(pid) || process_runs_program(pid, matcher.programs) ||
                    process_runs_from(pid, matcher.trees) ||
                    base::process_environ_holds(pid, matcher.marks));
        });
    });
}

awaitable<bool> has_process_matching(base::Runtime& rt, ProcessMatcher matcher) {
    co_return !(co_await find_processes_matching(rt, std::move(matcher))).empty();
}

awaitable<void> end_leftovers(std::string_view tag, const std::vector<base::HeldProcess>& found,
                              std::string_view announce, std::string_view each,
                              std::chrono::milliseconds pause) {
    if (found.empty())
        co_return;
    MLOG_WARN(kServicesLog, "{}", announce);
    for (const auto& process : found) {
        MLOG_INFO(kServicesLog, fmt::runtime(each), process.pid());
        // A process that has ended since needs nothing more.
        if (auto killed = process.signal(SIGKILL); !killed)
            MLOG_WARN(kServicesLog, "[{}] 终止进程 {} 失败: {}", tag, process.pid(),
                      killed.error().display());
    }
    co_await base::sleep(pause);
}

void drop_inherited_sidecar_mark() {
    base::unset_process_variable(kSidecarMarkVariable);
}

std::optional<std::string> sidecar_mark(const std::optional<std::string>& packages_dir,
                                        const base::EnvTable& env) {
    if (!packages_dir || !fs::path(*packages_dir).is_absolute())
        return std::nullopt;
    std::error_code ec;
    const auto dir = fs::weakly_canonical(fs::path(*packages_dir), ec);
    if (ec || !base::is_valid_utf8(dir.string()))
        return std::nullopt;
    if (auto sandbox = test_sandbox_dir(env);
        sandbox && !base::path_inside(dir, fs::weakly_canonical(*sandbox, ec)))
        return std::nullopt;
    return std::string(kSidecarMarkVariable) + "=" + dir.string();
}

std::optional<fs::path> test_sandbox_dir(const base::EnvTable& env) {
    auto dir = env_text(env, "MIREL_TEST_SANDBOX");
    if (!dir || dir->empty() || (*dir)[0] != '/')
        return std::nullopt;
    return fs::path(*dir).lexically_normal();
}

}  // namespace mirel_agent_core
