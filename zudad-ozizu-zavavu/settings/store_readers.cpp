/*
 * Reads one setting at a time from the settings store and turns it into a port number, a string or
 * an error. Both typed readers start in read_value, which opens the store, fetches the key and
 * logs the form of the value. An absent key travels as an empty optional inside a successful
 * Result, so callers test the Result first and the optional second. What the log shows depends on
 * the name of the key, while the value handed back is the stored one, unmasked.
 * ensure_app_data_dir stands apart and works on the data directory instead of the store.
 */
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"
#include "zudad-ozizu-zavavu/settings/settings_keys.hpp"

#include <filesystem>
#include <limits>

#include "base/log/log.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/service/mcp_proxy.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace zudad {
namespace fs = std::filesystem;
using PlainJson = nlohmann::json;

namespace {

// What a log line shows of a value: the MCP servers configuration redacted (tokens in its
// servers' env and headers), and no user information of an address. Other values are masked by
// the log itself, as every record is.
PlainJson shown_value(std::string_view key, const PlainJson& value) {
    // The redactions below work on text, and get_ref would throw for a value that is not a string.
    if (!value.is_string())
        return value;
    const auto& text = value.get_ref<const std::string&>();
    if (key == settings::kMcpProxyConfig)
        return PlainJson(mirel_agent_core::redact_mcp_config(text));
    // The server host is often written without a scheme ("user:pw@host").
    if (key == settings::kLanproxyServerHost || key == settings::kSetupNpmRegistry ||
        key == settings::kDependencyNpmRegistry)
        return PlainJson(base::mask_secrets_in_address(text));
    return value;
}

// Common start of both readers: open, get, log. nullopt value: absent key.
base::Result<std::optional<PlainJson>> read_value(const AppContext& ctx, std::string_view key) {
    auto store = open_settings_store(ctx);
    if (!store) {
        MLOG_WARN(kStoreLog, "[Store] 打开 store 文件失败: {}", store.error().display());
        return base::fail("无法打开 store 文件: {}", store.error().display());
    }
    MLOG_DEBUG(kStoreLog, "[Store] 成功打开 store 文件");
    auto value = (*store)->get(key);
    // Absence is a success, not an error, which lets a caller tell "nothing stored" (use a default
    // port) from a store that cannot be opened.
    if (!value) {
        MLOG_DEBUG(kStoreLog, "[Store] 键不存在: '{}'", key);
        return std::optional<PlainJson>{};
    }
    // Two layers of hiding meet here: shown_value redacts by exact key, then json_debug_form masks
    // by key name. The saved key passes the first unchanged and is masked by the second.
    MLOG_DEBUG(kStoreLog, "[Store] 找到键 '{}'，值类型: {}", key,
               json_debug_form(shown_value(key, *value), is_sensitive_key(key)));
    return value;
}

}  // namespace

base::Result<std::shared_ptr<SettingsStore>> open_settings_store(const AppContext& ctx) {
    return ctx.settings_store(StoreOptions{std::chrono::milliseconds(100)});
}

base::Result<std::optional<std::uint16_t>> read_store_port(const AppContext& ctx,
                                                           std::string_view key) {
    auto value = read_value(ctx, key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value) {
        MLOG_DEBUG(kStoreLog, "[Store] 端口键不存在: '{}'", key);
        return std::optional<std::uint16_t>{};
    }
    const PlainJson& v = **value;
    // is_number_integer is true for signed and unsigned integers but not for floats, so 60001.0 is
    // a type error. An unsigned value above the int64 maximum, such as 9223372036854775808, is
    // also reported as a type error, not as out of range, and is kept away from the cast below.
    const bool as_i64 = v.is_number_integer() &&
                        (!v.is_number_unsigned() ||
                         v.get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    const bool sensitive = is_sensitive_key(key);
    if (!as_i64) {
        auto form = json_debug_form(v, sensitive);
        MLOG_WARN(kStoreLog, "[Store] 值类型错误: '{}' 不是数字类型，实际类型: {}", key, form);
        return base::fail("值类型错误: '{}' 期望数字类型，实际类型: {}", key, form);
    }
    const std::int64_t n = v.is_number_unsigned()
                               ? static_cast<std::int64_t>(v.get<std::uint64_t>())
                               : v.get<std::int64_t>();
    // Used in the log lines and in the returned range error alike, so the number under a sensitive
    // key appears in none of them.
    const std::string shown = sensitive ? "****" : std::to_string(n);
    MLOG_DEBUG(kStoreLog, "[Store] 成功读取 '{}' = {}", key, shown);
    // The unsigned cast lets one comparison reject both ends: -1 becomes 18446744073709551615 and
    // fails, as 65536 does, while 0 and 65535 pass. After it the narrowing to uint16 loses
    // nothing.
    if (static_cast<std::uint64_t>(n) >= 65536) {
        MLOG_WARN(kStoreLog, "[Store] 端口值越界: '{}' = {}，端口范围应为 0-65535", key, shown);
        return base::fail("端口值越界: '{}' = {}，端口范围应为 0-65535", key, shown);
    }
    MLOG_DEBUG(kStoreLog, "[Store] 成功读取端口 '{}' = {}", key, shown);
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(n)};
}

base::Result<std::optional<std::string>> read_store_string(const AppContext& ctx,
                                                           std::string_view key) {
    auto value = read_value(ctx, key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<std::string>{};
    const PlainJson& v = **value;
    const bool sensitive = is_sensitive_key(key);
    // Nothing is converted: a number 8080 stored under a string key is an error, not "8080". The
    // check must also come before get_ref, which throws on another type.
    if (!v.is_string()) {
        auto form = json_debug_form(v, sensitive);
        MLOG_WARN(kStoreLog, "[Store] 值类型错误: '{}' 不是字符串类型，实际类型: {}", key, form);
        return base::fail("值类型错误: '{}' 期望字符串类型，实际类型: {}", key, form);
    }
    const auto& text = v.get_ref<const std::string&>();
    // "setup.mcp_proxy_config" contains none of the words is_sensitive_key looks for, so its
    // tokens are hidden here by shown_value alone.
    MLOG_DEBUG(kStoreLog, "[Store] 成功读取 '{}' = \"{}\"", key,
               sensitive ? shared_types::mask_secret(text, shared_types::kSettingSecret)
                         : base::log::escape_control(shown_value(key, v).get<std::string>()));
    return std::optional<std::string>{text};
}

base::Result<std::string> ensure_app_data_dir(const AppContext& ctx) {
    auto dir = ctx.app_data_dir();
    if (!dir)
        return std::unexpected(dir.error());
    std::error_code ec;
    // The error code of this check is not examined: a missing directory and a failed check both go
    // on to create_directories, whose own result decides.
    if (!fs::is_directory(*dir, ec)) {
        fs::create_directories(*dir, ec);
        if (ec)
            return base::fail("创建应用数据目录失败: {}", ec.message());
    }
    // The result is valid UTF-8 text, so for a directory name with other bytes it need not equal
    // the path on disk.
    return base::to_valid_utf8(dir->string());
}

}  // namespace zudad
