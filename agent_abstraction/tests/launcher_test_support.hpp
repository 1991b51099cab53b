/*
 * Gives launcher tests a fixture that drives coroutines on its own runtime, records the log, and
 * fails a test that leaves zombie children behind. A test hands an awaitable to the run helper,
 * then checks the outcome through the captured messages or through the state of the pid found in
 * them. The free helpers look at processes and files directly and need no fixture.
 */
#pragma once
// Shared by the launcher tests: a runtime, log capture, and checks on real process groups.
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"

namespace launcher_test {

using namespace std::chrono_literals;
using proc_test::eventually;
using proc_test::group_gone;
using proc_test::proc_info;
using proc_test::TempDir;

// Alive and not a zombie.
inline bool running(pid_t pid) {
    auto info = proc_info(pid);
    return info && info->state != 'Z';
}

inline bool file_has(const std::filesystem::path& p, std::string_view text) {
    return proc_test::read_file(p).find(text) != std::string::npos;
}

class LauncherTest : public ::testing::Test {
  protected:
    // As a subreaper, the test process becomes the parent of descendants orphaned below it, so one
    // that exits unreaped shows up among the zombies TearDown looks for.
    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override {
        EXPECT_TRUE(proc_test::zombies_gone())
            << "zombie children left: " << proc_test::zombie_children().size();
    }

    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
        return base::test::run_on(rt, std::move(op), limit);
    }

    // Messages logged under `target`, in order.
    std::vector<std::string> messages(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) {
            if (r.target == target) {
                out.push_back(r.message);
            }
        }
        return out;
    }
    bool logged(std::string_view target, std::string_view message) const {
        for (const auto& m : messages(target)) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }
    bool logged_containing(std::string_view target, std::string_view part) const {
        for (const auto& m : messages(target)) {
            if (m.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The agent's pid as the launch logged it; 0 when none was logged.
    pid_t launched_pid() const {
        const std::string prefix = "[SACP] Claude Code ACP 子进程已启动，PID: ";
        for (const auto& m : messages("agent_abstraction::launcher::claude_code_sacp")) {
            if (m.starts_with(prefix)) {
                // stoi stops at the first non-digit, so text after the number is ignored; with no
                // digit there it throws.
                return std::stoi(m.substr(prefix.size()));
            }
        }
        return 0;
    }

    // Members are destroyed in reverse order: directory, runtime, then capture, which therefore
    // still exists while the runtime shuts down.
    base::log::ScopedCapture capture;
    base::Runtime rt{2};
    TempDir dir;
};

}  // namespace launcher_test
