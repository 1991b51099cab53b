/*
 * Builds the command, arguments and environment of one agent launch in a single AgentCommand that
 * is handed from step to step. choose_agent_command fills it from the default agent or a request's
 * override, add_launch_variables completes the environment with what depends on the project, and
 * log_launch prints the result. That order matters, since the later steps test or overwrite
 * entries the earlier ones left. The marks set at the start, `custom` and `override_names`, decide
 * how strictly the log masks each value.
 */
#include "agent_abstraction/launcher/agent_command.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "agent_config/config/mcp_servers.hpp"
#include "base/log/log.hpp"
#include "base/process/path_list.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/mask_url.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace agent_abstraction::launcher {

namespace fs = std::filesystem;

namespace {

// Searching resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: it would match at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// A program the request named is masked as its arguments are.
std::string command_for_log(const AgentCommand& cmd) {
    return cmd.custom ? shared_types::mask_given_args({cmd.command}).front() : cmd.command;
}

}  // namespace

AgentCommand choose_agent_command(
    const agent_config::ResolvedAgent& resolved,
    const std::optional<shared_types::ChatAgentServerConfig>& agent_server,
    const std::optional<shared_types::ModelProviderConfig>& model_provider) {
    AgentCommand cmd;
    cmd.env.insert(resolved.env.begin(), resolved.env.end());
    if (!agent_server) {
        cmd.command = resolved.command;
        cmd.args = resolved.args;
        MLOG_INFO(kSacpLog, "📋 [SACP] 使用默认 Agent: {} {}", cmd.command, args_for_log(cmd.args));
        return cmd;
    }
    // Each field falls back on its own: an override with only a command keeps the default's
    // arguments, while an args list that is present but empty removes them.
    cmd.command = agent_server->command.value_or(resolved.command);
    cmd.args = agent_server->args.value_or(resolved.args);
    // Set even when the command fell back to the default's, so the log then masks the whole
    // command line as given by a user.
    cmd.custom = true;
    if (agent_server->env) {
        for (const auto& [name, value] : *agent_server->env) {
            cmd.env.insert_or_assign(name, value);
            cmd.override_names.insert(name);
        }
    }
    // Runs after the merge and over the whole map, so placeholders in the default agent's entries
    // are filled as well as those in the override's.
    if (model_provider) {
        for (auto& [name, value] : cmd.env) {
            value =
                agent_config::fill_model_provider_placeholders(std::move(value), *model_provider);
        }
        MLOG_DEBUG(kSacpLog, "🔧 [SACP] 已替换自定义环境变量模板, model={}",
                   model_provider->default_model);
    }
    MLOG_INFO(kSacpLog, "🎯 [SACP] 使用自定义 Agent: agent_id={}, command={} {}",
              agent_server->agent_id_or_default(), command_for_log(cmd),
              args_for_log(cmd.args, true));
    return cmd;
}

std::vector<shared_types::acp::McpServer> choose_mcp_servers(
    const std::vector<shared_types::acp::McpServer>& from_start_config,
    const agent_config::ContextServers& configured) {
    // The two sources are not merged: a single server in the start config hides all the configured
    // ones.
    if (!from_start_config.empty()) {
        MLOG_INFO(kSacpLog, "📦 [SACP] 使用 AgentStartConfig 中的 MCP 服务器");
        return from_start_config;
    }
    if (!configured.empty()) {
        MLOG_INFO(kSacpLog, "📦 [SACP] 使用配置文件中的 MCP 服务器");
        return agent_config::build_mcp_servers(configured);
    }
    MLOG_INFO(kSacpLog, "📝 [SACP] 未配置 MCP 服务器");
    return {};
}

std::optional<std::string> build_agent_path(const std::optional<std::string>& runtime_path,
                                            const std::vector<fs::path>& system_dirs) {
    base::ChildPath path;
    // Order is search order: a program in a runtime directory wins over a system one of the same
    // name.
    for (const auto& dir : base::runtime_dirs(runtime_path)) {
        path.add(dir);
    }
    // Guards the log line only: a blank or non-UTF-8 value is not announced as the source of the
    // PATH.
    if (runtime_path && base::is_valid_utf8(*runtime_path) &&
        !base::trim_ascii(*runtime_path).empty()) {
        MLOG_INFO(kSacpLog, "[SACP] 📋 已从 MIREL_APP_RUNTIME_PATH 构建 PATH 环境变量");
    }
    path.add_existing(system_dirs);
    // On nullopt the caller sets no PATH entry, which leaves the child with the one it inherits
    // from this process.
    if (path.empty()) {
        return std::nullopt;
    }
    return path.value();
}

// An empty value fails too, as an empty path is not absolute.
bool usable_claude_config_dir(std::string_view value) {
    return base::is_valid_utf8(value) && fs::path(value).is_absolute();
}

void add_launch_variables(AgentCommand& cmd, const fs::path& working_dir,
                          const std::string& project_id,
                          const std::optional<std::string>& service_uuid) {
    // These two replace entries of the same name from the configuration or the request, whereas a
    // PATH that is already there is kept.
    cmd.env.insert_or_assign("AGENT_WORKING_DIR", base::to_valid_utf8(working_dir.native()));
    cmd.env.insert_or_assign("AGENT_PROJECT_ID", project_id);
    if (!cmd.env.contains("PATH")) {
        if (auto path = build_agent_path(base::process_env().get(base::kRuntimePathVar))) {
            cmd.env.insert_or_assign("PATH", std::move(*path));
        }
    }
    // Runs after the insertions above and before the CLAUDE_CONFIG_DIR test, which must judge the
    // final text: with id `ab12`, `/srv/{SERVICE_UUID}` becomes `/srv/ab12`. Without an id the
    // placeholder stays as it is.
    if (service_uuid) {
        for (auto& [name, value] : cmd.env) {
            replace_all(value, "{SERVICE_UUID}", *service_uuid);
        }
    }
    if (auto it = cmd.env.find("CLAUDE_CONFIG_DIR");
        it != cmd.env.end() && !usable_claude_config_dir(it->second)) {
        MLOG_WARN(kSacpLog,
                  "[SACP] ⚠️ 忽略无效的 CLAUDE_CONFIG_DIR（须为绝对路径）: {}",
                  shared_types::json::quote_text(it->second));
        cmd.env.erase(it);
    }
}

// The first matching rule wins, so a "*_BASE_URL" entry is masked as an address even when it came
// from the override.
std::string env_value_for_log(std::string_view name, std::string_view value, bool from_override) {
    if (name.ends_with("_BASE_URL")) {
        return shared_types::mask_url(value);
    }
    if (from_override || shared_types::looks_secret_key(name)) {
        return shared_types::mask_secret(value, shared_types::kPrefixOnly);
    }
    // A proxy is often written without a scheme ("user:pw@proxy:3128").
    if (name.size() >= 6 && base::iequals_ascii(name.substr(name.size() - 6), "_proxy")) {
        // Reached by `HTTPS_PROXY` and `https_proxy` alike; the length test before it keeps
        // `name.size() - 6` from wrapping around on short names.
        return base::mask_secrets_in_address(value);
    }
    return shared_types::mask_secret_value(value);
}

std::string args_for_log(const std::vector<std::string>& args, bool given) {
    std::vector<std::string> quoted;
    // Masking comes before quoting, so the masker sees the raw arguments and not their escaped
    // form.
    for (const auto& arg :
         given ? shared_types::mask_given_args(args) : shared_types::mask_secret_args(args)) {
        quoted.push_back(shared_types::json::quote_text(arg));
    }
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

void log_launch(const AgentCommand& cmd, const fs::path& working_dir) {
    MLOG_DEBUG(kSacpLog, "[SACP] 📋 启动 Agent 命令: {} {}", command_for_log(cmd),
               args_for_log(cmd.args, cmd.custom));
    MLOG_DEBUG(kSacpLog, "[SACP] 📋 工作目录: {}",
               shared_types::json::quote_text(working_dir.native()));
    MLOG_INFO(kSacpLog, "[SACP] 📋 传递给 Agent 的环境变量 ({} 个):", cmd.env.size());
    // Lists the agent's own entries only, not what it inherits. A name in `override_names` is
    // still masked as an override after add_launch_variables has replaced its value.
    for (const auto& [name, value] : cmd.env) {
        MLOG_INFO(kSacpLog, "[SACP] 📋   {} = {}", name,
                  env_value_for_log(name, value, cmd.override_names.contains(name)));
    }
}

}  // namespace agent_abstraction::launcher
