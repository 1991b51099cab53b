// Preflight checks over injected ports, directories, home and PATH.
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirel-agent-core/src/preflight/preflight.hpp"
#include "mirel-agent-core/tests/dependency_test_support.hpp"

namespace mirel_agent_core {
namespace {

namespace fs = std::filesystem;
using dep_test::TempDir;

// The temporary directory, the set of taken ports and the tool directory behind one simulated
// host, so a check's outcome depends on what the test puts here. `bin` is initialised from `dir`
// and members initialise in declaration order, so `dir` must stay declared above it.
struct Machine {
    TempDir dir;
    std::set<std::uint16_t> taken;
    fs::path bin = dir.path() / "bin";

    // Of the paths handed out, only `bin` is created here; the workspace, log, cache and home
    // paths are merely named, which leaves the directories for `run_preflight` to create. Repeated
    // calls give the same paths, so a second run meets what the first one left.
    PreflightInputs inputs() {
        fs::create_directories(bin);
        PreflightInputs in;
        in.workspace_dir = dir.path() / "data/workspace";
        in.log_dir = dir.path() / "data/logs";
        in.cache_dir = dir.path() / "cache";
        in.home_dir = dir.path() / "home";
        in.path_env = bin.string();
        // The lambda holds a pointer to this Machine rather than a copy of `taken`: ports inserted
        // after `inputs()` returns still count, and the Machine must outlive the inputs.
        in.port_available = [this](std::uint16_t p) { return !taken.contains(p); };
        return in;
    }
};

TEST(Preflight, FreshMachineCreatesDirectoriesAndWarnsAboutTools) {
    Machine m;
    auto r = run_preflight(m.inputs());
    // Comparing the whole dump pins field order and check order too: ports at 0 to 2, directories
    // at 3 to 5, tools at 6 to 8. The other tests index into `checks` by these positions. Three
    // Warn results still leave `passed` true.
    EXPECT_EQ(
        r.to_json().dump(),
        R"J({"passed":true,"checks":[)J"
        R"J({"id":"port_60000","name":"端口 60000 (文件服务)","category":"Network","status":"Pass","message":"端口 60000 可用","fix_hint":null,"auto_fixable":false},)J"
        R"J({"id":"port_60001","name":"端口 60001 (Agent 服务)","category":"Network","status":"Pass","message":"端口 60001 可用","fix_hint":null,"auto_fixable":false},)J"
        R"J({"id":"port_18099","name":"端口 18099 (MCP Proxy)","category":"Network","status":"Pass","message":"端口 18099 可用","fix_hint":null,"auto_fixable":false},)J"
        R"J({"id":"dir_工作区","name":"目录: 工作区","category":"Directory","status":"Pass","message":"工作区 目录已创建","fix_hint":null,"auto_fixable":false},)J"
        R"J({"id":"dir_日志","name":"目录: 日志","category":"Directory","status":"Pass","message":"日志 目录已创建","fix_hint":null,"auto_fixable":false},)J"
        R"J({"id":"dir_缓存","name":"目录: 缓存","category":"Directory","status":"Pass","message":"缓存 目录已创建","fix_hint":null,"auto_fixable":false},)J"
        R"J({"id":"dep_node","name":"Node.js","category":"Dependency","status":"Warn","message":"Node.js 未安装，将在下一步自动安装","fix_hint":"将在依赖安装阶段自动安装","auto_fixable":false},)J"
        R"J({"id":"dep_uv","name":"uv (Python)","category":"Dependency","status":"Warn","message":"uv 未安装，将在下一步自动安装","fix_hint":"将在依赖安装阶段自动安装","auto_fixable":false},)J"
        R"({"id":"dep_mcp_proxy","name":"MCP Proxy","category":"Dependency","status":"Warn","message":"MCP Proxy 未安装，将在下一步自动安装","fix_hint":"将在依赖安装阶段自动安装","auto_fixable":false}]})");
    EXPECT_TRUE(fs::is_directory(m.dir.path() / "data/workspace"));
    EXPECT_TRUE(fs::is_directory(m.dir.path() / "cache"));

    // A second run finds them and write-probes them, leaving no probe file behind.
    auto again = run_preflight(m.inputs());
    // Index 3 is the workspace, whose message changes from created to writable because the
    // directory now exists.
    EXPECT_EQ(again.checks[3].message, "工作区 目录可写");
    EXPECT_FALSE(fs::exists(m.dir.path() / "data/workspace/.mirel_preflight_test"));
}

TEST(Preflight, TakenPortsAndUnusableDirectoriesFail) {
    Machine m;
    auto in = m.inputs();
    // Replaces the default 60001, so the second check's id, message and hint must all follow the
    // configured port.
    in.agent_port = 61234;
    m.taken.insert(61234);
    // A workspace that exists but cannot take a file (this also holds when running as root, who
    // may write into any directory), and a log directory that cannot be created.
    dep_test::write_file(in.workspace_dir, "not a directory");
    // A regular file as the parent makes creating `blocker/logs` fail whatever the user's rights.
    dep_test::write_file(m.dir.path() / "blocker", "x");
    in.log_dir = m.dir.path() / "blocker/logs";

    auto r = run_preflight(in);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.checks[1].id, "port_61234");
    EXPECT_EQ(r.checks[1].status, PreflightStatus::Fail);
    EXPECT_EQ(r.checks[1].message, "端口 61234 已被占用");
    EXPECT_EQ(r.checks[1].fix_hint, "请关闭占用端口 61234 的进程，或在设置中更换端口");
    EXPECT_EQ(r.checks[3].status, PreflightStatus::Fail);
    EXPECT_EQ(r.checks[3].message, "工作区 目录不可写: Not a directory");
    EXPECT_EQ(r.checks[3].fix_hint, "请检查目录权限: chmod 755 " + in.workspace_dir.string());
    EXPECT_EQ(r.checks[4].status, PreflightStatus::Fail);
    // Only the prefix is matched, leaving the reason after the colon open.
    EXPECT_THAT(r.checks[4].message, ::testing::StartsWith("日志 目录不存在且无法创建: "));
    EXPECT_EQ(r.checks[4].fix_hint, "请手动创建目录: " + in.log_dir.string());
}

TEST(Preflight, ToolsFoundInLocalBinOrOnPath) {
    Machine m;
    auto in = m.inputs();
    // This directory is not in `path_env`, so node passes only if the home directory is searched
    // as well; the other two tools are reachable through PATH.
    dep_test::write_script(in.home_dir / ".local/bin/node", "exit 0\n");
    dep_test::write_script(m.bin / "uv", "exit 0\n");
    dep_test::write_script(m.bin / "mcp-proxy", "exit 0\n");
    auto r = run_preflight(in);
    for (std::size_t i = 6; i < 9; ++i)
        EXPECT_EQ(r.checks[i].status, PreflightStatus::Pass) << r.checks[i].id;
    EXPECT_EQ(r.checks[6].message, "Node.js 已安装");
    EXPECT_EQ(r.checks[7].message, "uv 已安装");
    EXPECT_EQ(r.checks[8].message, "MCP Proxy 已安装");
    EXPECT_EQ(r.checks[8].fix_hint, std::nullopt);
}

TEST(Preflight, FixAnswersWhereToFixEachCheck) {
    std::string got;
    // One id for each kind of answer: the `dir_` and `dep_` ids get their own message, the port
    // gets the general refusal. The concatenated text also checks that answers keep the order of
    // the request.
    for (const auto& f : preflight_fix({"dir_工作区", "dep_uv", "port_60000"}))
        got += f.to_json().dump() + "\n";
    EXPECT_EQ(got,
              R"J({"id":"dir_工作区","success":false,"message":"目录修复需要通过 preflight_fix 命令传入具体路径"})J"
              "\n"
              R"J({"id":"dep_uv","success":false,"message":"请通过依赖管理页面安装此工具"})J"
              "\n"
              R"J({"id":"port_60000","success":false,"message":"此项不支持自动修复"})J"
              "\n");
    EXPECT_TRUE(preflight_fix({}).empty());
}

}  // namespace
}  // namespace mirel_agent_core
