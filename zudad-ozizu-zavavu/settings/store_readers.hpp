#pragma once
// How the backend reads settings: single keys of the shared settings store, fresh at every read,
// with their exact log lines. The backend never writes the store.
//
//   auto port = read_store_port(ctx, "setup.agent_port");      // Result<optional<uint16_t>>
//   if (!port) return fail(port.error());                       // type / range / open errors
//   if (!*port) … absent …
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/settings/json_debug_form.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/store/store.hpp"

namespace zudad {

// Log target of the "[Store]" lines.
inline constexpr std::string_view kStoreLog = "zudad::env::store";

// The store of mirel_store.bin in the application data directory (automatic save 100 ms).
base::Result<std::shared_ptr<SettingsStore>> open_settings_store(const AppContext& ctx);

// Absent key: nullopt. Errors: "无法打开 store 文件: {}", "值类型错误: '{}' 期望数字类型，实际类型: {}",
// "端口值越界: '{}' = {}，端口范围应为 0-65535".
base::Result<std::optional<std::uint16_t>> read_store_port(const AppContext& ctx,
                                                           std::string_view key);
// Absent key: nullopt; an empty string is a value. Errors: "无法打开 store 文件: {}",
// "值类型错误: '{}' 期望字符串类型，实际类型: {}".
base::Result<std::optional<std::string>> read_store_string(const AppContext& ctx,
                                                           std::string_view key);

// The application data directory, created with its parents when missing. Errors: the resolver's
// text, or "创建应用数据目录失败: {}".
base::Result<std::string> ensure_app_data_dir(const AppContext& ctx);

}  // namespace zudad
