// The network probe against loopback endpoints, and the dependency commands with a fake npm.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runner/tests/attachment_test_server.hpp"
#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "mirel-agent-core/tests/dependency_test_support.hpp"
#include "zudad-ozizu-zavavu/dependencies/dependency_commands.hpp"
#include "zudad-ozizu-zavavu/app/application.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/dependencies/network_probe.hpp"
#include "zudad-ozizu-zavavu/dependencies/runtime_commands.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace zudad {
namespace {

using namespace std::chrono_literals;
using agent_runner::test::CannedAnswer;
using agent_runner::test::LoopbackHttpServer;
using base::test::run_on;

TEST(NetworkProbe, FirstTwoXxAnswerWinsRedirectsAndErrorsGoOn) {
    LoopbackHttpServer server;
    server.answer("/ok", CannedAnswer::with(200, std::string(1 << 20, 'x')));
    server.answer("/icon", CannedAnswer::with(204));
    server.answer("/moved", CannedAnswer::redirect(server.url("/ok")));
    server.answer("/gone", CannedAnswer::with(404, "no"));
    server.answer("/boom", CannedAnswer::with(500, "oops"));
    struct Case {
        std::vector<std::string> paths;
        bool want;
    };
    const std::vector<Case> cases = {
        {{"/ok", "/boom", "/gone"}, true},
        {{"/moved", "/gone", "/boom"}, false},  // the redirect is not followed
        {{"/boom", "/gone", "/icon"}, true},
    };
    for (const auto& c : cases) {
        NetworkProbeSettings s;
        for (const auto& p : c.paths)
            s.endpoints.push_back(server.url(p));
        EXPECT_EQ(probe_network(s), c.want) << c.paths[0];
    }
    // The first 2xx ends the probe: later endpoints are never asked.
    EXPECT_EQ(server.hits("/ok"), 1);
    EXPECT_EQ(server.hits("/icon"), 1);
    EXPECT_EQ(server.hits("/gone"), 2);
}

TEST(NetworkProbe, AServerThatNeverAnswersIsCutAtTheLimit) {
    LoopbackHttpServer server;
    server.answer("/stall", CannedAnswer::stalled());
    server.answer("/ok", CannedAnswer::with(200, "fine"));
    base::Runtime rt(2);
    NetworkProbeSettings s;
    s.endpoints = {server.url("/stall"), "http://127.0.0.1:1/", server.url("/ok")};
    s.request_limit = 300ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_on(rt, check_network_cn(rt, s), 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(server.hits("/stall"), 1);

    s.endpoints = {server.url("/stall")};
    EXPECT_FALSE(run_on(rt, check_network_cn(rt, s), 60s));
}

// The same fake global npm as the manager tests use, trimmed to what the commands reach.
constexpr const char* kFakeNpm = R"SH(
touch "$STATE/global"
case "$1" in
  list)
    line=$(grep -e "^$3@" "$STATE/global" | head -n1)
    if [ "$5" = "--json" ]; then
      [ -n "$line" ] && printf '{"dependencies":{"%s":{}}}\n' "$3" || echo '{}'
    else
      [ -n "$line" ] && echo "└── $line"
    fi;;
  install)
    if [ -f "$STATE/fail_install" ]; then echo "E404 $3" >&2; exit 1; fi
    echo "$3@2.0.0" >> "$STATE/global";;
  uninstall)
    if [ -f "$STATE/fail_uninstall" ]; then echo "EACCES" >&2; exit 1; fi
    grep -v -e "^$3@" "$STATE/global" > "$STATE/t"; mv "$STATE/t" "$STATE/global";;
esac
)SH";

struct Commands : ::testing::Test {
    base::Runtime rt{2};
    dep_test::StubMachine m{/*system_path=*/true};
    dep_test::fs::path state = m.dir.path() / "state";

    Commands() {
        dep_test::fs::create_directories(state);
        m.tool("npm", kFakeNpm);
    }
    DependencyOptions options() {
        auto ctx = m.ctx();
        ctx->env["STATE"] = state.string();
        DependencyOptions o;
        o.probe = ctx;
        o.npm_tools = std::make_shared<mirel_agent_core::NpmCliToolManager>(std::nullopt, ctx);
        o.node = mirel_agent_core::NodeInstallSettings::for_this_system();
        o.node.mirror = "http://127.0.0.1:1";
        return o;
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return run_on(rt, std::move(op), std::chrono::seconds(120));
    }
};

TEST_F(Commands, ListSummaryAndChecksSeeAFreshTable) {
    auto list = run(dependency_list(rt, options()));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 12u);
    for (const auto& item : *list) {
        EXPECT_EQ(item["status"], "Checking");
        EXPECT_TRUE(item["version"].is_null());
    }
    EXPECT_EQ(run(dependency_summary(rt, options()))->dump(),
              R"({"total":12,"installed":0,"missing":0})");
    EXPECT_EQ(
        run(dependency_check(rt, options(), "nodejs"))->dump(),
        R"({"name":"nodejs","display_name":"Node.js","version":null,"status":"Checking","required":true,"description":"JavaScript 运行时"})");
    EXPECT_TRUE(run(dependency_check(rt, options(), "nope"))->is_null());
    EXPECT_TRUE(run(dependency_npm_query_version(rt, options(), "npm"))->is_null());
    EXPECT_TRUE(run(dependency_npm_query_version(rt, options(), "nope"))->is_null());

    base::log::ScopedCapture logs;
    EXPECT_TRUE(run(dependency_install_all(rt, options()))->is_null());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Commands, InstallUninstallAndReinstallCompositions) {
    EXPECT_TRUE(run(dependency_install(rt, options(), "opencode"))->is_null());
    EXPECT_TRUE(run(dependency_npm_install(rt, options(), "@anthropic-ai/claude-code"))->is_null());
    EXPECT_EQ(dep_test::read_file(state / "global"), "opencode@2.0.0\n@anthropic-ai/claude-code@2.0.0\n");

    struct Case {
        const char* what;
        base::Result<OrderedJson> got;
        std::string want;
    };
    dep_test::write_file(state / "fail_install", "");
    std::vector<Case> cases;
    cases.push_back({"unsupported", run(dependency_install(rt, options(), "git")),
                     "安装失败: 工具不支持安装: git"});
    cases.push_back({"npm fails", run(dependency_npm_install(rt, options(), "npm")),
                     "安装失败: 安装失败: 安装失败: 安装失败: E404 npm\n"});
    cases.push_back({"node download fails", run(dependency_install(rt, options(), "nodejs")), ""});
    cases.push_back({"option as name", run(dependency_uninstall(rt, options(), "--global")),
                     "卸载失败: 未找到: --global"});
    cases.push_back({"reinstall, install fails", run(dependency_npm_reinstall(rt, options(), "opencode")),
                     "安装失败: 安装失败: 安装失败: 安装失败: E404 opencode\n"});
    dep_test::write_file(state / "fail_uninstall", "");
    cases.push_back({"uninstall fails", run(dependency_uninstall(rt, options(), "npm")),
                     "卸载失败: 命令执行失败: 安装失败: EACCES\n"});
    cases.push_back({"reinstall, uninstall fails", run(dependency_npm_reinstall(rt, options(), "npm")),
                     "卸载失败: 命令执行失败: 安装失败: EACCES\n"});
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        if (c.want.empty())
            EXPECT_THAT(c.got.error().display(), ::testing::StartsWith("安装失败: 安装失败: 下载失败: "));
        else
            EXPECT_EQ(c.got.error().display(), c.want) << c.what;
    }
    // The reinstall whose install failed did uninstall first.
    EXPECT_EQ(dep_test::read_file(state / "global"), "@anthropic-ai/claude-code@2.0.0\n");

    dep_test::fs::remove(state / "fail_install");
    dep_test::fs::remove(state / "fail_uninstall");
    EXPECT_TRUE(run(dependency_npm_reinstall(rt, options(), "opencode"))->is_null());
    EXPECT_TRUE(run(dependency_uninstall(rt, options(), "@anthropic-ai/claude-code"))->is_null());
    EXPECT_EQ(dep_test::read_file(state / "global"), "opencode@2.0.0\n");
}

// An application over a temporary root: resources, data, cache and home below it.
struct Runtimes : ::testing::Test {
    base::Runtime rt{2};
    proc_test::TempDir dir;
    AppDirs dirs = AppDirs::under(dir.path());
    base::EnvTable env{base::EnvMap{{"PATH", "/usr/bin:/bin"}, {"HOME", (dir.path() / "home").string()}}};
    AppContext ctx{rt, dirs, env};
    dep_test::fs::path node_dir = dir.path() / "resources/resources/node";
    dep_test::fs::path uv = dir.path() / "resources/resources/uv/bin/uv";
    dep_test::fs::path env_script = dir.path() / "home/.local/bin/env";

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return run_on(rt, std::move(op), std::chrono::seconds(120));
    }
    std::string json_of(const auto& result) { return result->to_json().dump(); }
};

TEST_F(Runtimes, DetectReadsTheBundledRuntimes) {
    struct Case {
        std::string script;  // empty: no executable
        std::string node_want, uv_want;
    };
    const std::vector<Case> cases = {
        {dep_test::prints("v22.14.0\n"), R"({"installed":true,"version":"22.14.0","meetsRequirement":true})", ""},
        {dep_test::prints("v20.11.1\n"), R"({"installed":true,"version":"20.11.1","meetsRequirement":false})", ""},
        {dep_test::prints("v22.0.0\n", 1), R"({"installed":false,"version":null,"meetsRequirement":false})", ""},
        {"", R"({"installed":false,"version":null,"meetsRequirement":false})",
         R"({"installed":false,"version":null,"meetsRequirement":false})"},
        {dep_test::prints("uv 0.5.11 (c4d0caaee 2024-12-19)\n"), "", R"({"installed":true,"version":"0.5.11","meetsRequirement":true})"},
        {dep_test::prints("uv 0.4.30\n"), "", R"({"installed":true,"version":"0.4.30","meetsRequirement":false})"},
        {dep_test::prints("uv\n"), "", R"({"installed":false,"version":null,"meetsRequirement":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        dep_test::fs::remove_all(dir.path() / "resources");
        if (!c.node_want.empty()) {
            if (!c.script.empty())
                dep_test::write_script(node_dir / "bin/node", c.script);
            EXPECT_EQ(json_of(run(dependency_node_detect(ctx))), c.node_want);
        }
        if (!c.uv_want.empty()) {
            if (!c.script.empty())
                dep_test::write_script(uv, c.script);
            EXPECT_EQ(json_of(run(dependency_uv_detect(ctx))), c.uv_want);
        }
    }
}

TEST_F(Runtimes, UvInstallVerifiesTheBundledUv) {
    EXPECT_EQ(json_of(run(uv_install_auto(ctx))),
              R"({"success":false,"version":null,"error":"uv 资源不存在: )" + uv.string() + R"("})");
    dep_test::write_script(uv, "echo 'broken install' >&2\nexit 2\n");
    EXPECT_EQ(json_of(run(uv_install_auto(ctx))),
              R"({"success":false,"version":null,"error":"获取版本失败: broken install\n"})");
    // uv's own words reach the page, which the log's door does not guard.
    dep_test::write_script(
        uv, "echo 'index https://bob:Pw7Qz4Xk@idx.test/simple refused' >&2\nexit 2\n");
    EXPECT_EQ(
        json_of(run(uv_install_auto(ctx))),
        R"({"success":false,"version":null,"error":"获取版本失败: index https://****@idx.test/simple refused\n"})");
    // A single word counts here, unlike in detection.
    dep_test::write_script(uv, dep_test::prints("0.6.0\n"));
    EXPECT_EQ(json_of(run(uv_install_auto(ctx))), R"({"success":true,"version":"0.6.0","error":null})");
    EXPECT_TRUE(env.get("MIREL_APP_RUNTIME_PATH").has_value()) << "the environment was synchronised";
}

TEST_F(Runtimes, NodeInstallVerifiesAndWritesTheTerminalScript) {
    auto missing = run(node_install_auto(ctx));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->success);
    EXPECT_THAT(*missing->error, ::testing::StartsWith("Node.js 资源文件未找到: " + node_dir.string() + " / "));
    EXPECT_FALSE(dep_test::fs::exists(env_script));

    dep_test::write_script(node_dir / "bin/node", dep_test::prints("", 1));
    EXPECT_EQ(json_of(run(node_install_auto(ctx))),
              R"({"success":false,"version":null,"error":"安装失败: 执行命令失败: node --version failed"})");

    dep_test::write_script(node_dir / "bin/node", dep_test::prints("v22.14.0\n"));
    EXPECT_EQ(json_of(run(node_install_auto(ctx))), R"({"success":true,"version":"22.14.0","error":null})");
    EXPECT_EQ(dep_test::read_file(env_script), kTerminalEnvScript);
    EXPECT_EQ(kTerminalEnvScript.size(), 113u);

    // Someone else's script of that name stays; ours is rewritten.
    dep_test::write_file(env_script, "#!/bin/sh\n# uv's own\n");
    EXPECT_TRUE(run(node_install_auto(ctx))->success);
    EXPECT_EQ(dep_test::read_file(env_script), "#!/bin/sh\n# uv's own\n");
    dep_test::write_file(env_script, "# MiRel: older\n");
    EXPECT_TRUE(run(node_install_auto(ctx))->success);
    EXPECT_EQ(dep_test::read_file(env_script), kTerminalEnvScript);

    // A home whose .local cannot be made only costs the script.
    dep_test::fs::remove_all(dir.path() / "home");
    dep_test::write_file(dir.path() / "home", "a file");
    base::log::ScopedCapture logs;
    EXPECT_TRUE(run(node_install_auto(ctx))->success);
    bool warned = false;
    for (const auto& r : logs.records())
        warned |= r.level == base::log::Level::Warn &&
                  r.message.starts_with("写入本地 env 脚本失败（不影响使用）: ");
    EXPECT_TRUE(warned);
}

TEST_F(Runtimes, OnlyAProgramOfABuildTreeLooksInTheSourceTree) {
    // This test program runs from the build tree, which names its source tree beside it.
    EXPECT_EQ(AppDirs::from_environment().source,
              dep_test::fs::path(MIREL_SOURCE_DIR) / "zudad-ozizu-zavavu");

    // Installed (no source tree): the last candidate of the message is no path at all.
    auto missing = run(node_install_auto(ctx));
    ASSERT_TRUE(missing);
    EXPECT_THAT(*missing->error, ::testing::EndsWith(" / "));
    EXPECT_EQ(node_runtime_dir(ctx).value(), node_dir);

    AppDirs from_tree = dirs;
    from_tree.source = dir.path() / "src";
    AppContext tree_ctx{rt, from_tree, env};
    const auto source_node = dir.path() / "src/resources/node";
    dep_test::write_script(source_node / "bin/node", dep_test::prints("v22.14.0\n"));
    EXPECT_EQ(node_runtime_dir(tree_ctx).value(), source_node);
    EXPECT_EQ(json_of(run(node_install_auto(tree_ctx))),
              R"({"success":true,"version":"22.14.0","error":null})");
    // The installation's own runtime still comes first.
    dep_test::write_script(node_dir / "bin/node", dep_test::prints("v22.15.0\n"));
    EXPECT_EQ(node_runtime_dir(tree_ctx).value(), node_dir);
    EXPECT_EQ(json_of(run(node_install_auto(tree_ctx))),
              R"({"success":true,"version":"22.15.0","error":null})");
}

TEST_F(Runtimes, PreflightReadsSettingsAndTestsThePorts) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t taken = held.local_endpoint().port();
    auto store = ctx.settings_store();
    ASSERT_TRUE(store) << store.error().display();
    (*store)->set("setup.file_server_port", taken);
    (*store)->set("setup.agent_port", "60001");  // a text: ignored, the default is tested
    ASSERT_TRUE((*store)->save());

    auto answer = run(preflight_check(ctx));
    ASSERT_TRUE(answer) << answer.error().display();
    const auto& checks = (*answer)["checks"];
    EXPECT_EQ((*answer)["passed"], false);
    EXPECT_EQ(checks[0]["id"], "port_" + std::to_string(taken));
    EXPECT_EQ(checks[0]["status"], "Fail");
    EXPECT_EQ(checks[0]["message"], "端口 " + std::to_string(taken) + " 已被占用");
    EXPECT_EQ(checks[1]["id"], "port_60001");
    EXPECT_EQ(checks[3]["message"], "工作区 目录已创建");
    EXPECT_TRUE(dep_test::fs::is_directory(dir.path() / "data/workspace"));
    EXPECT_TRUE(dep_test::fs::is_directory(dir.path() / "cache"));

    AppDirs none = dirs;
    none.data.reset();
    AppContext broken(rt, none, env);
    EXPECT_THAT(run(preflight_check(broken)).error().display(),
                ::testing::StartsWith("获取应用数据目录失败: "));
}

// The commands as the page reaches them through the application's command table.
TEST(RuntimeCommandWiring, AnswersThroughTheDispatcher) {
    proc_test::TempDir root;
    base::Runtime rt{2};
    HeadlessGui gui;
    Application app{rt, AppDirs::under(root.path()), gui};
    auto call = [&](std::string cmd, Json args = Json::object()) {
        return run_on(rt, app.dispatcher().invoke(std::move(cmd), std::move(args)), 120s);
    };
    auto nodejs = call("dependency_check", {{"name", "nodejs"}});
    ASSERT_TRUE(nodejs) << nodejs.error().display();
    EXPECT_EQ((*nodejs)["status"], "Checking");
    EXPECT_TRUE(call("dependency_check", {{"name", "nope"}})->is_null());
    EXPECT_EQ(*call("dependency_summary"), (Json{{"total", 12}, {"installed", 0}, {"missing", 0}}));
    EXPECT_EQ(call("dependency_list")->size(), 12u);
    EXPECT_TRUE(call("dependency_npm_query_version", {{"name", "npm"}})->is_null());
    EXPECT_EQ(call("dependency_install", {{"name", "git"}}).error().display(),
              "安装失败: 工具不支持安装: git");
    EXPECT_EQ(call("dependency_uninstall", {{"name", "-g"}}).error().display(),
              "卸载失败: 未找到: -g");
    EXPECT_EQ(call("dependency_install").error().display(),
              "invalid args `name` for command `dependency_install`: command dependency_install "
              "missing required key name");
    EXPECT_EQ(*call("dependency_node_detect"),
              (Json{{"installed", false}, {"version", nullptr}, {"meetsRequirement", false}}));
    auto preflight = call("preflight_check");
    ASSERT_TRUE(preflight) << preflight.error().display();
    EXPECT_EQ((*preflight)["checks"].size(), 9u);
    EXPECT_TRUE(dep_test::fs::is_directory(root.path() / "data/workspace"));
}

}  // namespace
}  // namespace zudad
