// Probes of the catalogue's checkers against scripted stand-in tools.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/process/which.hpp"
#include "mirel-agent-core/src/dependency/cli_tool.hpp"
#include "mirel-agent-core/src/dependency/node.hpp"
#include "mirel-agent-core/src/dependency/python.hpp"
#include "mirel-agent-core/src/dependency/tool_text.hpp"
#include "mirel-agent-core/tests/dependency_test_support.hpp"

namespace mirel_agent_core {
namespace {

using dep_test::prints;
using dep_test::StubMachine;
using ::testing::HasSubstr;

// Short forms for the two sides of an expected result, so that the tables below can be compared
// with == against what a parser returns.
std::expected<std::string, std::string> ok(std::string v) { return v; }
std::expected<std::string, std::string> err(std::string v) { return std::unexpected(std::move(v)); }

// Each tool has its own rule for cutting the version out of its output, and the odd rows fix how
// far a rule goes. For jq, a text without the "jq-" prefix comes back unchanged, newline included.
// For ffmpeg, "ffmpeg version " followed by a newline yields that newline as the version, whereas
// a line without the word "version" is an error.
TEST(VersionRules, ReadEachToolsVersionLine) {
    struct Case {
        const char* rule;
        std::string output;
        std::expected<std::string, std::string> want;
    };
    const std::vector<Case> cases = {
        {"curl", "curl 8.4.0 (x86_64-pc-linux-gnu) libcurl/8.4.0\n", ok("8.4.0")},
        {"curl", "curl\n", err("无法解析 cURL 版本")},
        {"cargo", "cargo 1.75.0 (1d8b05cdd 2023-11-20)\n", ok("1.75.0")},
        {"cargo", "", err("无法解析 Rust 版本")},
        {"pandoc", "pandoc 3.1.9\nFeatures: +server\n", ok("3.1.9")},
        {"pandoc", "pandoc", err("无法解析 Pandoc 版本")},
        {"jq", "jq-1.6\n", ok("1.6")},
        {"jq", "1.6\n", ok("1.6\n")},
        {"ffmpeg", "ffmpeg version 6.0 Copyright (c) 2000-2023\nbuilt with gcc\n", ok("6.0")},
        {"ffmpeg", "ffmpeg version \n", ok("\n")},
        {"ffmpeg", "ffmpeg 6.0", err("无法解析 FFmpeg 版本")},
    };
    for (const auto& c : cases) {
        std::string rule = c.rule;
        // A name that matches none of the first four runs the ffmpeg rule, so a new tool in the
        // table needs its own branch here.
        auto got = rule == "curl"     ? version_rules::curl(c.output)
                   : rule == "cargo"  ? version_rules::cargo(c.output)
                   : rule == "pandoc" ? version_rules::pandoc(c.output)
                   : rule == "jq"     ? version_rules::jq(c.output)
                                      : version_rules::ffmpeg(c.output);
        EXPECT_EQ(got, c.want) << rule << " on '" << c.output << "'";
    }
}

// Goes through the four outcomes of detect in turn: a version was read, --version failed,
// --version succeeded with unusable text, and no stub was set up at all.
TEST(CommandLineToolChecker, FoundNotInstalledAndFailures) {
    StubMachine m;
    m.tool("cargo", prints("cargo 1.50.0 (abc 2021-01-01)\n"));
    CommandLineToolChecker cargo("cargo", "Rust/Cargo", version_rules::cargo, m.ctx());
    cargo.with_min_version("1.60.0");
    // The stored minimum is not compared.
    EXPECT_EQ(cargo.detect(),
              DetectedTool::found("1.50.0", (m.bin / "cargo").string(), "system"));

    // A --version that fails means not installed; `which` is not consulted.
    m.tool("jq", prints("", 1));
    dep_test::fs::remove(m.bin / "which");
    // The replacement leaves a which.log beside itself when it runs, so the missing log below
    // proves that it was not started. Its made-up answer /nowhere/jq would also show up in a
    // result that relied on it.
    m.tool("which", "echo called >> \"$0.log\"\necho /nowhere/jq\n");
    CommandLineToolChecker jq("jq", "jq", version_rules::jq, m.ctx());
    EXPECT_EQ(jq.detect(), DetectedTool::not_installed());
    EXPECT_FALSE(dep_test::fs::exists(m.bin / "which.log"));

    // The stub exits normally but prints no version, which is an error and not the "not installed"
    // verdict that jq got for a failing exit.
    m.tool("curl", prints("curl\n"));
    CommandLineToolChecker curl("curl", "cURL", version_rules::curl, m.ctx());
    EXPECT_EQ(curl.detect(), std::unexpected(DetectError{DetectError::Kind::VersionParseFailed,
                                                         "无法解析 cURL 版本"}));

    // No ffmpeg stub exists in this test. The expected outcome is CommandFailed, so a command that
    // cannot be run is kept apart from one that runs and fails.
    CommandLineToolChecker ffmpeg("ffmpeg", "FFmpeg", version_rules::ffmpeg, m.ctx());
    auto missing = ffmpeg.detect();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DetectError::Kind::CommandFailed);
}

// The search order is PATH, then the fixed locations, then ~/.local. Each block uses its own
// StubMachine, so stubs from one block cannot answer in the next.
TEST(NodeChecker, PathThenFixedLocationsThenOwnInstallation) {
    base::log::ScopedCapture logs;
    {
        // PATH too old, a fixed location good enough.
        StubMachine m;
        m.tool("node", prints("v20.11.0\n"));
        auto brew = m.file_tool(m.dir.path() / "opt/homebrew/bin/node", prints("v22.1.0\n"));
        DetectionPaths paths;
        // The first location does not exist and is passed over; the search goes on to the second.
        // Compare the next block, where a location that answers with an old version ends this
        // step.
        paths.node_locations = {(m.dir.path() / "missing/node").string(), brew.string()};
        NodeChecker node(m.ctx(paths));
        EXPECT_EQ(node.detect(), DetectedTool::found("22.1.0", brew.string(), "system"));
        // Both lines are expected for the same binary: finding node on PATH is logged even though
        // its version 20.11.0 is then turned down.
        EXPECT_TRUE(logs.sink().contains(
            "WARN mirel_agent_core::dependency::node: Node.js version 20.11.0 is below minimum "
            "required 22.0.0"));
        EXPECT_TRUE(logs.sink().contains(
            "INFO mirel_agent_core::dependency::node: Found Node.js in PATH: v20.11.0 at " +
            (m.bin / "node").string()));
    }
    {
        // The first answering fixed location is too old: later ones are skipped, ~/.local wins.
        StubMachine m;
        m.tool("node", prints("v18.0.0\n"));
        // 21.0.0 is below 22.0.0, and because this location did answer, b/node with its acceptable
        // 22.5.0 is never reported. The result has to be 22.14.0 with the source "local".
        auto old = m.file_tool(m.dir.path() / "a/node", prints("v21.0.0\n"));
        auto good = m.file_tool(m.dir.path() / "b/node", prints("v22.5.0\n"));
        auto local = m.file_tool(m.home / ".local/bin/node", prints("v22.14.0\n"));
        DetectionPaths paths;
        paths.node_locations = {old.string(), good.string()};
        NodeChecker node(m.ctx(paths));
        EXPECT_EQ(node.detect(), DetectedTool::found("22.14.0", local.string(), "local"));
    }
    {
        // A version that is not semantic is an error, not a verdict.
        StubMachine m;
        // The leading v is removed before parsing, so the error carries "22.14", which has two
        // parts where a semantic version needs three.
        m.tool("node", prints("v22.14\n"));
        NodeChecker node(m.ctx());
        EXPECT_EQ(node.detect(),
                  std::unexpected(DetectError{DetectError::Kind::VersionParseFailed, "22.14"}));
    }
}

// Uses the real tools of the machine, not stubs. It needs a Node.js in /usr/bin or /bin with a
// version below 22.0.0; on a machine without one the assertion fails first.
TEST(NodeChecker, TheMachinesOwnNodeIsBelowTheMinimum) {
    StubMachine m(/*system_path=*/true);
    ASSERT_TRUE(base::which("node", "/usr/bin:/bin")) << "this machine has a Node.js on PATH";
    base::log::ScopedCapture logs;
    NodeChecker node(m.ctx());
    EXPECT_EQ(node.detect(), DetectedTool::not_installed());
    bool warned = false;
    // One matching line is enough; the rest of the log may differ from machine to machine.
    for (const auto& line : logs.sink().lines())
        warned |= line.find("is below minimum required 22.0.0") != std::string::npos;
    EXPECT_TRUE(warned);
}

// check_local looks at ~/.local/bin/node alone. The two halves separate a missing file, which
// gives NotFound, from a file that exists but exits with 1, which gives a command error with its
// own text.
TEST(NodeChecker, CheckLocal) {
    StubMachine m;
    NodeChecker node(m.ctx());
    EXPECT_EQ(node.check_local(), std::unexpected(NodeError::make(NodeError::Kind::NotFound)));
    EXPECT_EQ(NodeError::make(NodeError::Kind::NotFound).display(), "Node.js 未找到");

    m.file_tool(m.home / ".local/bin/node", prints("", 1));
    auto failed = node.check_local();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "执行命令失败: node --version failed");
}

// The prefix "git version " must stand at the very start, so one leading space is refused. A
// correct prefix with no version after it gives a different message, and both messages repeat the
// output unchanged.
TEST(GitChecker, ParseSourceAndMinimum) {
    EXPECT_EQ(GitChecker::parse_version("git version 2.39.3 (Apple Git-145)\n"), ok("2.39.3"));
    EXPECT_EQ(GitChecker::parse_version(" git version 2.39.3"),
              err("无法解析版本输出:  git version 2.39.3"));
    EXPECT_EQ(GitChecker::parse_version("git version \n"), err("无法解析版本: git version \n"));

    EXPECT_EQ(GitChecker::source_of("/Library/Developer/CommandLineTools/usr/bin/git"), "xcode");
    EXPECT_EQ(GitChecker::source_of("/opt/homebrew/bin/git"), "other");
    EXPECT_EQ(GitChecker::source_of("/usr/local/bin/git"), "other");
    EXPECT_EQ(GitChecker::source_of("/usr/bin/git"), "system");

    // The boundary lies at 2.20: 2.20.0 passes and 2.19.9 does not. A lone "2" is accepted
    // although it names no minor version, and text that is not a number is an error, not false.
    const std::vector<std::pair<std::string, std::expected<bool, std::string>>> cases = {
        {"2.39.3", true}, {"2.20.0", true}, {"2", true}, {"2.19.9", false},
        {"1.99", false},  {"x.y", std::unexpected(std::string("无效版本号: x.y"))},
    };
    for (const auto& [version, want] : cases)
        EXPECT_EQ(GitChecker::meets_minimum(version), want) << version;
}

// An old version on PATH does not end the search, but an old version at the first fixed location
// that answers does, so the good 2.40.0 behind it is not reached.
TEST(GitChecker, TooOldOnPathAndAtTheFirstFixedLocationIsNotInstalled) {
    StubMachine m;
    m.tool("git", prints("git version 2.19.0\n"));
    auto fixed = m.file_tool(m.dir.path() / "usr/local/bin/git", prints("git version 2.18.0\n"));
    auto later = m.file_tool(m.dir.path() / "usr/bin/git", prints("git version 2.40.0\n"));
    DetectionPaths paths;
    paths.git_locations = {fixed.string(), later.string()};
    base::log::ScopedCapture logs;
    GitChecker git(m.ctx(paths));
    EXPECT_EQ(git.detect(), DetectedTool::not_installed());
    // Two warnings are expected, one for 2.19.0 on PATH and one for 2.18.0 at the fixed location.
    // A third would mean that the later location was tried as well.
    int warnings = 0;
    for (const auto& r : logs.sink().records())
        warnings += r.level == base::log::Level::Warn;
    EXPECT_EQ(warnings, 2);

    // A good fixed location reports the source its path implies.
    paths.git_locations = {later.string()};
    GitChecker git2(m.ctx(paths));
    EXPECT_EQ(git2.detect(), DetectedTool::found("2.40.0", later.string(), "system"));
}

// The second row shows that the version may stand on a later line, that a repeated "Python " is
// dropped and that the space after the number is trimmed.
TEST(PythonChecker, ParseVersion) {
    EXPECT_EQ(PythonChecker::parse_version("Python 3.11.4\n"), ok("3.11.4"));
    EXPECT_EQ(PythonChecker::parse_version("warning\nPython Python 3.9.1 \n"), ok("3.9.1"));
    EXPECT_EQ(PythonChecker::parse_version(""), err("无法解析版本输出: "));
}

// Walks down the candidates: python3 on PATH, pyenv, conda, then the fixed locations. Each block
// makes the earlier steps fail so that the next one has to decide.
TEST(PythonChecker, CandidatesInOrder) {
    {
        StubMachine m;
        m.tool("python3", prints("Python 3.11.4\n"));
        // A python that is too old stands beside python3, so a checker that asked for python first
        // would give another result.
        m.tool("python", prints("Python 2.7.18\n"));
        PythonChecker py(m.ctx());
        EXPECT_EQ(py.detect(), DetectedTool::found("3.11.4", (m.bin / "python3").string(), "system"));
    }
    {
        // Too old on PATH, then pyenv's global version.
        StubMachine m;
        m.tool("python3", prints("Python 3.7.9\n"));
        // pyenv only names the version; the interpreter is then expected under
        // ~/.pyenv/versions/3.12.1/bin, and its full path is what gets reported.
        m.tool("pyenv", prints("3.12.1\n"));
        auto interp = m.file_tool(m.home / ".pyenv/versions/3.12.1/bin/python3",
                                  prints("Python 3.12.1\n"));
        PythonChecker py(m.ctx());
        EXPECT_EQ(py.detect(), DetectedTool::found("3.12.1", interp.string(), "pyenv"));
    }
    {
        // Version only on standard error: no parse, next step; CONDA_PREFIX wins over ~/anaconda3.
        StubMachine m;
        m.tool("python3", "echo 'Python 3.10.0' >&2\n");
        m.tool("conda", prints(""));
        m.file_tool(m.home / "anaconda3/bin/python3", prints("Python 3.11.0\n"));
        auto prefix_dir = m.dir.path() / "envs/work";
        auto c = m.ctx();
        // Set before the first detect and while the prefix directory is still empty. That call
        // must end in not_installed although ~/anaconda3 holds a usable 3.11.0, which shows that
        // the variable replaces the default place and does not merely come before it.
        c->env["CONDA_PREFIX"] = prefix_dir.string();
        PythonChecker py(c);
        EXPECT_EQ(py.detect(), DetectedTool::not_installed());
        // Once the interpreter exists under the prefix, the same context leads to a conda result.
        auto interp = m.file_tool(prefix_dir / "bin/python3", prints("Python 3.9.5\n"));
        EXPECT_EQ(PythonChecker(c).detect(), DetectedTool::found("3.9.5", interp.string(), "conda"));
    }
    {
        // The first fixed location decides; a release candidate is not a semantic version.
        StubMachine m;
        // 3.6.0 is too old and ends the step, so 3.12.0 at the second location does not count.
        auto old = m.file_tool(m.dir.path() / "a/python3", prints("Python 3.6.0\n"));
        auto newer = m.file_tool(m.dir.path() / "b/python3", prints("Python 3.12.0\n"));
        DetectionPaths paths;
        paths.python_locations = {old.string(), newer.string()};
        EXPECT_EQ(PythonChecker(m.ctx(paths)).detect(), DetectedTool::not_installed());
        // Now python3 on PATH answers with text that cannot be read as a semantic version.
        // Detection stops with an error instead of going on to the fixed locations.
        m.tool("python3", prints("Python 3.13.0rc1\n"));
        EXPECT_EQ(PythonChecker(m.ctx(paths)).detect(),
                  std::unexpected(DetectError{DetectError::Kind::VersionParseFailed, "3.13.0rc1"}));
    }
}

// A Docker whose engine is not running still counts as found; only the log line tells the state.
// The source comes from which desktop application exists, with "other" when neither does.
TEST(DockerChecker, VersionKindAndStoppedEngine) {
    EXPECT_EQ(DockerChecker::parse_version("Docker version 24.0.6, build ed223bc\n"), ok("24.0.6"));
    EXPECT_EQ(DockerChecker::parse_version("podman version 4"),
              err("无法解析版本输出: podman version 4"));

    StubMachine m;
    // The stub answers --version normally and fails on info, which is how a stopped engine looks
    // to the checker.
    m.tool("docker",
           "case \"$1\" in --version) echo 'Docker version 24.0.6, build ed223bc';; "
           "info) exit 1;; esac\n");
    DetectionPaths paths;
    // Both applications point into the temporary directory, so a real installation on the test
    // machine cannot change the source.
    paths.docker_desktop_app = (m.dir.path() / "Docker.app").string();
    paths.rancher_desktop_app = (m.dir.path() / "Rancher Desktop.app").string();
    base::log::ScopedCapture logs;
    DockerChecker docker(m.ctx(paths));
    EXPECT_EQ(docker.detect(), DetectedTool::found("24.0.6", (m.bin / "docker").string(), "other"));
    EXPECT_TRUE(logs.sink().contains("INFO mirel_agent_core::dependency::docker: Found Docker: "
                                     "v24.0.6 at " + (m.bin / "docker").string() +
                                     " (Other, running: false)"));

    // An empty directory is enough to count as the application; with it, the same docker stub is
    // reported as docker-desktop.
    dep_test::fs::create_directories(paths.docker_desktop_app);
    EXPECT_EQ(DockerChecker(m.ctx(paths)).detect()->source, "docker-desktop");
}

}  // namespace
}  // namespace mirel_agent_core
