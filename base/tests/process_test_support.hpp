#pragma once
// Shared by the process tests: running awaitables, looking at processes through /proc, and
// collecting orphaned grandchildren (the test binary is their subreaper, because the init of
// some machines never reaps, and a zombie still counts as a group member for kill(-pgid, 0)).
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "base/process/child.hpp"
#include "base/process/command.hpp"
#include "base/process/env.hpp"
#include "base/process/proc.hpp"
#include "base/tests/test_support.hpp"

namespace proc_test {

template <class T>
T run_io(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) {
            std::rethrow_exception(e);
        }
        result.emplace(std::move(v));
    });
    io.restart();
    io.run();
    return std::move(*result);
}

using ProcInfo = base::ProcStat;

// Fields of /proc/<pid>/stat; empty when the process is gone (reaped).
inline std::optional<ProcInfo> proc_info(pid_t pid) {
    return base::read_proc_stat(pid);
}

// Running (not reaped, not a zombie).
inline bool alive(pid_t pid) {
    return base::process_alive(pid);
}

inline std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    for (pid_t pid : base::list_processes()) {
        if (auto info = proc_info(pid)) {
            out.push_back(*info);
        }
    }
    return out;
}

using base::test::eventually;

// Reaps orphans of group `pgid` that were handed to this process. The leader is left alone: it
// is our own Child, and its owner must collect its exit status.
inline void reap_adopted(pid_t pgid) {
    for (const auto& p : all_processes()) {
        if (p.pgrp == pgid && p.pid != pgid && p.ppid == ::getpid() && p.state == 'Z') {
            ::waitpid(p.pid, nullptr, WNOHANG);
        }
    }
}

// True once no process of the group is left (zombies included).
inline bool group_gone(pid_t pgid) {
    return eventually([&] {
        reap_adopted(pgid);
        return ::kill(-pgid, 0) == -1 && errno == ESRCH;
    });
}

inline std::vector<ProcInfo> zombie_children() {
    std::vector<ProcInfo> out;
    for (const auto& p : all_processes()) {
        if (p.ppid == ::getpid() && p.state == 'Z') {
            out.push_back(p);
        }
    }
    return out;
}

// Reaps dead descendants of killed process groups that this (subreaper) process adopted: they
// never lead their group, unlike the children the code under test spawns and must reap itself.
inline void reap_adopted_zombies() {
    for (const auto& p : zombie_children()) {
        if (p.pid != p.pgrp)
            ::waitpid(p.pid, nullptr, WNOHANG);
    }
}

// True once no zombie child is left, adopted ones reaped on the way: agents run under a guard, and
// a killed group leaves the agent to this subreaper.
inline bool zombies_gone() {
    return eventually([] {
        reap_adopted_zombies();
        return zombie_children().empty();
    });
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mirel-proc-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An environment for a spawn (whose environment block holds the entries in name order) longer
// than the kMaxEnvironBytes that a reader of /proc/<pid>/environ takes, and cut by that limit
// right after `whole` ("NAME=value"): the process has the entry `whole` + `beyond`. Fillers
// ("A_00=…", each below the kernel's 128 KiB for one string) take the room before it; the names
// of `others` must sort after theirs.
inline base::EnvMap env_cut_after(std::string_view whole, std::string_view beyond,
                                  base::EnvMap others = {}) {
    const auto eq = whole.find('=');
    const std::string name(whole.substr(0, eq));
    base::EnvMap env = std::move(others);
    env[name] = std::string(whole.substr(eq + 1)) + std::string(beyond);
    std::size_t room = base::kMaxEnvironBytes - whole.size();
    for (const auto& [k, v] : env)
        if (k < name)
            room -= k.size() + v.size() + 2;
    constexpr std::size_t kPiece = 100 * 1024;
    constexpr std::size_t kLeast = 8;  // "A_nn=" and its NUL, and a byte or two
    for (int i = 0; room > 0; ++i) {
        std::size_t take = std::min(room, kPiece);
        if (room > take && room - take < kLeast)
            take -= kLeast;
        const std::string filler = (i < 10 ? "A_0" : "A_") + std::to_string(i);
        env[filler] = std::string(take - filler.size() - 2, 'f');
        room -= take;
    }
    return env;
}

// Runs the current test again, alone, in a PID namespace of its own (`unshare --pid --fork
// --mount-proc`, which needs root), where the id of a new process can be chosen
// (spawn_with_pid). True inside that run: the test goes on. False outside, where the test
// returns: the inner run's result is checked here, or the test is skipped where no such
// namespace can be made.
inline bool in_own_pid_namespace() {
    constexpr std::string_view kInside = "MIREL_TEST_IN_PID_NAMESPACE";
    if (::getpid() == 1 && base::process_env().get(kInside))
        return true;
    const auto skip = [] { GTEST_SKIP() << "no PID namespace of its own here (needs root)"; };
    const auto self = base::current_executable();
    if (::geteuid() != 0 || !self) {
        skip();
        return false;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    base::ProcessSpec process_spec;
    process_spec.program = "unshare";
    process_spec.args = {"--pid", "--fork", "--mount-proc", self->string(),
                         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    process_spec.env = base::process_env().snapshot();
    process_spec.env[std::string(kInside)] = "1";
    auto out = base::run_command_blocking(process_spec, std::chrono::seconds(300));
    if (!out) {
        ADD_FAILURE() << out.error().message;
        return false;
    }
    // unshare itself refused (no such privilege in this container): the test never ran.
    if (!out->status.success() && out->out.find("[ RUN      ]") == std::string::npos) {
        skip();
        return false;
    }
    EXPECT_TRUE(out->status.success() && out->out.find("[  PASSED  ] 1 test") != std::string::npos)
        << out->out << out->err;
    return false;
}

// Starts `process_spec` as the process `pid` (free by now) of the namespace the test runs in
// (in_own_pid_namespace): a new process gets the id after the namespace's ns_last_pid. The
// caller checks that it got it (a thread started meanwhile would have taken it).
inline base::Result<base::Child> spawn_with_pid(const boost::asio::any_io_executor& ex, pid_t pid,
                                                const base::ProcessSpec& process_spec) {
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << pid - 1;
    }
    return base::spawn(ex, process_spec);
}

// Fixture: subreaper on, and every test must leave no zombie child behind.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return zombie_children().empty(); }))
            << "zombie children left: " << zombie_children().size();
    }

    // The minimal environment the tests give their children.
    static base::EnvMap base_env() { return {{"PATH", "/usr/bin:/bin"}}; }

    // `sh -c script` with base_env().
    static base::ProcessSpec sh(std::string script) {
        base::ProcessSpec process_spec;
        process_spec.program = "sh";
        process_spec.args = {"-c", std::move(script)};
        process_spec.env = base_env();
        return process_spec;
    }

    boost::asio::io_context io;
};

}  // namespace proc_test
