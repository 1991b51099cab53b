// What the agent worker makes of a message before any agent exists: the project path, the
// prompts and the MCP server choice.
#include "agent_abstraction/session/acp_worker.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "agent_config/config/prompt_templates.hpp"

namespace agent_abstraction::session {
namespace {

namespace fs = std::filesystem;

TEST(AcpWorkerTest, ProjectPathIsAbsoluteAndRebuiltWithoutResolving) {
    const fs::path cwd = fs::current_path();
    const struct {
        const char* in;
        fs::path out;
    } cases[] = {
        {"/a/./b/", "/a/b"},
        {"/a/../b", "/a/../b"},
        {"//a//b//", "/a/b"},
        {"work/p1", cwd / "work/p1"},
        {"", cwd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_project_path(c.in).string(), c.out.string());
    }
}

TEST(AcpWorkerTest, PromptsAndServersFromMessageAndConfiguration) {
    PromptMessage m;
    m.prompt = "fix";
    m.service_type = RunnerServiceType::ComputerAgentRunner;

    // No agent entry for the default id in this configuration: built-in prompt, text unchanged.
    m.system_prompt = "";
    auto plain = prepare_prompt(m);
    EXPECT_EQ(plain.options.system_prompt, agent_config::builtin_system_prompt());
    EXPECT_EQ(plain.prompt_text, "fix");
    EXPECT_FALSE(plain.options.resume_session_id.has_value());
    EXPECT_EQ(plain.options.service_type, RunnerServiceType::ComputerAgentRunner);

    // Overrides: system prompt as given; a template without the placeholder drops the text.
    m.system_prompt = "Be brief.";
    m.user_prompt = "Task: {user_prompt} (done)";
    EXPECT_EQ(prepare_prompt(m).options.system_prompt, "Be brief.");
    EXPECT_EQ(prepare_prompt(m).prompt_text, "Task: fix (done)");
    m.user_prompt = "no placeholder";
    EXPECT_EQ(prepare_prompt(m).prompt_text, "no placeholder");

    // An override with servers uses only its enabled ones; an empty one keeps the configured.
    shared_types::ChatAgentConfig config;
    config.agent_server = shared_types::ChatAgentServerConfig{};
    config.agent_server->command = "my-agent";
    auto no_servers = m;
    no_servers.agent_config_override = config;
    auto configured = prepare_prompt(no_servers);
    EXPECT_TRUE(configured.options.mcp_servers.empty());  // chrome-devtools is disabled there
    EXPECT_EQ(configured.options.agent_server_override, config.agent_server);
    config.context_servers["a"] = {"custom", true, "node", std::nullopt, std::nullopt};
    config.context_servers["b"] = {"custom", false, "node", std::nullopt, std::nullopt};
    m.agent_config_override = config;
    const auto servers = prepare_prompt(m).options.mcp_servers;
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(std::get<shared_types::acp::McpServerStdio>(servers[0]).name, "a");
}

}  // namespace
}  // namespace agent_abstraction::session
