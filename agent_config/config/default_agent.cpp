/*
 * Works out the command, arguments, environment and context servers an agent launch starts with.
 * The resolver takes its own copy of the embedded configuration and looks up the default agent id
 * in it. When the entry exists, its installation check runs first, then its fields are copied and
 * provider values filled into the environment; otherwise a fallback is assembled from the provider
 * and the process environment. Failures on the way are logged rather than returned, so the caller
 * gets a result either way.
 */
#include "agent_config/config/default_agent.hpp"

#include "agent_config/installer/installation_manager.hpp"
#include "agent_config/log_targets.hpp"
#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "base/process/env.hpp"
#include "base/process/which.hpp"

namespace agent_config {

namespace asio = boost::asio;
using shared_types::ModelProviderConfig;

namespace {

// Resuming the search behind the inserted text keeps a replacement that contains the pattern from
// looping. `from` must not be empty, since an empty pattern matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// An agent without a package name has nothing to install and is skipped without a log line.
asio::awaitable<void> check_installation(const AgentConfig& agent) {
    if (!agent.installation.package_name)
        co_return;
    InstallationManager manager;
    auto result = co_await manager.ensure_installed(agent.command, agent.installation);
    if (!result) {
        MLOG_WARN(kDefaultAgentLog,
                  "⚠️ [SACP] Agent 自动安装失败: {}，尝试继续启动",
                  result.error());
    } else if (result->already_installed) {
        MLOG_DEBUG(kDefaultAgentLog, "[SACP] Agent 已安装: {}", agent.agent_id);
    } else {
        MLOG_INFO(kDefaultAgentLog, "✅ [SACP] Agent 安装成功: {}", result->message);
    }
}

// Arguments and context servers stay empty here; just the command and environment are filled.
ResolvedAgent fallback_agent(const std::optional<ModelProviderConfig>& provider) {
    MLOG_WARN(kDefaultAgentLog,
              "⚠️ [SACP] 配置中未找到 claude-code-acp-ts，使用默认配置");
    ResolvedAgent agent;
    if (provider) {
        // Each provider value goes out under two variable names. An empty value sets neither, so
        // no blank key or URL is passed on.
        auto set_pair = [&](const std::string& value, const char* a, const char* b) {
            if (value.empty())
                return;
            agent.env[a] = value;
            agent.env[b] = value;
        };
        set_pair(provider->api_key, "ANTHROPIC_API_KEY", "OPENAI_API_KEY");
        set_pair(provider->base_url, "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL");
        set_pair(provider->default_model, "ANTHROPIC_MODEL", "OPENCODE_MODEL");
    }
    agent.env[base::log::Filter::kEnvVar] = "info";
    agent.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    // An explicit path wins over the PATH search; with neither, the bare id is used, so the
    // command is not left unset.
    if (auto path = base::process_env().get("CLAUDE_CODE_ACP_PATH")) {
        agent.command = *path;
    } else if (auto found = base::which(kDefaultAgentId)) {
        agent.command = found->string();
        MLOG_INFO(kDefaultAgentLog, "✅ [SACP] 在 PATH 中找到 {}: {}", kDefaultAgentId,
                  agent.command);
    } else {
        agent.command = std::string(kDefaultAgentId);
    }
    return agent;
}

}  // namespace

std::string fill_model_provider_placeholders(std::string value,
                                             const ModelProviderConfig& provider) {
    // Each pass scans the output of the previous one, so an API key containing
    // "{MODEL_PROVIDER_NAME}" would have that part replaced as well.
    replace_all(value, "{MODEL_PROVIDER_API_KEY}", provider.api_key);
    replace_all(value, "{MODEL_PROVIDER_BASE_URL}", provider.base_url);
    replace_all(value, "{MODEL_PROVIDER_DEFAULT_MODEL}", provider.default_model);
    replace_all(value, "{MODEL_PROVIDER_NAME}", provider.name);
    return value;
}

asio::awaitable<ResolvedAgent> resolve_default_agent(
    bool use_computer_config, std::optional<ModelProviderConfig> model_provider) {
    // `agent` points into this local copy, which lives in the coroutine frame and so outlasts the
    // co_await below.
    EmbeddedConfig config = load_embedded_config(use_computer_config);
    const AgentConfig* agent = config.find_agent(kDefaultAgentId);
    if (!agent)
        co_return fallback_agent(model_provider);

    MLOG_DEBUG(kDefaultAgentLog, "📋 [SACP] 加载默认 Agent 配置: {}", agent->agent_id);
    co_await check_installation(*agent);
    // Moving out the context servers leaves the agent entry intact, because `agent` points into a
    // different map of the same configuration.
    ResolvedAgent resolved{agent->command, agent->args, agent->env,
                           std::move(config.context_servers)};
    if (model_provider) {
        for (auto& [name, value] : resolved.env) {
            value = fill_model_provider_placeholders(std::move(value), *model_provider);
        }
    }
    // Assigned after the configured environment was copied, so it overrides a value set there.
    resolved.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    co_return resolved;
}

}  // namespace agent_config
