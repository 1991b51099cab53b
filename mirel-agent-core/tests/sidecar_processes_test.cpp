#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/async/time.hpp"
#include "base/log/capture.hpp"
#include "base/process/own_processes.hpp"
#include "base/process/proc.hpp"
#include "base/process/which.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/console_capture.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/secret_cuts.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/leftover_processes.hpp"
#include "mirel-agent-core/src/service/node_executable.hpp"
#include "mirel-agent-core/src/service/output_forwarding.hpp"
#include "mirel-agent-core/src/service/sidecar_child.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "mirel-agent-core/tests/standin/standin_support.hpp"

namespace mirel_agent_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using proc_test::alive;

class SidecarProcesses : public proc_test::ProcessTest {
  protected:
    void TearDown() override {
        set_file_server_pid_file_path({});
        proc_test::ProcessTest::TearDown();
    }

    base::ProcessSpec spec_of(const standin::Sidecar& s, std::vector<std::string> args = {}) {
        base::ProcessSpec process_spec;
        process_spec.program = s.exe.string();
        process_spec.args = std::move(args);
        process_spec.env = base_env();
        return process_spec;
    }


    proc_test::TempDir dir_;
    base::Runtime rt_{2};
};

TEST_F(SidecarProcesses, FormatArgsForLog) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "<none>"},
        {{"-9", "123"}, "-9 123"},
        {{"a b"}, "\"a b\""},
        {{"a\tb", "x"}, "a\tb x"},
        {{"--dir=/p q", "\"already\""}, "\"--dir=/p q\" \"already\""},
    };
    for (auto& [args, text] : cases)
        EXPECT_EQ(format_args_for_log(args), text);
}

TEST_F(SidecarProcesses, CommandsGetOnlyThePassthroughEnvironmentAndTheChildPath) {
    auto cmd = standin::install(dir_.path() / "bin", "short-command");
    cmd.control({{"exit_code", 0}});
    ASSERT_TRUE(base::process_env().set("MIREL_TEST_SECRET_VAR", "x"));
    ASSERT_TRUE(base::process_env().set("LANG", "C.UTF-8"));
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServiceLog));
    EXPECT_TRUE(base::test::run_on(rt_, run_command_with_timeout(cmd.exe.string(), {"a b", "-9"}, 30)));
    auto rec = cmd.wait_record();
    ASSERT_TRUE(rec);
    std::set<std::string> allowed{"PATH"};
    for (auto name : passthrough_env_names())
        allowed.insert(std::string(name));
    for (auto& [name, value] : (*rec)["env"].items())
        EXPECT_TRUE(allowed.count(name)) << name;
    EXPECT_EQ((*rec)["env"]["PATH"], build_child_path());
    EXPECT_EQ((*rec)["env"]["LANG"], "C.UTF-8");
    EXPECT_EQ((*rec)["argv"], json::array({cmd.exe.string(), "a b", "-9"}));
    EXPECT_EQ(standin::messages(capture),
              std::vector<std::string>{fmt::format("[Service] 运行命令(超时=30s): program={} args=\"a b\" -9",
                                                   cmd.exe.string())});
    (void)base::process_env().unset("MIREL_TEST_SECRET_VAR");

    // A failing exit is false without a record of its own.
    cmd.control({{"exit_code", 1}});
    capture.clear();
    EXPECT_FALSE(base::test::run_on(rt_, run_command_with_timeout(cmd.exe.string(), {}, 30)));
    EXPECT_EQ(standin::messages(capture).size(), 1u);
    // A program that does not exist.
    capture.clear();
    EXPECT_FALSE(base::test::run_on(rt_, run_command_with_timeout("/nonexistent/prog", {}, 30)));
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_TRUE(capture.records()[1].message.starts_with("Failed to spawn command: "));
}

TEST_F(SidecarProcesses, TimedOutCommandLosesItsWholeGroupAndLeavesNoZombie) {
    auto cmd = standin::install(dir_.path() / "bin", "slow-command");
    cmd.control({{"grandchild", true}, {"ignore_sigterm", true}});
    base::log::ScopedCapture capture(base::log::LevelFilter::Warn, std::string(kServiceLog));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(base::test::run_on(rt_, run_command_with_timeout(cmd.exe.string(), {}, 1)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(standin::messages(capture), std::vector<std::string>{"Command timed out, killing process"});
    auto rec = cmd.wait_record();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(proc_test::group_gone((*rec)["pgid"].get<pid_t>()));
    EXPECT_FALSE(alive((*rec)["grandchild_pid"].get<pid_t>()));
}

TEST_F(SidecarProcesses, DroppingAHandleKillsTheWholeGroup) {
    auto side = standin::install(dir_.path() / "bin", "dropped");
    side.control({{"grandchild", true}, {"ignore_sigterm", true}});
    pid_t pgid = 0;
    pid_t grandchild = 0;
    {
        auto child = SidecarChild::spawn(rt_.executor(), spec_of(side));
        ASSERT_TRUE(child);
        auto rec = side.wait_record();
        ASSERT_TRUE(rec);
        pgid = (*rec)["pgid"].get<pid_t>();
        grandchild = (*rec)["grandchild_pid"].get<pid_t>();
        EXPECT_EQ(pgid, static_cast<pid_t>(*child->pid()));
    }
    EXPECT_TRUE(proc_test::group_gone(pgid));
    EXPECT_FALSE(alive(grandchild));
}

TEST_F(SidecarProcesses, OutputIsForwardedLineByLine) {
    auto side = standin::install(dir_.path() / "bin", "talker");
    side.control({{"stdout", {"abc\r\n", "\n", "two\n", "no newline at end"}},
                  {"stderr", {"warned\n", "registry https://bob:q(1)x;y@r.test/ failed\n"}},
                  {"stderr_hex", "ff0a"},
                  {"exit_code", 0}});
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kServiceLog));
    auto process_spec = spec_of(side);
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Pipe;
    auto child = SidecarChild::spawn(rt_.executor(), process_spec);
    ASSERT_TRUE(child);
    spawn_output_forwarders(rt_.executor(), "Talker", child->take_stdout(), child->take_stderr());
    auto status = base::test::run_on(rt_, child->wait());
    ASSERT_TRUE(status);
    ASSERT_TRUE(proc_test::eventually([&] { return capture.records().size() >= 6; }, 20s));
    std::multiset<std::string> got;
    for (auto& r : capture.records())
        got.insert(std::string(r.level == base::log::Level::Info ? "I " : r.level == base::log::Level::Warn ? "W " : "D ") + r.message);
    std::multiset<std::string> expected{
        "I [Talker stdout] abc", "I [Talker stdout] two", "I [Talker stdout] no newline at end",
        "W [Talker stderr] warned", "W [Talker stderr] registry https://****@r.test/ failed",
        "D [Talker stderr] read error: stream did not contain valid UTF-8"};
    EXPECT_EQ(got, expected);
}

// A line over 64 KiB is one record, masked before it is cut: cut (or split into records) first,
// a password across the cut would lose its '@' or its name.
TEST_F(SidecarProcesses, LongLinesAreMaskedThenCutIntoOneRecord) {
    const auto cases = base::test::credentials_across(64 * 1024);
    json lines = json::array();
    for (const auto& c : cases)
        lines.push_back(c.text + "\n");
    lines.push_back("end\n");
    auto side = standin::install(dir_.path() / "bin", "talker");
    side.control({{"stdout", lines}, {"exit_code", 0}});
    base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServiceLog));
    auto process_spec = spec_of(side);
    process_spec.stdout_mode = base::Stdio::Pipe;
    auto child = SidecarChild::spawn(rt_.executor(), process_spec);
    ASSERT_TRUE(child);
    spawn_output_forwarders(rt_.executor(), "Talker", child->take_stdout(), std::nullopt);
    ASSERT_TRUE(base::test::run_on(rt_, child->wait()));
    ASSERT_TRUE(proc_test::eventually(
        [&] { return capture.contains("INFO mirel_agent_core::service: [Talker stdout] end"); },
        60s));
    const auto got = standin::messages(capture);
    ASSERT_EQ(got.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(base::test::shows_part_of(got[i], base::test::kCutPassword)) << cases[i].label;
        // Cut to 64 KiB and marked (the mark may go to the door's mask when the cut ends inside a
        // value).
        EXPECT_LE(got[i].size(), 64 * 1024 + 64) << cases[i].label;
    }
}

// A short command's output (the file server's "stop" among them) goes to the log under the
// program's name, where the door masks it, never straight onto the application's console.
TEST_F(SidecarProcesses, ShortCommandsPrintIntoTheLogNotOntoTheConsole) {
    const std::string pw(base::test::kCutPassword);
    auto cmd = standin::install(dir_.path() / "bin", "mirel-file-server");
    cmd.control({{"stdout", {"stopping https://bob:" + pw + "@files.test/\n"}},
                 {"stderr", {"token=" + pw + "\n"}},
                 {"exit_code", 0}});
    base::log::ScopedCapture capture(base::log::LevelFilter::Info, std::string(kServiceLog));
    const std::vector<std::string> expected{
        "[mirel-file-server stdout] stopping https://****@files.test/",
        "[mirel-file-server stderr] token=***"};
    bool ran = false;
    bool logged = false;
    std::string console_text;
    {
        base::test::ConsoleCapture console(dir_.path() / "console.txt");
        ran = base::test::run_on(rt_, run_command_with_timeout(cmd.exe.string(), {"stop"}, 30));
        logged =
            proc_test::eventually([&] { return capture.records().size() >= expected.size(); }, 30s);
        console_text = console.text();
    }
    EXPECT_TRUE(ran);
    ASSERT_TRUE(logged);
    const auto got = standin::messages(capture);
    EXPECT_EQ(std::multiset<std::string>(expected.begin(), expected.end()),
              std::multiset<std::string>(got.begin(), got.end()));
    EXPECT_FALSE(base::test::shows_part_of(console_text, pw)) << console_text;
}

TEST_F(SidecarProcesses, LeftoverLookupsMatchOnlyOurOwnSidecar) {
    auto lanproxy = standin::install(dir_.path() / "binaries", "mirel-lanproxy");
    // Another copy under the same name elsewhere is a different program.
    auto other = standin::install(dir_.path() / "elsewhere", "mirel-lanproxy");
    auto ours = SidecarChild::spawn(rt_.executor(), spec_of(lanproxy, {"--server", "x"}));
    auto not_ours = SidecarChild::spawn(rt_.executor(), spec_of(other));
    // An unrelated program whose command line mentions the name.
    auto mention = SidecarChild::spawn(rt_.executor(), sh("sleep 600; : mirel-lanproxy"));
    ASSERT_TRUE(ours && not_ours && mention);
    ASSERT_TRUE(lanproxy.wait_record());
    ASSERT_TRUE(other.wait_record());

    // The same file run by another user, where this machine lets us start one.
    std::optional<SidecarChild> foreign;
    if (::geteuid() == 0) {
        // Only inside our own temporary directory.
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(lanproxy.exe.parent_path().c_str(), 0755);
        base::ProcessSpec process_spec;
        process_spec.program = "setpriv";
        process_spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", lanproxy.exe.string()};
        process_spec.env = base_env();
        if (auto c = SidecarChild::spawn(rt_.executor(), process_spec)) {
            foreign.emplace(std::move(*c));
            const auto exe = fs::path("/proc") / std::to_string(*foreign->pid()) / "exe";
            ASSERT_TRUE(proc_test::eventually([&] {
                std::error_code ec;
                return fs::read_symlink(exe, ec) == lanproxy.exe;
            }, 20s));
        }
    }

    auto query = sidecar_query({}, lanproxy.exe.string());
    const auto ours_pid = static_cast<pid_t>(*ours->pid());
    auto found = base::test::run_on(rt_, find_leftovers(rt_, "Lanproxy", query));
    EXPECT_EQ(base::pids_of(found), std::vector<pid_t>{ours_pid});

    // A bare name is looked up on the child PATH the way a start does.
    ASSERT_TRUE(base::process_env().set("MIREL_APP_RUNTIME_PATH", lanproxy.exe.parent_path().string()));
    auto by_name = base::test::run_on(
        rt_, find_leftovers(rt_, "Lanproxy", sidecar_query({}, "mirel-lanproxy")));
    base::process_env().unset("MIREL_APP_RUNTIME_PATH");
    EXPECT_EQ(base::pids_of(by_name), std::vector<pid_t>{ours_pid});

    // Nothing of ours: none.
    (void)ours->kill();
    (void)base::test::run_on(rt_, ours->wait());
    EXPECT_TRUE(base::test::run_on(rt_, find_leftovers(rt_, "Lanproxy", query)).empty());
    EXPECT_TRUE(alive(static_cast<pid_t>(*not_ours->pid())));
    EXPECT_TRUE(alive(static_cast<pid_t>(*mention->pid())));
    if (foreign) {
        EXPECT_TRUE(alive(static_cast<pid_t>(*foreign->pid())));
    }
    const auto mention_group = static_cast<pid_t>(*mention->pid());
    for (auto* c : {&*not_ours, &*mention}) {
        (void)c->kill();
        (void)base::test::run_on(rt_, c->wait());
    }
    EXPECT_TRUE(proc_test::group_gone(mention_group));  // its sleep came to us
    if (foreign) {
        (void)foreign->kill();
        (void)base::test::run_on(rt_, foreign->wait());
    }
}

// What node runs is its script, found behind node's own options (their values given in the same
// argument or the next) and resolved against the process's working directory; code given with
// -e runs no file of ours, and a file of ours that is only preloaded is not what it runs.
TEST_F(SidecarProcesses, NodeProgramsAreKnownByTheScriptBehindNodesOptions) {
    const auto node = base::which("node");
    ASSERT_TRUE(node);
    const fs::path tree = dir_.path() / "install";
    const fs::path script = tree / "server.js";
    const fs::path preload = tree / "preload.js";
    const fs::path hook = dir_.path() / "elsewhere" / "hook.js";
    const fs::path other = dir_.path() / "elsewhere" / "other.js";
    fs::create_directories(tree);
    fs::create_directories(hook.parent_path());
    for (const auto& file : {script, other})
        std::ofstream(file) << "setInterval(() => {}, 1 << 30);\n";
    for (const auto& file : {preload, hook})
        std::ofstream(file) << "\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool ours;
    };
    const std::vector<Case> cases{
        {"the script alone", {script.string()}, true},
        {"relative to its working directory", {"install/server.js"}, true},
        {"after a flag", {"--enable-source-maps", script.string()}, true},
        {"after an option whose value is the next argument", {"-r", hook.string(), script.string()}, true},
        {"after an option with its value joined", {"--require=" + hook.string(), "-C", "dev", script.string()}, true},
        {"after --", {"--", script.string()}, true},
        {"code given with -e", {"-e", "setInterval(() => {}, 1 << 30)", script.string()}, false},
        {"a preloaded file of ours", {"-r", preload.string(), other.string()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::ProcessSpec process_spec;
        process_spec.program = node->string();
        process_spec.args = c.args;
        process_spec.cwd = dir_.path();
        process_spec.env = base_env();
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        ASSERT_TRUE(child);
        const auto pid = static_cast<pid_t>(*child->pid());
        // Running node with its arguments in place (an exec shows the new executable a moment
        // before its arguments).
        ASSERT_TRUE(proc_test::eventually([&] {
            return base::process_executable(pid) == fs::canonical(*node) &&
                   base::process_args(pid).size() == c.args.size() + 1;
        }, 30s));
        EXPECT_EQ(base::process_runs_from(pid, {tree}), c.ours);
        EXPECT_EQ(base::process_runs_program(pid, {script}), c.ours);
        EXPECT_FALSE(child->has_exited());
        (void)child->kill();
        (void)base::test::run_on(rt_, child->wait());
    }
}

TEST_F(SidecarProcesses, NodeDirectoryFromRuntimePathThenPath) {
    auto a = dir_.path() / "a";
    auto b = dir_.path() / "b";
    auto c = dir_.path() / "c";
    fs::create_directories(a);
    fs::create_directories(b / "node");  // a directory named node counts
    fs::create_directories(c);
    std::ofstream(c / "node") << "";
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> path;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"  " + a.string() + " : " + b.string() + " ", c.string(), b.string()},
        {"   ", a.string() + ":" + c.string(), c.string()},
        {std::nullopt, a.string(), std::nullopt},
        {a.string(), std::nullopt, std::nullopt},
        // Empty PATH entries are passed over, though the working directory holds a node.
        {std::nullopt, ":" + c.string(), c.string()},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, a.string() + "::", std::nullopt},
    };
    const fs::path cwd = dir_.path() / "cwd";
    fs::create_directories(cwd);
    std::ofstream(cwd / "node") << "";
    const fs::path was = fs::current_path();
    fs::current_path(cwd);
    for (auto& k : cases) {
        base::EnvTable env;
        if (k.runtime) {
            ASSERT_TRUE(env.set("MIREL_APP_RUNTIME_PATH", *k.runtime));
        }
        if (k.path) {
            ASSERT_TRUE(env.set("PATH", *k.path));
        }
        EXPECT_EQ(resolve_node_executable(env), k.expected);
    }
    fs::current_path(was);
}

TEST_F(SidecarProcesses, PidFileActsOnlyOnOurOwnFileServer) {
    const auto pid_file = dir_.path() / "run" / "server.pid";
    fs::create_directories(pid_file.parent_path());
    set_file_server_pid_file_path(pid_file);
    auto server = standin::install(dir_.path() / "binaries", "mirel-file-server");
    server.control({{"daemonize", true}, {"pid_file", pid_file.string()}});
    auto start = SidecarChild::spawn(rt_.executor(), spec_of(server, {"start"}));
    ASSERT_TRUE(start);
    auto rec = server.wait_record();
    ASSERT_TRUE(rec);
    const auto daemon = (*rec)["daemon_pid"].get<pid_t>();
    // Unrelated processes of ours: one mentions the name in its arguments only.
    auto bystander = SidecarChild::spawn(rt_.executor(), sh("exec sleep 600"));
    ASSERT_TRUE(bystander);
    const auto bystander_pid = static_cast<pid_t>(*bystander->pid());
    // The file server of another installation (the PID file's path is the same for all).
    auto others_server = standin::install(dir_.path() / "elsewhere", "mirel-file-server");
    others_server.control({{"daemonize", true}, {"pid_file", (pid_file.parent_path() / "other.pid").string()}});
    auto others_spec = spec_of(others_server, {"start"});
    others_spec.env["MIREL_SIDECAR_OF"] = "mirel-file-server:/elsewhere";
    auto others_start = SidecarChild::spawn(rt_.executor(), others_spec);
    ASSERT_TRUE(others_start);
    auto others_rec = others_server.wait_record();
    ASSERT_TRUE(others_rec);
    const auto others_daemon = (*others_rec)["daemon_pid"].get<pid_t>();
    const std::vector<std::string> ours{"mirel-file-server:/here"};

    struct Case {
        const char* name;
        std::string content;
        bool foreign_owner;
        bool alive_before;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"pid as a string", R"({"pid": ")" + std::to_string(daemon) + R"("})", false, false, true},
        {"negative pid", R"({"pid": -5})", false, false, true},
        {"not json", "garbage", false, false, true},
        {"pid 1", R"({"pid": 1})", false, false, true},
        {"our own pid", R"({"pid": )" + std::to_string(::getpid()) + "}", false, false, true},
        {"not the file server", R"({"pid": )" + std::to_string(bystander_pid) + "}", false, false, true},
        {"file of another user", R"({"pid": )" + std::to_string(daemon) + "}", true, false, false},
        {"another installation's file server", R"({"pid": )" + std::to_string(others_daemon) + "}",
         false, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid_file);
        std::ofstream(pid_file) << c.content;
        if (c.foreign_owner && ::geteuid() == 0)
            ASSERT_EQ(::chown(pid_file.c_str(), 65534, 65534), 0);
        else if (c.foreign_owner)
            continue;
        EXPECT_EQ(base::test::run_on(rt_, is_file_server_pid_alive(rt_, ours)), c.alive_before);
        base::test::run_on(rt_, kill_file_server_by_pid_file(rt_, ours));
        EXPECT_EQ(!fs::exists(pid_file), c.removed);
        EXPECT_TRUE(alive(daemon));
        EXPECT_TRUE(alive(bystander_pid));
        EXPECT_TRUE(alive(others_daemon));
    }

    // Missing file: nothing happens.
    fs::remove(pid_file);
    EXPECT_FALSE(base::test::run_on(rt_, is_file_server_pid_alive(rt_)));
    base::test::run_on(rt_, kill_file_server_by_pid_file(rt_));
    EXPECT_TRUE(alive(daemon));

    // The daemon's own file (an earlier version's daemon, without a mark): killed and the file
    // removed; the check never deletes.
    std::ofstream(pid_file) << json{{"pid", daemon}, {"port", 1}}.dump();
    EXPECT_TRUE(base::test::run_on(rt_, is_file_server_pid_alive(rt_, ours)));
    EXPECT_TRUE(fs::exists(pid_file));
    base::test::run_on(rt_, kill_file_server_by_pid_file(rt_, ours));
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_TRUE(proc_test::eventually([&] {
        ::waitpid(daemon, nullptr, WNOHANG);  // adopted by this test (subreaper)
        return !proc_test::proc_info(daemon);
    }, 20s));

    for (auto* c : {&*start, &*bystander, &*others_start}) {
        (void)c->kill();
        (void)base::test::run_on(rt_, c->wait());
    }
    ::kill(others_daemon, SIGKILL);
    EXPECT_TRUE(proc_test::eventually([&] {
        ::waitpid(others_daemon, nullptr, WNOHANG);
        return !proc_test::proc_info(others_daemon);
    }, 20s));
}

}  // namespace
}  // namespace mirel_agent_core
