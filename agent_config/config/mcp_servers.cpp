/*
 * Turns context server definitions into stdio server entries for a new session. The session bus
 * address is looked up once and passed to every entry; each usable definition then gets its
 * command, its arguments (with diagnostics added for one particular proxy command) and an
 * environment. That environment starts from the definition's own variables, and later sources only
 * fill names still missing, so the order of the steps decides which value wins.
 */
#include "agent_config/config/mcp_servers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "agent_config/log_targets.hpp"
#include "agent_config/text_lines.hpp"
#include "base/log/log.hpp"
#include "base/process/env.hpp"
#include "base/process/path_list.hpp"
#include "base/util/read_file.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"

namespace agent_config {

namespace acp = shared_types::acp;

namespace {

constexpr std::string_view kDbusVar = "DBUS_SESSION_BUS_ADDRESS";
constexpr std::string_view kDbusKey = "DBUS_SESSION_BUS_ADDRESS=";
// A larger file is not an address file; keep the read bounded.
constexpr std::size_t kMaxDbusFileBytes = 64 * 1024;

struct MirrorRow {
    std::string_view child_var;
    std::string_view first;
    std::string_view second;
};
// Each row names the variable given to the child, then the two process variables tried in order.
// MCP_PROXY_PYPI_INDEX_URL backs two rows, so setting it alone gives the child both UV_INDEX_URL
// and PIP_INDEX_URL.
constexpr std::array<MirrorRow, 3> kMirrors = {{
    {"npm_config_registry", "npm_config_registry", "MCP_PROXY_NPM_REGISTRY"},
    {"UV_INDEX_URL", "UV_INDEX_URL", "MCP_PROXY_PYPI_INDEX_URL"},
    {"PIP_INDEX_URL", "PIP_INDEX_URL", "MCP_PROXY_PYPI_INDEX_URL"},
}};

// Set means present with a valid UTF-8 value; empty counts as set.
std::optional<std::string> env_var(std::string_view name) {
    auto value = base::process_env().get(name);
    // A value that is not valid UTF-8 is treated as unset, which lets callers move on to their
    // next source.
    if (value && !base::is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

// Removes every leading and trailing `c`, without requiring that the two sides match in number.
std::string_view strip_both(std::string_view s, char c) {
    while (!s.empty() && s.front() == c)
        s.remove_prefix(1);
    while (!s.empty() && s.back() == c)
        s.remove_suffix(1);
    return s;
}

// The key must open the line, so one starting with "export " does not match. For example,
// DBUS_SESSION_BUS_ADDRESS='unix:path=/tmp/bus'; loses its key, then the semicolon, then the
// quotes, and yields unix:path=/tmp/bus.
std::optional<std::string> address_from_text(std::string_view text) {
    auto line = first_line_where(text, [](std::string_view l) { return l.starts_with(kDbusKey); });
    if (!line)
        return std::nullopt;
    std::string_view value = base::trim_ascii(line->substr(kDbusKey.size()));
    // Semicolons go before quotes because a shell assignment ends with the semicolon outside the
    // closing quote; in the other order that quote would remain.
    while (value.ends_with(';'))
        value.remove_suffix(1);
    value = strip_both(value, '\'');
    value = strip_both(value, '"');
    return std::string(value);
}

// Reads the file only when nobody but us (or root) could have planted its content.
std::optional<std::string> read_trusted_file(const std::filesystem::path& file) {
    base::ReadFileOptions options;
    options.max_bytes = kMaxDbusFileBytes;
    options.truncate = true;
    options.no_follow = true;
    options.owned_by_us = true;
    options.not_shared_writable = true;
    auto text = base::read_file_bounded(file, options);
    // A failed read and invalid text both end as no address, so the caller cannot tell them apart.
    if (!text || !base::is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

bool has_name(const std::vector<acp::EnvVariable>& env, std::string_view name) {
    return std::any_of(env.begin(), env.end(), [&](const auto& v) { return v.name == name; });
}

// The first entry with a name wins. Names are compared exactly, including case.
void add_if_absent(std::vector<acp::EnvVariable>& env, std::string_view name, std::string value) {
    if (!has_name(env, name))
        env.push_back({std::string(name), std::move(value), {}});
}

// Runtime directories are added before the system ones, so they come first in the search path.
std::string child_path() {
    base::ChildPath path;
    for (const auto& dir : base::runtime_dirs())
        path.add(dir);
    path.add_existing(base::kSystemBinDirs);
    return path.value();
}

std::vector<acp::EnvVariable> child_env(const ContextServerConfig& config,
                                        const std::optional<std::string>& dbus_address) {
    std::vector<acp::EnvVariable> env;
    // The definition's variables go in first, which is what protects them from the additions
    // below.
    if (config.env) {
        for (const auto& [name, value] : *config.env)
            env.push_back({name, value, {}});
    }
    if (dbus_address)
        add_if_absent(env, kDbusVar, *dbus_address);
    for (const MirrorRow& row : kMirrors) {
        auto value = env_var(row.first);
        // The second name is tried only when the first is unset; an empty first value counts as
        // set and stops the search.
        if (!value)
            value = env_var(row.second);
        if (value)
            add_if_absent(env, row.child_var, std::move(*value));
    }
    // Checked before building the path, so a definition with its own PATH avoids that work. An
    // empty result is left out rather than passed as an empty PATH.
    if (!has_name(env, "PATH")) {
        std::string path = child_path();
        if (!path.empty())
            env.push_back({"PATH", std::move(path), {}});
    }
    if (auto home = env_var("HOME"))
        add_if_absent(env, "HOME", std::move(*home));
    return env;
}

// When the filter variable is set it decides alone, even if empty; the logger's level is asked
// only when it is unset. The match is by substring, so "info,net=debug" counts as debug for this
// purpose.
bool debug_wanted() {
    if (auto filter = env_var(base::log::Filter::kEnvVar)) {
        std::string lower = *filter;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower.find("debug") != std::string::npos || lower.find("trace") != std::string::npos;
    }
    return base::log::enabled(base::log::Level::Debug, kAgentLaunchLog);
}

bool contains(const std::vector<std::string>& args, std::string_view arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

}  // namespace

std::optional<std::string> read_dbus_session_address_from(const std::filesystem::path& file) {
    auto text = read_trusted_file(file);
    if (!text)
        return std::nullopt;
    return address_from_text(*text);
}

std::optional<std::string> read_dbus_session_address() {
    // An address variable that is set but empty is still returned, and the file is then not read.
    if (auto address = env_var(kDbusVar))
        return address;
    return read_dbus_session_address_from(std::filesystem::path(kDbusSessionEnvFile));
}

std::vector<std::string> add_mcp_proxy_diagnostics(std::string_view command,
                                                   std::vector<std::string> args) {
    // The command is compared whole, so a full path ending in mcp-proxy is left alone.
    if (command != "mcp-proxy" || !contains(args, "convert"))
        return args;
    if (!debug_wanted()) {
        MLOG_DEBUG(kMcpServersLog,
                   "[MCP] mcp-proxy convert 检测到，但日志级别非 debug，跳过诊断参数注入");
        return args;
    }
    // An existing flag ends the work here, so no log directory is added in that case either.
    if (contains(args, "--diagnostic")) {
        MLOG_DEBUG(kMcpServersLog, "[MCP] mcp-proxy convert 已有 --diagnostic 参数，跳过注入");
        return args;
    }
    args.emplace_back("--diagnostic");
    MLOG_INFO(kMcpServersLog, "[MCP] 为 mcp-proxy convert 追加 --diagnostic 参数");
    // Both spellings are recognised, "--log-dir X" as separate arguments and "--log-dir=X" as one.
    // A log file setting also suppresses the directory.
    const bool has_log_arg = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--log-dir" || a == "--log-file" || a.starts_with("--log-dir=") ||
               a.starts_with("--log-file=");
    });
    if (has_log_arg) {
        MLOG_DEBUG(kMcpServersLog, "[MCP] 用户已配置日志参数，跳过 --log-dir 注入");
        return args;
    }
    if (auto dir = env_var("MCP_PROXY_LOG_DIR")) {
        args.emplace_back("--log-dir");
        args.push_back(*dir);
        MLOG_INFO(kMcpServersLog, "[MCP] 为 mcp-proxy convert 追加 --log-dir {} 参数", *dir);
    }
    return args;
}

std::optional<acp::McpServer> build_mcp_server_entry(
    const std::string& name, const ContextServerConfig& config,
    const std::optional<std::string>& dbus_address) {
    // Past this check the command is known to be present, so it can be dereferenced below.
    if (!config.enabled || !config.command)
        return std::nullopt;
    acp::McpServerStdio entry;
    entry.name = name;
    entry.command = *config.command;
    // Without configured arguments the entry keeps an empty list; diagnostics could not apply
    // anyway, as they require "convert" among the arguments.
    if (config.args)
        entry.args = add_mcp_proxy_diagnostics(*config.command, *config.args);
    entry.env = child_env(config, dbus_address);
    return acp::McpServer(std::move(entry));
}

std::vector<acp::McpServer> build_mcp_servers(const ContextServers& servers) {
    const std::optional<std::string> dbus_address = read_dbus_session_address();
    std::vector<acp::McpServer> out;
    // The map is unordered, so the order of the resulting entries is unspecified.
    for (const auto& [name, config] : servers) {
        if (auto entry = build_mcp_server_entry(name, config, dbus_address)) {
            out.push_back(std::move(*entry));
        }
    }
    return out;
}

}  // namespace agent_config
