// What a launch runs and logs: command choice, environment building, PATH, log masking.
#include "agent_abstraction/launcher/agent_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "base/tests/test_support.hpp"
#include "base/log/capture.hpp"
#include "base/tests/process_test_support.hpp"
#include "shared_types/model/mask_url.hpp"

namespace agent_abstraction::launcher {
namespace {

namespace fs = std::filesystem;
using shared_types::ChatAgentServerConfig;
using shared_types::ModelProviderConfig;

agent_config::ResolvedAgent default_spec() {
    agent_config::ResolvedAgent resolved;
    resolved.command = "claude-code-acp-ts";
    resolved.args = {"--flag"};
    resolved.env = {{"ANTHROPIC_API_KEY", "{MODEL_PROVIDER_API_KEY}"},
                    {"KEEP", "resolved"},
                    {"AGENT_PROJECT_ID", "from-config"}};
    return resolved;
}

ModelProviderConfig provider() {
    ModelProviderConfig p;
    p.name = "anthropic";
    p.api_key = "sk-secret-1234";
    p.base_url = "https://api.example.com/v1";
    p.default_model = "model-x";
    return p;
}

std::vector<std::string> sacp_messages(const base::log::ScopedCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
        if (r.target == kSacpLog) {
            out.push_back(r.message);
        }
    }
    return out;
}

TEST(LaunchCommand, DefaultAgentIsUsedUnchanged) {
    base::log::ScopedCapture cap;
    auto cmd = choose_agent_command(default_spec(), std::nullopt, provider());
    EXPECT_EQ(cmd.command, "claude-code-acp-ts");
    EXPECT_EQ(cmd.args, std::vector<std::string>{"--flag"});
    // Provider templates are resolve_default_agent's business for the default agent.
    EXPECT_EQ(cmd.env.at("ANTHROPIC_API_KEY"), "{MODEL_PROVIDER_API_KEY}");
    EXPECT_TRUE(cmd.override_names.empty());
    EXPECT_EQ(sacp_messages(cap),
              std::vector<std::string>{"📋 [SACP] 使用默认 Agent: claude-code-acp-ts [\"--flag\"]"});
}

TEST(LaunchCommand, OverrideReplacesAndExtends) {
    struct Case {
        const char* name;
        ChatAgentServerConfig server;
        bool with_provider;
        std::string command, log;
        std::vector<std::string> args;
        std::string api_key;
    };
    ChatAgentServerConfig env_only;
    env_only.env =
        shared_types::StringMap{{"KEEP", "override"}, {"EXTRA", "{MODEL_PROVIDER_NAME}"}};
    ChatAgentServerConfig full = env_only;
    full.agent_id = "my-agent";
    full.command = "/opt/agent";
    full.args = std::vector<std::string>{};
    const Case cases[] = {
        {"env only",
         env_only,
         true,
         "claude-code-acp-ts",
         "🎯 [SACP] 使用自定义 Agent: agent_id=claude-code-acp-ts, command=claude-code-acp-ts "
         "[\"--flag\"]",
         {"--flag"},
         "sk-secret-1234"},
        {"command and empty args, no provider",
         full,
         false,
         "/opt/agent",
         "🎯 [SACP] 使用自定义 Agent: agent_id=my-agent, command=/opt/agent []",
         {},
         "{MODEL_PROVIDER_API_KEY}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture cap;
        auto cmd = choose_agent_command(default_spec(), c.server,
                                        c.with_provider ? std::optional(provider()) : std::nullopt);
        EXPECT_EQ(cmd.command, c.command);
        EXPECT_EQ(cmd.args, c.args);
        EXPECT_EQ(cmd.env.at("KEEP"), "override");
        EXPECT_EQ(cmd.env.at("EXTRA"), c.with_provider ? "anthropic" : "{MODEL_PROVIDER_NAME}");
        EXPECT_EQ(cmd.env.at("ANTHROPIC_API_KEY"), c.api_key);
        EXPECT_EQ(cmd.override_names, (std::set<std::string, std::less<>>{"EXTRA", "KEEP"}));
        auto lines = sacp_messages(cap);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.log);
        EXPECT_EQ(cap.contains("DEBUG agent_abstraction::launcher::claude_code_sacp: 🔧 [SACP] "
                               "已替换自定义环境变量模板, model=model-x"),
                  c.with_provider);
    }
}

TEST(LaunchCommand, SecretArgumentsAreMaskedInTheLog) {
    EXPECT_EQ(args_for_log({"--api-key", "sk-123", "plain"}),
              "[\"--api-key\", \"***\", \"plain\"]");
    EXPECT_EQ(args_for_log({"say \"hi\""}), "[\"say \\\"hi\\\"\"]");
}

TEST(LaunchCommand, McpServerChoice) {
    agent_config::ContextServers configured;
    configured["fs"] = agent_config::ContextServerConfig{"custom", true, "mcp-fs", {}, {}};
    shared_types::acp::McpServerStdio own;
    own.name = "own";
    own.command = "own-server";
    {
        base::log::ScopedCapture cap;
        auto servers = choose_mcp_servers({own}, configured);
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(std::get<shared_types::acp::McpServerStdio>(servers[0]).name, "own");
        EXPECT_EQ(sacp_messages(cap).back(), "📦 [SACP] 使用 AgentStartConfig 中的 MCP 服务器");
    }
    {
        base::log::ScopedCapture cap;
        auto servers = choose_mcp_servers({}, configured);
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(std::get<shared_types::acp::McpServerStdio>(servers[0]).command, "mcp-fs");
        EXPECT_EQ(sacp_messages(cap).front(), "📦 [SACP] 使用配置文件中的 MCP 服务器");
    }
    {
        base::log::ScopedCapture cap;
        EXPECT_TRUE(choose_mcp_servers({}, {}).empty());
        EXPECT_EQ(sacp_messages(cap), std::vector<std::string>{"📝 [SACP] 未配置 MCP 服务器"});
    }
}

TEST(LaunchCommand, AgentPathFromRuntimePathAndSystemDirs) {
    proc_test::TempDir tmp;
    fs::create_directory(tmp.path() / "bin");
    fs::create_directory(tmp.path() / "usr-bin");
    const std::vector<fs::path> sys = {tmp.path() / "bin", tmp.path() / "missing",
                                       tmp.path() / "usr-bin"};
    const std::string b = (tmp.path() / "bin").string();
    const std::string u = (tmp.path() / "usr-bin").string();
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        std::optional<std::string> path;
        bool runtime_logged;
    };
    const Case cases[] = {
        {"unset", std::nullopt, b + ":" + u, false},
        {"blank", "  \t ", b + ":" + u, false},
        {"pieces trimmed, empty skipped, first appearance wins",
         " /rt/node ::/rt/uv: /rt/node :" + b + " ", "/rt/node:/rt/uv:" + b + ":" + u, true},
        {"not UTF-8", std::string("/rt/\xff"), b + ":" + u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture cap;
        EXPECT_EQ(build_agent_path(c.runtime, sys), c.path);
        EXPECT_EQ(cap.contains("INFO agent_abstraction::launcher::claude_code_sacp: [SACP] 📋 已从 "
                               "MIREL_APP_RUNTIME_PATH 构建 PATH 环境变量"),
                  c.runtime_logged);
    }
    EXPECT_EQ(build_agent_path(std::nullopt, {tmp.path() / "missing"}), std::nullopt);
}

TEST(LaunchCommand, LaunchVariables) {
    base::test::ScopedEnv env;
    env.set("MIREL_APP_RUNTIME_PATH", "/rt/node");
    struct Case {
        const char* name;
        base::EnvMap in;
        std::optional<std::string> service_uuid;
        base::EnvMap expected;
    };
    const std::string sys_path = build_agent_path(std::nullopt).value_or("");
    const Case cases[] = {
        {"configured PATH wins, uuid filled",
         {{"PATH", "/mine"},
          {"AGENT_WORKING_DIR", "x"},
          {"SVC", "id={SERVICE_UUID}/{SERVICE_UUID}"}},
         "u-1",
         {{"PATH", "/mine"},
          {"AGENT_WORKING_DIR", "/work/p 1"},
          {"AGENT_PROJECT_ID", "p1"},
          {"SVC", "id=u-1/u-1"}}},
        {"PATH built, no uuid keeps the template",
         {{"SVC", "{SERVICE_UUID}"}},
         std::nullopt,
         {{"PATH", "/rt/node" + (sys_path.empty() ? "" : ":" + sys_path)},
          {"AGENT_WORKING_DIR", "/work/p 1"},
          {"AGENT_PROJECT_ID", "p1"},
          {"SVC", "{SERVICE_UUID}"}}},
        {"relative config dir dropped",
         {{"PATH", "/p"}, {"CLAUDE_CONFIG_DIR", "cfg"}},
         std::nullopt,
         {{"PATH", "/p"}, {"AGENT_WORKING_DIR", "/work/p 1"}, {"AGENT_PROJECT_ID", "p1"}}},
        {"empty config dir dropped",
         {{"PATH", "/p"}, {"CLAUDE_CONFIG_DIR", ""}},
         std::nullopt,
         {{"PATH", "/p"}, {"AGENT_WORKING_DIR", "/work/p 1"}, {"AGENT_PROJECT_ID", "p1"}}},
        {"absolute config dir kept",
         {{"PATH", "/p"}, {"CLAUDE_CONFIG_DIR", "/cfg"}},
         std::nullopt,
         {{"PATH", "/p"},
          {"CLAUDE_CONFIG_DIR", "/cfg"},
          {"AGENT_WORKING_DIR", "/work/p 1"},
          {"AGENT_PROJECT_ID", "p1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentCommand cmd;
        cmd.env = c.in;
        add_launch_variables(cmd, "/work/p 1", "p1", c.service_uuid);
        EXPECT_EQ(cmd.env, c.expected);
    }
}

TEST(LaunchCommand, EnvironmentLogMasksSecrets) {
    struct Case {
        const char* name;
        const char* value;
        bool from_override;
        std::string shown;
    };
    const Case cases[] = {
        {"ANTHROPIC_API_KEY", "", false, "***"},
        {"ANTHROPIC_API_KEY", "abcd", false, "***"},
        // A part only of a value long enough that the part gives little away.
        {"ANTHROPIC_API_KEY", "abcdefgh", false, "***"},
        {"OPENAI_API_KEY", "sk-proj-123456", false, "***"},
        {"OPENAI_API_KEY", "sk-proj-0123456789abcdefghij", false, "sk-p***"},
        {"GITHUB_TOKEN", "ghp_abcdef", false, "***"},
        {"DB_PASSWORD", "hunter22", false, "***"},
        {"ANTHROPIC_AUTH_TOKEN", "tok-12345", false, "***"},
        {"MY_SECRET", "\xC3\xA9\xC3\xA9\xC3\xA9", false, "***"},
        {"MY_SECRET", "\xC3\xA9\xC3\xA9\xC3\xA9-0123456789abcdefghij", false,
         "\xC3\xA9\xC3\xA9***"},
        {"ANTHROPIC_BASE_URL", "https://user:pw@api.example.com/v1?key=abc", false,
         shared_types::mask_url("https://user:pw@api.example.com/v1?key=abc")},
        {"PLAIN_FROM_OVERRIDE", "value-123", true, "***"},
        {"PATH", "/usr/bin:/bin", false, "/usr/bin:/bin"},
        // Addresses in other values keep no user information.
        {"npm_config_registry", "https://bob:pa,ss'w0rd@r.test/", false, "https://****@r.test/"},
        {"UV_INDEX_URL", "https://bob:q(1)x;y@pypi.test/simple/", false,
         "https://****@pypi.test/simple/"},
        {"HTTPS_PROXY", "bob:q(1)x;y@proxy.test:3128", false, "****@proxy.test:3128"},
        {"all_proxy", "socks5://bob:p w@proxy.test", false, "socks5://****@proxy.test"},
        {"MAINTAINER_EMAIL", "bob@mail.test", false, "bob@mail.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(env_value_for_log(c.name, c.value, c.from_override), c.shown);
    }
    EXPECT_EQ(shared_types::mask_url("https://user:pw@api.example.com/v1?key=abc").find("pw"),
              std::string::npos);
}

TEST(LaunchCommand, LaunchLogListsEntriesSortedWithTheirCount) {
    AgentCommand cmd;
    cmd.command = "agent";
    cmd.args = {"a"};
    cmd.env = {
        {"b", "2"}, {"ANTHROPIC_API_KEY", "sk-abcdefghijklmnopqrstuvwx"}, {"a", "1"}, {"Z", "z"}};
    cmd.override_names = {"Z"};
    base::log::ScopedCapture cap;
    log_launch(cmd, "/work/dir \"q\"");
    EXPECT_EQ(sacp_messages(cap), (std::vector<std::string>{
                                      "[SACP] 📋 启动 Agent 命令: agent [\"a\"]",
                                      "[SACP] 📋 工作目录: \"/work/dir \\\"q\\\"\"",
                                      "[SACP] 📋 传递给 Agent 的环境变量 (4 个):",
                                      "[SACP] 📋   ANTHROPIC_API_KEY = sk-a***",
                                      "[SACP] 📋   Z = ***",
                                      "[SACP] 📋   a = 1",
                                      "[SACP] 📋   b = 2",
                                  }));
}

}  // namespace
}  // namespace agent_abstraction::launcher
