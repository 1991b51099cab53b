/*
 * Turns the settings store and the app data directory into the configuration each service starts
 * with. The store readers share one pattern: the outer result tells of a failed read, the inner
 * optional of an absent key, and each service decides whether these are fatal. The runner needs
 * its port and the LAN proxy needs all its settings, while the file server's port and the MCP
 * proxy's settings fall back to defaults. The caller's tag goes into log lines, not into the
 * returned errors.
 */
#include "zudad-ozizu-zavavu/services/service_settings.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/service/node_executable.hpp"
#include "mirel-agent-core/src/service/service.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "shared_types/model/secret_mask.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/settings/settings_keys.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"

namespace zudad {

namespace fs = std::filesystem;
using mirel_agent_core::kServicesLog;
using mirel_agent_core::ServiceType;

// For strings in configurations and logs: a path that is not valid UTF-8 may come out changed, so
// file system calls must keep using the fs::path.
std::string lossy_path(const fs::path& p) { return base::to_valid_utf8(p.string()); }

// Logs and returns the same text. The unexpected converts to whatever Result the calling reader
// returns, and the tag stays out of the error.
std::unexpected<base::Error> logged_failure(std::string_view tag, std::string text) {
    MLOG_ERROR(kServicesLog, "{}{}", tag, text);
    return base::fail(std::move(text));
}

base::Result<fs::path> service_data_dir(const AppContext& ctx) {
    auto data = ctx.app_data_dir();
    if (!data) return base::fail(fmt::format("获取应用数据目录失败: {}", data.error().message));
    return data;
}

base::Result<std::optional<std::uint16_t>> read_service_port(const AppContext& ctx,
                                                             ServiceType type) {
    switch (type) {
        case ServiceType::MirelFileServer: return read_store_port(ctx, settings::kFileServerPort);
        case ServiceType::Drovik: return read_store_port(ctx, settings::kAgentPort);
        case ServiceType::McpProxy: return read_store_port(ctx, settings::kMcpProxyPort);
        // The LAN proxy has no port of its own among these keys, so the answer is an empty value
        // and not an error; its server_port belongs to the server it connects to.
        case ServiceType::MirelLanproxy: break;
    }
    return std::optional<std::uint16_t>{};
}

// Nothing is created here, so the folder may not exist yet. With a data directory of /d and
// nothing stored, the answer is /d/workspace; a failed store read falls back the same way, and
// only a missing data directory makes this fail.
base::Result<fs::path> read_workspace_dir(const AppContext& ctx, std::string_view tag) {
    auto stored = read_store_string(ctx, settings::kWorkspaceDir);
    if (stored && *stored) {
        // The stored text is escaped for the log, since control characters could break up its
        // lines; the path itself is used unchanged.
        MLOG_INFO(kServicesLog, "{}找到 workspace_dir: {}", tag, base::log::escape_control(**stored));
        return fs::path(**stored);
    }
    if (!stored)
        MLOG_WARN(kServicesLog, "{}读取 workspace_dir 失败: {}，使用默认值", tag, stored.error().message);
    auto data = service_data_dir(ctx);
    if (!data) return std::unexpected(data.error());
    fs::path def = *data / "workspace";
    if (stored) MLOG_INFO(kServicesLog, "{}未找到 workspace_dir，使用默认值: {}", tag, lossy_path(def));
    return def;
}

// ---- agent runner ----

base::Result<RunnerSettings> read_runner_settings(const AppContext& ctx, std::string_view tag,
                                                  bool restart) {
    // `restart` changes only how port failures are reported: true logs them and adds the key's
    // name to a read error, false returns them unlogged. The port has no default, so an absent one
    // ends the read before the workspace is looked up.
    constexpr std::string_view kMissing = "配置缺失: setup.agent_port (Agent 服务端口)";
    auto port = read_service_port(ctx, ServiceType::Drovik);
    if (!port) {
        if (!restart) return std::unexpected(port.error());
        return logged_failure(tag, fmt::format("读取 setup.agent_port 失败: {}", port.error().message));
    }
    if (!*port) return restart ? logged_failure(tag, std::string(kMissing)) : base::fail(std::string(kMissing));
    MLOG_INFO(kServicesLog, "{}找到 agent_port: {}", tag, **port);
    auto workspace = read_workspace_dir(ctx, tag);
    if (!workspace) return std::unexpected(workspace.error());
    return RunnerSettings{**port, std::move(*workspace)};
}

// ---- file server ----

base::Result<mirel_agent_core::FileServerConfig> read_file_server_settings(const AppContext& ctx,
                                                                           std::string_view tag,
                                                                           std::string bin_path) {
    // Stays in force when the read fails or the key is absent; the first is logged as a warning,
    // the second as plain information.
    std::uint16_t port = settings::kDefaultFileServerPort;
    if (auto p = read_service_port(ctx, ServiceType::MirelFileServer); !p) {
        MLOG_WARN(kServicesLog, "{}读取 file_server_port 失败: {}，使用默认值 {}", tag, p.error().message,
                  settings::kDefaultFileServerPort);
    } else if (!*p) {
        MLOG_INFO(kServicesLog, "{}未找到 file_server_port，使用默认值: {}", tag,
                  settings::kDefaultFileServerPort);
    } else {
        port = **p;
        MLOG_INFO(kServicesLog, "{}找到 file_server_port: {}", tag, port);
    }
    auto ws = read_workspace_dir(ctx, tag);
    if (!ws) return std::unexpected(ws.error());
    auto data = service_data_dir(ctx);
    if (!data) return std::unexpected(data.error());
    // The same folder the runner gets as its projects_dir, so the name has to match wherever that
    // configuration is built.
    fs::path computer_ws = *ws / "computer-project-workspace";
    {
        std::error_code ec;
        if (!fs::exists(computer_ws, ec)) {
            fs::create_directories(computer_ws, ec);
            if (ec)
                return base::fail(fmt::format("创建 computer-project-workspace 目录失败: {}", ec.message()));
            MLOG_INFO(kServicesLog, "{}已创建 computer-project-workspace 目录", tag);
        }
    }
    // Output is captured unless the store holds a real boolean false. A store that does not open,
    // an absent key or a value of another type, such as the string "false", leaves this true.
    bool capture = true;
    if (auto store = open_settings_store(ctx)) {
        constexpr std::string_view key = settings::kFileServerCaptureOutput;
        auto value = (*store)->get(key);
        if (!value)
            MLOG_DEBUG(kServicesLog, "[Store] 键不存在: '{}'", key);
        else if (value->is_boolean()) {
            capture = value->get<bool>();
            MLOG_DEBUG(kServicesLog, "[Store] 成功读取 '{}' = {}", key, capture);
        } else
            MLOG_DEBUG(kServicesLog, "[Store] 键 '{}' 类型不是布尔，忽略", key);
    }
    mirel_agent_core::FileServerConfig fsc;
    fsc.bin_path = std::move(bin_path);
    fsc.port = port;
    fsc.env = "production";
    fsc.init_project_name = "mirel-template";
    // Project folders hang off the workspace and log folders off the data directory: with /w and
    // /d these become /w/project_init and /d/logs/project_logs. Moving the workspace therefore
    // leaves the logs where they were.
    fsc.init_project_dir = lossy_path(*ws / "project_init");
    fsc.upload_project_dir = lossy_path(*ws / "project_zips");
    fsc.project_source_dir = lossy_path(*ws / "project_workspace");
    fsc.dist_target_dir = lossy_path(*ws / "project_nginx");
    fsc.log_base_dir = lossy_path(*data / "logs" / "project_logs");
    fsc.computer_workspace_dir = lossy_path(computer_ws);
    fsc.computer_log_dir = lossy_path(*data / "logs" / "computer_logs");
    fsc.capture_output_to_log = capture;
    return fsc;
}

// ---- LAN proxy ----

base::Result<mirel_agent_core::LanproxyConfig> read_lanproxy_settings(
    const AppContext& ctx, std::string_view tag, std::string_view found_prefix,
    std::string_view key_missing) {
    // Nothing here has a default, so the first setting that is missing or unreadable ends the read
    // with a logged error. The binary is looked up last, so missing login data is reported before
    // a missing executable.
    mirel_agent_core::LanproxyConfig c;
    auto host = read_store_string(ctx, settings::kLanproxyServerHost);
    if (!host)
        return logged_failure(tag, fmt::format("读取 lanproxy.server_host 失败: {}", host.error().message));
    if (!*host)
        return logged_failure(tag, "配置缺失: lanproxy.server_host (lanproxy服务器地址) - "
                                   "请先登录以获取服务器配置");
    MLOG_INFO(kServicesLog, "{}找到 {}server_host: {}", tag, found_prefix,
              mirel_agent_core::address_for_log(**host));
    c.server_host = mirel_agent_core::strip_url_scheme(**host);
    MLOG_INFO(kServicesLog, "{}处理后的服务器地址: {}", tag,
              mirel_agent_core::address_for_log(c.server_host));

    auto port = read_store_port(ctx, settings::kLanproxyServerPort);
    if (!port)
        return logged_failure(tag, fmt::format("读取 lanproxy.server_port 失败: {}", port.error().message));
    if (!*port)
        return logged_failure(tag, "配置缺失: lanproxy.server_port (lanproxy服务器端口) - "
                                   "请先登录以获取服务器配置");
    c.server_port = **port;
    MLOG_INFO(kServicesLog, "{}找到 {}server_port: {}", tag, found_prefix, c.server_port);

    auto key = read_store_string(ctx, settings::kSavedKey);
    if (!key)
        return logged_failure(tag, fmt::format("读取 auth.saved_key 失败: {}", key.error().message));
    if (!*key) return logged_failure(tag, std::string(key_missing));
    c.client_key = **key;
    MLOG_INFO(kServicesLog, "{}找到 client_key: {}", tag,
              shared_types::mask_secret(c.client_key, shared_types::kSettingSecret));

    auto bin = lanproxy_binary_path(ctx);
    if (!bin)
        return logged_failure(tag, fmt::format("获取 lanproxy 可执行文件路径失败: {}", bin.error().message));
    c.bin_path = *bin;
    // Keeps the name from appearing twice in the line: the tag [Lanproxy] already carries it,
    // while another tag, such as the restart's, needs the word added.
    MLOG_DEBUG(kServicesLog, "{}{}可执行文件路径: {}", tag,
               tag == "[Lanproxy] " ? "" : "lanproxy ", c.bin_path);
    return c;
}

// ---- MCP proxy ----

namespace {

// setup.mcp_proxy_port, or 18099 when it is absent or unreadable; logged under `tag`.
std::uint16_t stored_mcp_proxy_port(const AppContext& ctx, std::string_view tag) {
    constexpr std::uint16_t kDefault = settings::kDefaultMcpProxyPort;
    auto stored = read_service_port(ctx, ServiceType::McpProxy);
    if (!stored) {
        MLOG_WARN(kServicesLog, "{}读取 mcp_proxy_port 失败: {}，使用默认值 {}", tag,
                  stored.error().message, kDefault);
        return kDefault;
    }
    if (!*stored) {
        MLOG_INFO(kServicesLog, "{}未找到 mcp_proxy_port，使用默认值: {}", tag, kDefault);
        return kDefault;
    }
    MLOG_INFO(kServicesLog, "{}找到 mcp_proxy_port: {}", tag, **stored);
    return **stored;
}

}  // namespace

// Port and configuration are settled separately, each with the caller's value first, then the
// stored one, then the default. It cannot fail: a store error only costs a warning.
McpProxySettings read_mcp_proxy_settings(const AppContext& ctx, std::string_view tag,
                                         std::optional<std::uint16_t> port,
                                         std::optional<std::string> config_json,
                                         const McpConfigTexts& texts) {
    McpProxySettings s;
    s.port = port ? *port : stored_mcp_proxy_port(ctx, tag);
    // A given configuration is taken as it stands, without a check and without being saved; the
    // stored one is then not read.
    if (config_json) {
        if (!texts.given.empty()) MLOG_INFO(kServicesLog, "{}{}", tag, texts.given);
        s.config_json = std::move(*config_json);
    } else if (auto stored = read_store_string(ctx, settings::kMcpProxyConfig); !stored) {
        // The text is known only at run time, hence fmt::runtime. One whose placeholders do not
        // fit the single argument would throw format_error here and not fail to compile.
        MLOG_WARN(kServicesLog, "{}{}", tag,
                  fmt::format(fmt::runtime(texts.read_failed), stored.error().message));
        s.config_json = mirel_agent_core::kDefaultMcpServersConfig;
    } else if (!*stored) {
        MLOG_INFO(kServicesLog, "{}{}", tag, texts.absent);
        s.config_json = mirel_agent_core::kDefaultMcpServersConfig;
    } else {
        MLOG_INFO(kServicesLog, "{}{}", tag, texts.found);
        s.config_json = std::move(**stored);
    }
    return s;
}

// Gives the same port as stored_mcp_proxy_port but writes no log lines about the choice.
std::uint16_t mcp_proxy_port_or_default(const AppContext& ctx) {
    auto stored = read_service_port(ctx, ServiceType::McpProxy);
    return stored && *stored ? **stored : settings::kDefaultMcpProxyPort;
}

mirel_agent_core::McpProxyConfig make_mcp_proxy_config(const AppContext& ctx, std::string bin_path,
                                                       std::uint16_t port, std::string config_json) {
    mirel_agent_core::McpProxyConfig c;
    c.bin_path = std::move(bin_path);
    c.port = port;
    // Loopback, so the proxy is reached from this machine only.
    c.host = "127.0.0.1";
    c.config_json = std::move(config_json);
    c.node_bin_path = mirel_agent_core::resolve_node_executable(ctx.env());
    c.log_dir = lossy_path(mirel_agent_core::app_log_dir(ctx.env()));
    // Where the MCP configuration rewrite runs npx servers from (npm/mcp_config).
    c.packages_dir = mcp_packages_dir(ctx);
    return c;
}

// Without a data directory this gives an empty value and not an error, so make_mcp_proxy_config
// can still complete its configuration.
std::optional<std::string> mcp_packages_dir(const AppContext& ctx) {
    if (auto data = ctx.app_data_dir())
        return lossy_path(*data);
    return std::nullopt;
}

}  // namespace zudad
