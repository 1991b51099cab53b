/*
 * Tests that pick the default agent, install it and fill its settings, with shell scripts in place
 * of npm and the agent. The fixture points PATH at a temporary folder, so a test decides what is
 * installed by writing or removing scripts there before it calls the resolver. The scripts append
 * their command lines to one log file, which shows what ran and in what order, while captured log
 * lines show which branch was taken. Coroutines run to their end inside run_sync, so both records
 * can be compared right after it returns.
 */
#include "agent_config/config/default_agent.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_config/installer/installation_manager.hpp"
#include "agent_config/tests/fake_bin.hpp"
#include "base/tests/test_support.hpp"
#include "base/log/capture.hpp"

namespace agent_config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using shared_types::ModelProviderConfig;
using testing::run_sync;
using testing::write_script;

ModelProviderConfig provider(std::string key, std::string url, std::string model) {
    ModelProviderConfig p{};
    p.id = "p1";
    p.name = "glm";
    p.base_url = std::move(url);
    p.api_key = std::move(key);
    p.default_model = std::move(model);
    return p;
}

constexpr const char* kSecret = "sk-secret-0123456789abcdef";

// PATH is a temp bin/ plus /bin for sh; the fake npm records its calls.
class DefaultAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temp folder comes first so that its scripts win over programs of the same name in
        // /bin. The caller's own PATH is left out.
        env_.set("PATH", (dir_ / "bin").string() + ":/bin");
        env_.set("FAKE_NPM_LOG", (dir_ / "calls.log").string());
        env_.unset("CLAUDE_CODE_ACP_PATH");
        // The echoed line has the shape name@version; the manager test expects its 0.9.1 as the
        // installed version, although the package asked for there has another name.
        write_script(dir_ / "bin" / "npm",
                     "echo \"npm $*\" >> \"$FAKE_NPM_LOG\"\necho '+ claude-code-acp-ts@0.9.1'\n");
    }
    // If no script has written the log yet, the stream fails to open and the result is an empty
    // string, so comparing with "" proves that nothing was recorded.
    std::string calls() const {
        std::ifstream in(dir_ / "calls.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool any_line_contains(const base::log::ScopedCapture& capture, std::string_view text) {
        for (const auto& line : capture.lines()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    testing::FakeBinDir tmp_{"default-agent-test"};
    const fs::path dir_ = tmp_.path();
    base::test::ScopedEnv env_;
};

// The agent is not on PATH, so the resolver installs it first. The expected environment is the
// five embedded entries with their placeholders filled, plus the traffic switch that the resolver
// adds.
TEST_F(DefaultAgentTest, ConfiguredAgentIsInstalledAndFilledIn) {
    base::log::ScopedCapture capture;
    ResolvedAgent agent = run_sync(resolve_default_agent(
        false, provider(kSecret, "https://api.example/{MODEL_PROVIDER_DEFAULT_MODEL}", "glm-4")));
    EXPECT_EQ(agent.command, "claude-code-acp-ts");
    EXPECT_TRUE(agent.args.empty());
    const StringMap expected = {{"ANTHROPIC_API_KEY", kSecret},
                                {"ANTHROPIC_MODEL", "glm-4"},
                                // the later replacement also fills what the base URL brought in
                                {"ANTHROPIC_BASE_URL", "https://api.example/glm-4"},
                                {"MIREL_LOG", "info"},
                                {"CLAUDE_CODE_MAX_TOKENS", "32768"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    EXPECT_EQ(agent.env, expected);
    EXPECT_EQ(agent.context_servers, load_embedded_config(false).context_servers);
    // Equality with the whole log also proves a single npm run. The embedded package name already
    // ends in @latest, and the separate version field must not add the suffix a second time.
    EXPECT_EQ(calls(), "npm install -g claude-code-acp-ts@latest\n");
    EXPECT_TRUE(
        capture.contains("DEBUG agent_config::config::default_agent: 📋 [SACP] 加载默认 Agent 配置: "
                         "claude-code-acp-ts"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_config::installer::manager: 📦 尝试安装 Agent: claude-code-acp-ts"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_config::installer::manager: 📦 开始安装 Agent: claude-code-acp-ts@latest via "
        "npm"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_config::config::default_agent: ✅ [SACP] Agent 安装成功: Successfully "
        "installed claude-code-acp-ts@latest"));
    EXPECT_FALSE(any_line_contains(capture, kSecret));
}

TEST_F(DefaultAgentTest, AlreadyInstalledRunsNothingAndKeepsTemplatesWithoutProvider) {
    // An executable with this name on PATH is enough to count as installed: the embedded entry has
    // no validation command, so no program is started. Without a provider the placeholders stay as
    // literal text.
    write_script(dir_ / "bin" / "claude-code-acp-ts", "exit 0\n");
    base::log::ScopedCapture capture;
    ResolvedAgent agent = run_sync(resolve_default_agent(false, std::nullopt));
    EXPECT_EQ(agent.env.at("ANTHROPIC_API_KEY"), "{MODEL_PROVIDER_API_KEY}");
    EXPECT_EQ(agent.env.at("ANTHROPIC_BASE_URL"), "{MODEL_PROVIDER_BASE_URL}");
    EXPECT_EQ(agent.env.at("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1");
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(capture.contains(
        "DEBUG agent_config::config::default_agent: [SACP] Agent 已安装: claude-code-acp-ts"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_config::installer::manager: ✅ Agent 已安装且验证通过: claude-code-acp-ts"));
}

TEST_F(DefaultAgentTest, FailedInstallIsLoggedAndLaunchGoesOn) {
    // Overwrites the npm from SetUp. The non-zero exit makes the install fail, and the stderr
    // text, with its newline, ends up in the warning; the resolver still returns the command so
    // that a launch can be tried.
    write_script(dir_ / "bin" / "npm", "echo 'E404 not found' >&2\nexit 1\n");
    base::log::ScopedCapture capture;
    ResolvedAgent agent = run_sync(resolve_default_agent(false, std::nullopt));
    EXPECT_EQ(agent.command, "claude-code-acp-ts");
    EXPECT_TRUE(
        capture.contains("WARN agent_config::config::default_agent: ⚠️ [SACP] Agent "
                         "自动安装失败: Installation "
                         "failed for 'claude-code-acp-ts@latest': E404 not found\n，尝试继续启动"));
}

// The computer document has no agent under the default id, so the resolver builds a fallback: no
// context servers, no install, and the provider's key and URL written under both the Anthropic and
// OpenAI variable names.
TEST_F(DefaultAgentTest, ComputerConfigFallsBackWithoutInstalling) {
    struct Case {
        std::optional<ModelProviderConfig> provider;
        std::optional<std::string> acp_path;
        bool on_path;
        StringMap expected_env;
        std::string expected_command;
    };
    const std::string on_path = (dir_ / "bin" / "claude-code-acp-ts").string();
    const StringMap base_env = {{"MIREL_LOG", "info"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    StringMap full = base_env;
    full.insert({{"ANTHROPIC_API_KEY", kSecret},
                 {"OPENAI_API_KEY", kSecret},
                 {"ANTHROPIC_BASE_URL", "https://u"},
                 {"OPENAI_BASE_URL", "https://u"},
                 {"ANTHROPIC_MODEL", "m"},
                 {"OPENCODE_MODEL", "m"}});
    // An empty key drops both key variables instead of passing empty ones, while URL and model
    // stay.
    StringMap no_key = full;
    no_key.erase("ANTHROPIC_API_KEY");
    no_key.erase("OPENAI_API_KEY");
    // The command is picked in this order: the path variable, then the full path of the program
    // found on PATH, then the bare name. The third case has both of the first two and gets
    // /opt/acp, a file the test does not create.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, base_env, "claude-code-acp-ts"},
        {provider(kSecret, "https://u", "m"), std::nullopt, true, full, on_path},
        {provider("", "https://u", "m"), "/opt/acp", true, no_key, "/opt/acp"},
    };
    for (const Case& c : cases) {
        fs::remove(on_path);
        if (c.on_path)
            write_script(on_path, "exit 0\n");
        if (c.acp_path) {
            env_.set("CLAUDE_CODE_ACP_PATH", *c.acp_path);
        } else {
            env_.unset("CLAUDE_CODE_ACP_PATH");
        }
        base::log::ScopedCapture capture;
        ResolvedAgent agent = run_sync(resolve_default_agent(true, c.provider));
        EXPECT_EQ(agent.command, c.expected_command);
        EXPECT_TRUE(agent.args.empty());
        EXPECT_EQ(agent.env, c.expected_env);
        EXPECT_TRUE(agent.context_servers.empty());
        EXPECT_TRUE(capture.contains(
            "WARN agent_config::config::default_agent: ⚠️ [SACP] 配置中未找到 "
            "claude-code-acp-ts，"
            "使用默认配置"));
        EXPECT_FALSE(any_line_contains(capture, kSecret));
    }
    EXPECT_EQ(calls(), "");
}

InstallationConfig npm_package(std::optional<std::vector<std::string>> validate = std::nullopt) {
    InstallationConfig c;
    c.package_manager = PackageManager{PackageManager::Npm{}};
    c.package_name = "tool-pkg";
    c.validate_command = std::move(validate);
    return c;
}

// The tool exists but its check exits with 1, which leads to a reinstall rather than an error. The
// result then describes the new install, so already_installed is false.
TEST_F(DefaultAgentTest, ManagerVerifiesThenReinstalls) {
    write_script(dir_ / "bin" / "tool", "exit 0\n");
    write_script(dir_ / "bin" / "check", "echo \"check $*\" >> \"$FAKE_NPM_LOG\"\nexit 1\n");
    InstallationManager manager;
    base::log::ScopedCapture capture;
    auto result =
        run_sync(manager.ensure_installed("tool", npm_package({{"check", "--ver", "a\"b"}})));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(result->already_installed);
    EXPECT_EQ(result->version, "0.9.1");
    // The order of the lines shows that the check ran before npm. The quote inside the argument
    // arrives unchanged, whereas the log message prints it escaped.
    EXPECT_EQ(calls(), "check --ver a\"b\nnpm install -g tool-pkg\n");
    EXPECT_TRUE(capture.contains(
        "DEBUG agent_config::installer::manager: 运行验证命令: check [\"--ver\", \"a\\\"b\"]"));
    EXPECT_TRUE(
        capture.contains("WARN agent_config::installer::manager: ⚠️ Agent "
                         "命令存在但验证失败，尝试重新安装: tool"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_config::installer::manager: ✅ Agent 安装成功: tool - Successfully installed "
        "tool-pkg"));
}

TEST_F(DefaultAgentTest, ManagerErrors) {
    InstallationManager manager;
    write_script(dir_ / "bin" / "tool", "exit 0\n");
    // A validation program that cannot start ends the check without an install.
    auto unstartable = run_sync(manager.ensure_installed("tool", npm_package({{"no-such-check"}})));
    ASSERT_FALSE(unstartable);
    EXPECT_TRUE(unstartable.error().display().starts_with("Command failed: no-such-check - "));

    InstallationConfig local = npm_package();
    local.package_manager = PackageManager{PackageManager::Local{}};
    base::log::ScopedCapture capture;
    auto unsupported = run_sync(manager.ensure_installed("missing-tool", local));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().display(), "Unsupported package manager: local");
    EXPECT_TRUE(capture.contains(
        "WARN agent_config::installer::manager: ❌ Agent 安装过程出错: missing-tool - "
        "Unsupported package manager: local"));

    InstallationConfig nameless = npm_package();
    nameless.package_name.reset();
    // Calling install_agent directly skips the presence check, so the missing name is what stops
    // it, ahead of any npm call.
    EXPECT_EQ(run_sync(manager.install_agent(nameless)).error().display(),
              "Configuration error: Package name is required");
    EXPECT_EQ(calls(), "");

    // A validation run that hangs is cut off and reported as a failed command.
    write_script(dir_ / "bin" / "hang", "exec sleep 300\n");
    // Far below the script's 300 seconds, so the limit decides the outcome. The script uses exec
    // so that sleep takes over the shell's process instead of running as its child.
    manager.validation_time_limit = std::chrono::milliseconds(300);
    auto hung = run_sync(manager.verify_installation("tool", npm_package({{"hang"}})));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().display(), "Command failed: hang - timed out after 300 ms");
}

// Replacements run in a fixed order, with the base URL ahead of the name: the URL brings in the
// name placeholder, which then becomes glm. The key placeholder appears twice and both are
// replaced.
TEST(FillPlaceholders, OrderAndRepeats) {
    ModelProviderConfig p = provider("K", "{MODEL_PROVIDER_NAME}", "M");
    EXPECT_EQ(fill_model_provider_placeholders(
                  "{MODEL_PROVIDER_API_KEY}/{MODEL_PROVIDER_API_KEY}|{MODEL_PROVIDER_BASE_URL}", p),
              "K/K|glm");
    EXPECT_EQ(fill_model_provider_placeholders("{MODEL_PROVIDER_API_KEY}", provider("", "", "")),
              "");
}

}  // namespace
}  // namespace agent_config
