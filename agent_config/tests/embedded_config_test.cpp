/*
 * Tests the configuration documents built into the library and the JSON reader behind them. The
 * first group checks the two documents, picked by a bool, along with the rule that loading hands
 * out an independent copy while embedded_default_config returns a reference to one shared value.
 * The second group feeds hand-written documents to parse_embedded_config; for many of them
 * with_agent supplies a valid minimal agent, and the case adds the field whose accepted or refused
 * form it is about. The last test covers the start settings of an agent.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent_config/config/agent_start_config.hpp"
#include "agent_config/config/default_agent_config.hpp"
#include "agent_config/config/servers_config.hpp"

namespace agent_config {
namespace {

// Both documents carry these same entries. The braces are still in place because loading does not
// fill them; that happens when the agent is resolved with a provider.
const StringMap kAgentEnv = {{"ANTHROPIC_API_KEY", "{MODEL_PROVIDER_API_KEY}"},
                             {"ANTHROPIC_MODEL", "{MODEL_PROVIDER_DEFAULT_MODEL}"},
                             {"ANTHROPIC_BASE_URL", "{MODEL_PROVIDER_BASE_URL}"},
                             {"MIREL_LOG", "info"},
                             {"CLAUDE_CODE_MAX_TOKENS", "32768"}};

TEST(EmbeddedConfig, DefaultAgentsDocument) {
    const EmbeddedConfig config = load_embedded_config(false);
    ASSERT_EQ(config.agent_servers.size(), 1u);
    const AgentConfig* agent = config.find_agent("claude-code-acp-ts");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->agent_id, "claude-code-acp-ts");
    EXPECT_EQ(agent->command, "claude-code-acp-ts");
    EXPECT_TRUE(agent->args.empty());
    EXPECT_EQ(agent->env, kAgentEnv);
    EXPECT_EQ(agent->system_prompt, (SystemPromptConfig{SystemPromptSource::Embedded, "", true}));
    EXPECT_EQ(agent->user_prompt, (UserPromptConfig{"{user_prompt}", false}));
    EXPECT_EQ(agent->installation.package_manager.name(), "npm");
    EXPECT_EQ(agent->installation.package_name, "claude-code-acp-ts@latest");
    EXPECT_EQ(agent->installation.version, "latest");
    EXPECT_FALSE(agent->installation.validate_command);
    EXPECT_FALSE(agent->model_provider);
    EXPECT_TRUE(agent->enabled);
    EXPECT_EQ(agent->metadata,
              (StringMap{{"description", "Claude Code ACP Agent - Default configuration"},
                         {"version", "1.0.0"}}));

    ASSERT_EQ(config.context_servers.size(), 3u);
    for (const auto& [name, server] : config.context_servers) {
        EXPECT_TRUE(server.enabled) << name;
        EXPECT_EQ(server.source, "custom");
        // Comparing the optional with an empty map demands that env is present and empty; an unset
        // env would fail.
        EXPECT_EQ(server.env, StringMap{});
    }
    EXPECT_EQ(config.context_servers.at("context7").command, "bunx");
    EXPECT_EQ(config.context_servers.at("fetch").args,
              std::vector<std::string>{"mcp-server-fetch"});
    const auto& chrome = config.context_servers.at("chrome-devtools");
    EXPECT_EQ(chrome.command, "npx");
    ASSERT_TRUE(chrome.args);
    EXPECT_EQ(chrome.args->size(), 10u);
    EXPECT_EQ(chrome.args->at(1), "chrome-devtools-mcp@latest");
    EXPECT_EQ(chrome.args->back(), "--chrome-arg=--disable-extensions");
}

// Because this document lists claude-code-acp and not claude-code-acp-ts, a lookup of the default
// id fails, which is what leads the resolver to its fallback.
TEST(EmbeddedConfig, ComputerDocumentHasNoDefaultAgentId) {
    const EmbeddedConfig config = load_embedded_config(true);
    EXPECT_EQ(config.find_agent("claude-code-acp-ts"), nullptr);
    ASSERT_EQ(config.agent_servers.size(), 1u);
    const AgentConfig* agent = config.find_agent("claude-code-acp");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->command, "claude-code-acp");
    EXPECT_EQ(agent->env, kAgentEnv);
    EXPECT_EQ(agent->installation.package_name, "@zed-industries/claude-code-acp");
    EXPECT_EQ(agent->metadata.at("service_type"), "ComputerAgentRunner");
    EXPECT_EQ(agent->user_prompt, (UserPromptConfig{"{user_prompt}", false}));

    ASSERT_EQ(config.context_servers.size(), 3u);
    for (const auto& [name, server] : config.context_servers)
        EXPECT_FALSE(server.enabled) << name;
    EXPECT_EQ(config.context_servers.at("chrome-devtools").args,
              (std::vector<std::string>{"convert", "http://127.0.0.1:18099"}));
    EXPECT_EQ(config.context_servers.at("puppeteer").env,
              (StringMap{{"PUPPETEER_EXECUTABLE_PATH", "/usr/bin/chromium"}}));
}

TEST(EmbeddedConfig, CopiesAreIndependentOfEachOtherAndTheShared) {
    EmbeddedConfig a = load_embedded_config(false);
    EmbeddedConfig b = load_embedded_config(false);
    // Changes one value deep inside the copy and clears a whole map, so a copy that shared nested
    // data with b or with the shared value would be noticed.
    a.agent_servers.at("claude-code-acp-ts").env["X"] = "changed";
    a.context_servers.clear();
    EXPECT_EQ(b, embedded_default_config(false));
    EXPECT_FALSE(
        embedded_default_config(false).agent_servers.at("claude-code-acp-ts").env.contains("X"));
    EXPECT_EQ(embedded_default_config(false).context_servers.size(), 3u);
}

TEST(EmbeddedConfig, ConcurrentFirstUseSeesOneValue) {
    std::vector<const EmbeddedConfig*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it. Each thread writes its own
        // slot of a vector that no longer grows, so no lock is needed before the joins.
        threads.emplace_back([&, i] { seen[i] = &embedded_default_config(i % 2 == 0); });
    }
    for (auto& t : threads)
        t.join();
    // Even slots asked for one document and odd slots for the other: slot 5 has to hold the same
    // address as slot 1, and slots 0 and 1 must differ.
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], seen[i % 2]);
    EXPECT_NE(seen[0], seen[1]);
}

// The document lacks its last closing brace. EXPECT_DEATH matches stderr as a regular expression,
// hence the escaped dots, and GoogleTest runs suites whose names end in DeathTest ahead of the
// others, before the threads of the test above are started.
TEST(EmbeddedConfigDeathTest, BrokenEmbeddedDocumentStopsTheProcess) {
    EXPECT_DEATH(parse_embedded_or_die("default_agents.json", "{\"agent_servers\": {}"),
                 "Failed to parse embedded default_agents.json\\. This is a bug - please check "
                 "the JSON syntax\\.: .*line 1 column");
}

// The fields land after the closed installation object, so the text must be empty or start with a
// comma. The three braces at the end close the agent, the agent map and the document.
std::string with_agent(const std::string& agent_fields) {
    return R"({"agent_servers": {"a": {"agent_id": "a", "command": "c", "installation": )"
           R"({"package_manager": "npm"})" +
           agent_fields + "}}}";
}

TEST(ReadConfig, MinimalAgentTakesDefaults) {
    auto config = parse_embedded_config(with_agent(R"(, "agent_type": "claude")"));
    ASSERT_TRUE(config) << config.error().display();
    const AgentConfig& a = config->agent_servers.at("a");
    EXPECT_TRUE(a.args.empty());
    EXPECT_TRUE(a.env.empty());
    EXPECT_FALSE(a.system_prompt);
    EXPECT_FALSE(a.user_prompt);
    EXPECT_FALSE(a.model_provider);
    EXPECT_TRUE(a.enabled);
    EXPECT_TRUE(a.metadata.empty());
    EXPECT_EQ(a.installation,
              (InstallationConfig{PackageManager{PackageManager::Npm{}}, {}, {}, {}, {}, false}));
    EXPECT_TRUE(config->context_servers.empty());
}

TEST(ReadConfig, AcceptedForms) {
    struct Case {
        std::string doc;
        std::function<void(const EmbeddedConfig&)> check;
    };
    // The spelled-out return type keeps this a reference into the config; plain deduction would
    // copy the agent. at throws when the entry is missing, which fails the test.
    auto agent = [](const EmbeddedConfig& c) -> const AgentConfig& {
        return c.agent_servers.at("a");
    };
    const std::vector<Case> cases = {
        {R"({"agent_servers": {"a": {"agent_id": "a", "command": "c", "installation": {"package_manager": {"custom": "yarn"}}}}})",
         [&](const EmbeddedConfig& c) {
             EXPECT_EQ(agent(c).installation.package_manager.name(), "yarn");
         }},
        {R"({"agent_servers": {"a": {"agent_id": "a", "command": "c", "installation": {"package_manager": {"local": null}}}}})",
         [&](const EmbeddedConfig& c) {
             // A variant without data may be written as a plain string, like npm, or, as here, as
             // an object whose value is null.
             EXPECT_EQ(agent(c).installation.package_manager.name(), "local");
         }},
        {with_agent(R"(, "system_prompt": {})"),
         [&](const EmbeddedConfig& c) {
             // An empty object sets the prompt with its defaults, unlike null further down, which
             // leaves it unset.
             EXPECT_EQ(agent(c).system_prompt,
                       (SystemPromptConfig{SystemPromptSource::Embedded, "", true}));
         }},
        {with_agent(R"(, "system_prompt": {"source": {"custom": null}, "template": "T"})"),
         [&](const EmbeddedConfig& c) {
             EXPECT_EQ(agent(c).system_prompt,
                       (SystemPromptConfig{SystemPromptSource::Custom, "T", true}));
         }},
        {with_agent(R"(, "system_prompt": null, "user_prompt": null, "model_provider": null)"),
         [&](const EmbeddedConfig& c) {
             EXPECT_FALSE(agent(c).system_prompt);
             EXPECT_FALSE(agent(c).user_prompt);
             EXPECT_FALSE(agent(c).model_provider);
         }},
        {R"({"agent_servers": {"a": {"agent_id": "first", "command": "c", "installation": {"package_manager": "npm"}},)"
         R"( "a": {"agent_id": "second", "command": "c", "installation": {"package_manager": "npm"}}}})",
         [&](const EmbeddedConfig& c) {
             // In a map the later of two equal keys replaces the earlier one. A repeated field
             // inside an agent is refused instead, as the second command in RefusedDocuments
             // shows.
             EXPECT_EQ(c.agent_servers.size(), 1u);
             EXPECT_EQ(agent(c).agent_id, "second");
         }},
        {R"({"agent_servers": {}, "context_servers": {"s": {"source": "x", "enabled": true, "args": null, "metadata": {"n": [1]}}}})",
         [&](const EmbeddedConfig& c) {
             // Server args may be null, though null is refused for an agent's args. The unknown
             // metadata field is skipped whatever its shape, here an array inside an object.
             const auto& s = c.context_servers.at("s");
             EXPECT_FALSE(s.args);
             EXPECT_FALSE(s.command);
             EXPECT_FALSE(s.env);
         }},
        {with_agent(
             R"(, "model_provider": {"id": "1", "name": "glm", "base_url": "u", "api_key": "k", "requires_openai_auth": false, "default_model": "m"})"),
         [&](const EmbeddedConfig& c) {
             ASSERT_TRUE(agent(c).model_provider);
             EXPECT_EQ(agent(c).model_provider->api_key, "k");
             EXPECT_FALSE(agent(c).model_provider->api_protocol);
         }},
        {with_agent(
             R"(, "model_provider": {"id": "1", "name": "glm", "base_url": "u", "api_key": "k", "requires_openai_auth": true, "default_model": "m", "api_protocol": null})"),
         [&](const EmbeddedConfig& c) { EXPECT_FALSE(agent(c).model_provider->api_protocol); }},
        {" \n" + with_agent("") + "\n ", [](const EmbeddedConfig&) {}},
    };
    for (const Case& c : cases) {
        auto config = parse_embedded_config(c.doc);
        ASSERT_TRUE(config) << c.doc << "\n" << config.error().display();
        c.check(*config);
    }
}

TEST(ReadConfig, RefusedDocuments) {
    // Broken rules include null where a value is required, non-string values in string maps,
    // missing required fields, unknown names, a repeated field and text after the document. The
    // bare string custom fails because that variant needs a name along with it.
    const std::vector<std::string> docs = {
        with_agent(R"(, "args": null)"),
        with_agent(R"(, "metadata": {"n": 1})"),
        with_agent(R"(, "env": {"A": null})"),
        with_agent(R"(, "user_prompt": {"enabled": true})"),
        with_agent(R"(, "system_prompt": {"source": "other"})"),
        with_agent(R"(, "enabled": null)"),
        with_agent(R"(, "command": "again")"),
        with_agent(
            R"(, "model_provider": {"id": "1", "name": "n", "base_url": "u", "requires_openai_auth": false, "default_model": "m"})"),
        R"({"agent_servers": {"a": {"agent_id": "a", "command": "c", "installation": {"package_manager": "custom"}}}})",
        R"({"agent_servers": {"a": {"agent_id": "a", "command": "c", "installation": {"package_manager": "yarn"}}}})",
        R"({"agent_servers": {"a": {"agent_id": "a", "command": "c", "installation": null}}})",
        R"({"agent_servers": {"a": {"agent_id": "a", "command": "c"}}})",
        R"({"agent_servers": {}, "context_servers": {"s": {"source": "custom"}}})",
        R"({"agent_servers": {}, "context_servers": null})",
        R"({"context_servers": {}})",
        R"({"agent_servers": {}} trailing)",
        R"({"agent_servers": {"a": ["a", "c", [], {}, {"package_manager": "npm"}]}})",
        "",
    };
    for (const std::string& doc : docs) {
        auto config = parse_embedded_config(doc);
        EXPECT_FALSE(config) << doc;
        // The error may be read only when parsing failed, so the check is repeated here after the
        // non-fatal expectation. A position is demanded even for the empty document.
        if (!config) {
            EXPECT_NE(config.error().display().find("line "), std::string::npos) << doc;
        }
    }
}

TEST(AgentStartConfigTest, SessionTimeLimitAndCopies) {
    AgentStartConfig config;
    // With no limit set the accessor answers 100; the 5 assigned below takes its place.
    EXPECT_EQ(config.new_session_timeout(), 100u);
    config.new_session_timeout_secs = 5;
    // The inner pair starts with a string, so the JSON library builds an object with k mapped to
    // the array 1, 2. Pushing 3 into the original makes three elements there, and the copy must
    // still have two.
    config.extra_meta = nlohmann::json{{"k", {1, 2}}};
    config.mcp_servers.push_back(shared_types::acp::McpServerStdio{"s", "c", {"a"}, {}, {}});
    AgentStartConfig copy = config;
    config.extra_meta->at("k").push_back(3);
    std::get<shared_types::acp::McpServerStdio>(config.mcp_servers[0]).args.clear();
    EXPECT_EQ(copy.new_session_timeout(), 5u);
    EXPECT_EQ(copy.extra_meta->at("k").size(), 2u);
    EXPECT_EQ(std::get<shared_types::acp::McpServerStdio>(copy.mcp_servers[0]).args.size(), 1u);
}

}  // namespace
}  // namespace agent_config
