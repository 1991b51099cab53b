// The catalogue, the manager's operations and the npm tool manager, with a fake npm on PATH.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "mirel-agent-core/src/dependency/manager.hpp"
#include "mirel-agent-core/tests/dependency_test_support.hpp"

namespace mirel_agent_core {
namespace {

using dep_test::read_file;
using dep_test::StubMachine;
using dep_test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A global npm over a state directory: `global` holds one "name@version" line per package;
// the file `fail` makes install, update and uninstall fail with its content on stderr.
constexpr const char* kFakeNpm = R"SH(
echo "$*" >> "$STATE/calls"
touch "$STATE/global"
case "$1" in
  list)
    line=$(grep -e "^$3@" "$STATE/global" | head -n1)
    if [ "$5" = "--json" ]; then
      if [ -n "$line" ]; then
        printf '{"name":"lib","dependencies":{"%s":{"version":"%s"}}}\n' "$3" "${line##*@}"
      else
        # npm mentions the name in its problem report although nothing is installed
        printf '{"problems":["missing: %s@latest"],"dependencies":{}}\n' "$3"
      fi
    else
      echo "$STATE/lib"
      [ -n "$line" ] && echo "└── $line"
    fi
    exit 0;;
  install|update)
    if [ -f "$STATE/fail" ]; then cat "$STATE/fail" >&2; exit 1; fi
    grep -v -F -e "$3@" "$STATE/global" > "$STATE/tmp"; mv "$STATE/tmp" "$STATE/global"
    echo "$3@$(cat "$STATE/next_version" 2>/dev/null || echo 1.0.0)" >> "$STATE/global";;
  uninstall)
    if [ -f "$STATE/fail" ]; then cat "$STATE/fail" >&2; exit 1; fi
    grep -v -F -e "$3@" "$STATE/global" > "$STATE/tmp"; mv "$STATE/tmp" "$STATE/global";;
esac
)SH";

// Runs the npm tool manager and the dependency manager against a shell script in place of npm, so
// real child processes are started but no package is fetched. The script keeps its state in files
// under `state`, which it finds through the STATE variable of the probe context. Tests steer it by
// writing `global`, `next_version` or `fail` between operations, then compare the returned values,
// the manager's entries, the log and the argument lines recorded in `calls`. `options()` hands the
// same context to the manager and to its npm tools, so both see one fake.
struct FakeNpm {
    // The system directories are needed on PATH because the script calls grep, head, cat, mv and
    // touch. This member must stay first: `state` below is initialised from its directory.
    StubMachine m{/*system_path=*/true};
    dep_test::fs::path state = m.dir.path() / "state";
    std::shared_ptr<ProbeContext> ctx;

    FakeNpm() {
        // The script's first redirection appends to a file in this directory, and a shell
        // redirection creates files but not directories.
        dep_test::fs::create_directories(state);
        m.tool("npm", kFakeNpm);
        ctx = m.ctx();
        // `ctx()` assigns the whole environment, so STATE can only be added once the context
        // exists.
        ctx->env["STATE"] = state.string();
    }
    // Splits the recorded calls at newlines and relies on the last line ending in one, as the
    // script's echo guarantees. With "a\nbc\n" the newline at 1 gives "a", start becomes 2, the
    // newline at 4 gives "bc", and start 5 equals the size and ends the loop.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string text = read_file(state / "calls");
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }
    DependencyManagerOptions options() const {
        DependencyManagerOptions o;
        o.probe = ctx;
        o.npm_tools = std::make_shared<NpmCliToolManager>(std::nullopt, ctx);
        o.node = NodeInstallSettings::for_this_system();
        // The settings for this system name a public mirror. Replacing it keeps a Node.js install
        // started by mistake from downloading anything.
        o.node.mirror = "http://127.0.0.1:9";  // nothing listens there
        return o;
    }
};

TEST(DependencyCatalogue, TwelveEntriesCheckingWithTheirTexts) {
    base::Runtime rt(2);
    // The FakeNpm is a temporary that is gone after this statement. The options keep the probe
    // context alive by shared_ptr, and the assertions below need the catalogue alone, not a tool's
    // output.
    DependencyManager manager(rt, FakeNpm().options());
    std::vector<std::string> rows;
    for (const auto& info : manager.entries())
        rows.push_back(DependencyItemDto::from(info).to_json().dump());
    // Whole serialized strings are compared in order, so this pins the order of the entries, the
    // order of the JSON keys, and that an unknown version is written as null rather than left out.
    EXPECT_THAT(
        rows,
        ElementsAre(
            R"({"name":"nodejs","display_name":"Node.js","version":null,"status":"Checking","required":true,"description":"JavaScript 运行时"})",
            R"({"name":"git","display_name":"Git","version":null,"status":"Checking","required":true,"description":"版本控制工具"})",
            R"({"name":"python","display_name":"Python","version":null,"status":"Checking","required":false,"description":"Python 运行时环境"})",
            R"({"name":"docker","display_name":"Docker","version":null,"status":"Checking","required":false,"description":"容器运行时（用于容器化开发）"})",
            R"({"name":"curl","display_name":"cURL","version":null,"status":"Checking","required":false,"description":"HTTP 客户端工具"})",
            R"({"name":"jq","display_name":"jq","version":null,"status":"Checking","required":false,"description":"JSON 处理工具"})",
            R"({"name":"pandoc","display_name":"Pandoc","version":null,"status":"Checking","required":false,"description":"文档转换工具（Markdown ↔ 其他格式）"})",
            R"({"name":"ffmpeg","display_name":"FFmpeg","version":null,"status":"Checking","required":false,"description":"多媒体处理工具（视频/音频转换）"})",
            R"({"name":"cargo","display_name":"Rust/Cargo","version":null,"status":"Checking","required":false,"description":"Rust 工具链（用于 Rust 开发）"})",
            R"({"name":"npm","display_name":"npm","version":null,"status":"Checking","required":true,"description":"Node.js 包管理器"})",
            R"({"name":"opencode","display_name":"OpenCode","version":null,"status":"Checking","required":false,"description":"AI 编程助手"})",
            R"({"name":"@anthropic-ai/claude-code","display_name":"Claude Code","version":null,"status":"Checking","required":false,"description":"Claude AI 编程助手"})"));
    // The two lists differ in length, twelve entries against nine checkers, so an index into one
    // is no index into the other.
    EXPECT_EQ(manager.checkers().size(), 9u);
}

TEST(DependencyStatus, DebugTextsAndErrorForms) {
    EXPECT_EQ(DependencyStatus(DependencyStatus::Kind::Ok).debug(), "Ok");
    EXPECT_EQ(DependencyStatus(DependencyStatus::Kind::Installing).debug(), "Installing");
    EXPECT_EQ(DependencyStatus::error("下载失败: \"x\"\n\t\\ \x01").debug(),
              R"(Error("下载失败: \"x\"\n\t\\ \u{1}"))");
    EXPECT_EQ(DependencyStatus::error("a"), DependencyStatus::error("a"));
    EXPECT_NE(DependencyStatus::error("a"), DependencyStatus::error("b"));

    // `display` puts a translated prefix before the raw text, while `debug` names the kind and
    // quotes and escapes the text.
    DependencyError e{DependencyError::Kind::CommandFailed, "npm \"x\""};
    EXPECT_EQ(e.display(), "命令执行失败: npm \"x\"");
    EXPECT_EQ(e.debug(), R"(CommandFailed("npm \"x\""))");
    EXPECT_EQ((DependencyError{DependencyError::Kind::NotFound, "-g"}).display(), "未找到: -g");
    EXPECT_EQ((DependencyError{DependencyError::Kind::ToolNotFound, "git"}).display(),
              "工具不支持安装: git");
    // The required version comes first and the found one second; swapped arguments would still
    // compile and give a wrong message.
    EXPECT_EQ((NodeError{NodeError::Kind::VersionTooLow, "22.0.0", "20.1.0"}).display(),
              "版本过低: 需要 >= 22.0.0, 实际 20.1.0");
}

TEST(NpmToolManager, InstalledComesFromTheJsonListingNotFromASubstring) {
    FakeNpm npm;
    NpmCliToolManager tools(std::nullopt, npm.ctx);
    // The listing mentions the name in a problem report: still not installed.
    EXPECT_EQ(tools.query_version("opencode"), (NpmToolInfo{"opencode", std::nullopt, false}));

    // A scoped name holds two '@'. The script takes the version after the last one, so this line
    // yields 1.0.0 and not the text after the scope's '@'.
    write_file(npm.state / "global", "@anthropic-ai/claude-code@1.0.0\n");
    // Capturing starts after the first query, so the line looked for below can only come from the
    // query of the installed package.
    base::log::ScopedCapture logs;
    EXPECT_EQ(tools.query_version("@anthropic-ai/claude-code"),
              (NpmToolInfo{"@anthropic-ai/claude-code", "1.0.0", true}));
    EXPECT_TRUE(logs.contains("INFO mirel_agent_core::dependency::npm_tools: Tool "
                              "@anthropic-ai/claude-code is installed: Some(\"1.0.0\")"));
}

TEST(NpmToolManager, InstallUpdateUninstallAndFailures) {
    FakeNpm npm;
    NpmCliToolManager tools(std::nullopt, npm.ctx);
    // There is no `next_version` file yet, so the script falls back to 1.0.0. It prints nothing on
    // install, so the version in the result has to come from a listing made afterwards.
    EXPECT_EQ(tools.install("opencode"), (NpmToolInfo{"opencode", "1.0.0", true}));
    write_file(npm.state / "next_version", "1.1.0\n");
    EXPECT_EQ(tools.update("opencode"), (NpmToolInfo{"opencode", "1.1.0", true}));
    EXPECT_TRUE(tools.uninstall("opencode"));
    // A package that is absent is a successful query with `installed` false, not an error.
    EXPECT_FALSE(tools.query_version("opencode")->installed);
    // Being first in the record shows that nothing was listed before the install. The later calls
    // are matched with Contains because listings stand between them.
    EXPECT_EQ(npm.calls()[0], "install -g opencode --registry https://registry.npmmirror.com/");
    EXPECT_THAT(npm.calls(), ::testing::Contains("update -g opencode --registry "
                                                 "https://registry.npmmirror.com/"));
    // The match is on the whole line, so it also shows that uninstall passes no registry, unlike
    // install and update.
    EXPECT_THAT(npm.calls(), ::testing::Contains("uninstall -g opencode"));

    // The script reads `fail` in its install, update and uninstall branches, while `list` exits
    // before that and keeps working.
    write_file(npm.state / "fail", "npm ERR! code E404\nnpm ERR! 404 Not Found\n");
    base::log::ScopedCapture logs;
    auto failed = tools.install("nope");
    // npm's stderr is carried unchanged, including its last newline.
    EXPECT_EQ(failed.error(), (DependencyError{DependencyError::Kind::InstallFailed,
                                               "npm ERR! code E404\nnpm ERR! 404 Not Found\n"}));
    EXPECT_TRUE(logs.contains("WARN mirel_agent_core::dependency::npm_tools: Failed to install "
                              "nope: npm ERR! code E404\nnpm ERR! 404 Not Found\n"));
    // A failed uninstall is reported with the InstallFailed kind too, so the kind alone does not
    // tell the two operations apart.
    EXPECT_EQ(tools.uninstall("x").error().kind, DependencyError::Kind::InstallFailed);

    // No npm at all: the start failure.
    auto bare = std::make_shared<ProbeContext>(*npm.ctx);
    // `bare` is a copy, so this change leaves the fake's own context alone. The directory is never
    // created, so the lookup of npm finds nothing.
    bare->env["PATH"] = npm.m.dir.path().string() + "/empty";
    NpmCliToolManager none(std::nullopt, bare);
    // A command that cannot be started gives CommandFailed, whereas one that ran and exited with
    // an error gave InstallFailed above.
    EXPECT_EQ(none.query_version("npm").error().kind, DependencyError::Kind::CommandFailed);
    EXPECT_EQ(none.install("npm").error().kind, DependencyError::Kind::CommandFailed);

    // With a directory part, npm is taken from beside the node binary. A bare name has no parent,
    // and then the name itself serves as the directory.
    EXPECT_EQ(NpmCliToolManager("/opt/node/bin/node").npm_command(), "/opt/node/bin/npm");
    EXPECT_EQ(NpmCliToolManager("node").npm_command(), "node/npm");
}

TEST(DependencyManager, InstallAndUninstallMoveTheEntryStatus) {
    FakeNpm npm;
    base::Runtime rt(2);
    DependencyManager manager(rt, npm.options());
    using base::test::run_on;

    auto ok = run_on(rt, manager.install("opencode"));
    EXPECT_TRUE(ok);
    auto entry = manager.query_version("opencode");
    EXPECT_EQ(entry->status, DependencyStatus(DependencyStatus::Kind::Ok));
    EXPECT_EQ(entry->version, "1.0.0");

    EXPECT_TRUE(run_on(rt, manager.uninstall("opencode")));
    EXPECT_EQ(manager.query_version("opencode")->status,
              DependencyStatus(DependencyStatus::Kind::Missing));
    // Uninstalling changes the status but leaves the last known version, so a caller must read the
    // status to learn whether the tool is there.
    EXPECT_EQ(manager.query_version("opencode")->version, "1.0.0");

    write_file(npm.state / "fail", "boom");
    auto failed = run_on(rt, manager.install("npm"));
    ASSERT_FALSE(failed);
    // The error is wrapped on its way out: InstallFailed with "boom" displays with one prefix,
    // which is the text kept in the entry, and the returned error carries two more around it.
    EXPECT_EQ(failed.error().display(), "安装失败: 安装失败: 安装失败: boom");
    EXPECT_EQ(manager.query_version("npm")->status, DependencyStatus::error("安装失败: boom"));

    auto refused = run_on(rt, manager.uninstall("opencode"));
    // Uninstall wraps the inner message in CommandFailed instead, and the entry keeps the Missing
    // status it had before the call.
    EXPECT_EQ(refused.error().display(), "命令执行失败: 安装失败: boom");
    EXPECT_EQ(manager.query_version("opencode")->status,
              DependencyStatus(DependencyStatus::Kind::Missing));

    // git and curl are in the catalogue but have no installer here. "NodeJS" differs from the
    // entry "nodejs" only in case, so names are matched exactly.
    for (const char* name : {"git", "NodeJS", "curl"}) {
        auto r = run_on(rt, manager.install(name));
        EXPECT_EQ(r.error(), (DependencyError{DependencyError::Kind::ToolNotFound, name}));
    }
    // A refused install must not touch the entry: it still has the status it was created with.
    EXPECT_EQ(manager.query_version("git")->status,
              DependencyStatus(DependencyStatus::Kind::Checking));
    EXPECT_EQ(manager.query_version("nope"), std::nullopt);
}

TEST(DependencyManager, UninstallRefusesNamesThatAreNotPackageNames) {
    FakeNpm npm;
    base::Runtime rt(2);
    DependencyManager manager(rt, npm.options());
    // An accepted name becomes an npm argument, so these must be stopped first: a leading '-'
    // would be read as an option, and "..", extra slashes or a backslash could name a path. A
    // single slash is accepted just after a non-empty scope.
    for (const char* name : {"-g", "--prefix=/", "../etc", "a/b", "@scope/x/y", "@/x", "a\\b",
                             "@scope/..", ""}) {
        auto r = base::test::run_on(rt, manager.uninstall(name));
        EXPECT_EQ(r.error(), (DependencyError{DependencyError::Kind::NotFound, name})) << name;
    }
    // The script records a call before it does anything else, so a missing file proves that npm
    // was not started. This check has to come before the accepted names below, which do run it.
    EXPECT_FALSE(dep_test::fs::exists(npm.state / "calls")) << "npm must not run";
    // Neither package was installed in this test. The script's uninstall merely filters its list
    // and ends with the exit status of mv, so removing an absent package succeeds.
    EXPECT_TRUE(base::test::run_on(rt, manager.uninstall("@anthropic-ai/claude-code")));
    EXPECT_TRUE(base::test::run_on(rt, manager.uninstall("nodejs")));
    EXPECT_EQ(manager.query_version("nodejs")->status,
              DependencyStatus(DependencyStatus::Kind::Missing));
}

}  // namespace
}  // namespace mirel_agent_core
