/*
 * Puts the bundled Node.js and uv ahead of the user's own tools, for this process and for the
 * children it starts. runtime_path_entries finds the two directories; child_path_env joins them to
 * the current PATH and returns the text without writing it, while sync_runtime_env writes its
 * result into the context's table. The sync resolves what can fail before its first write, then
 * sets the mirrors, rebuilds PATH from the saved original, and registers the table's secrets last.
 */
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"

#include <filesystem>

#include "base/log/log.hpp"
#include "base/process/path_list.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"

namespace zudad {
namespace fs = std::filesystem;
using mirel_agent_core::address_for_log;
using mirel_agent_core::env_text;

base::Result<std::string> runtime_path_entries(const AppContext& ctx) {
    auto node = node_runtime_dir(ctx);
    if (!node)
        return std::unexpected(node.error());
    auto uv = uv_runtime_dir(ctx);
    if (!uv)
        return std::unexpected(uv.error());
    // Node.js contributes its "bin" subdirectory, uv the directory itself: /r/node and /r/uv give
    // "/r/node/bin:/r/uv".
    return base::to_valid_utf8((*node / "bin").string()) + ":" + base::to_valid_utf8(uv->string());
}

base::Result<std::string> child_path_env(const AppContext& ctx) {
    auto entries = runtime_path_entries(ctx);
    if (!entries)
        return entries;
    // An empty PATH adds nothing: a trailing ':' would put the working directory on npm's PATH.
    auto path = env_text(ctx.env(), "PATH").value_or("");
    return path.empty() ? *entries : *entries + ":" + path;
}

base::Result<> sync_runtime_env(const AppContext& ctx) {
    auto& env = ctx.env();
    auto data = ensure_app_data_dir(ctx);
    if (!data)
        return std::unexpected(data.error());
    auto runtime = runtime_path_entries(ctx);
    if (!runtime)
        return std::unexpected(runtime.error());
    std::string text = *runtime;
    std::error_code ec;
    // With the error_code overload a failed check counts as "not a directory", so the entry is
    // left out instead of an exception ending the sync.
    if (auto exe = ctx.executable_path(); exe && fs::is_directory(exe->parent_path(), ec))
        text += ":" + base::to_valid_utf8(exe->parent_path().string());
    if (auto bin = fs::path(*data) / "node_modules" / ".bin"; fs::is_directory(bin, ec))
        text += ":" + base::to_valid_utf8(bin.string());
    MLOG_DEBUG(kEnvSyncLog, "[EnvSync] MIREL_APP_RUNTIME_PATH: {}", text);
    (void)env.set(base::kRuntimePathVar, text);

    // A registry that is already set wins, and then the proxy's variable is left untouched as
    // well.
    if (!env_text(env, "npm_config_registry")) {
        auto registry = env_text(env, "MCP_PROXY_NPM_REGISTRY").value_or(std::string(kDefaultNpmRegistry));
        (void)env.set("npm_config_registry", registry);
        (void)env.set("MCP_PROXY_NPM_REGISTRY", registry);
        MLOG_INFO(kEnvSyncLog, "[EnvSync] 已设置 npm_config_registry={}",
                  address_for_log(registry));
    }
    // Only UV_INDEX_URL is tested; when it is missing, one address goes to all three variables, so
    // uv, pip and the proxy use the same index.
    if (!env_text(env, "UV_INDEX_URL")) {
        auto index = env_text(env, "MCP_PROXY_PYPI_INDEX_URL").value_or(std::string(kDefaultPypiIndex));
        (void)env.set("UV_INDEX_URL", index);
        (void)env.set("PIP_INDEX_URL", index);
        (void)env.set("MCP_PROXY_PYPI_INDEX_URL", index);
        MLOG_INFO(kEnvSyncLog, "[EnvSync] 已设置 UV_INDEX_URL={}", address_for_log(index));
    }

    // Read and saved in one step: a second first synchronisation running at the same time could
    // otherwise read the PATH this one has just rebuilt and save it as the original.
    bool saved_now = false;
    const std::string original = env.update([&saved_now](base::EnvMap& vars) {
        auto valid = [&vars](std::string_view name) -> const std::string* {
            auto it = vars.find(name);
            return it != vars.end() && base::is_valid_utf8(it->second) ? &it->second : nullptr;
        };
        // A saved value counts even when it is empty. Otherwise a second run would take the PATH
        // rebuilt by the first one as the original.
        if (const std::string* saved = valid("MIREL_ORIGINAL_PATH"))
            return *saved;
        const std::string* path = valid("PATH");
        // Copied before the insertion, since the pointer refers into the map that is about to
        // change.
        std::string value = path ? *path : std::string();
        vars.insert_or_assign("MIREL_ORIGINAL_PATH", value);
        saved_now = true;
        return value;
    });
    if (saved_now)
        MLOG_DEBUG(kEnvSyncLog, "[EnvSync] 保存原始 PATH: {}", original);
    // Built on the saved original, not on the current PATH, so repeated runs do not pile up
    // entries: "/r/uv" and "/usr/bin" give "/r/uv:/usr/bin" each time.
    const std::string path = text + ":" + original;
    (void)env.set("PATH", path);
    MLOG_DEBUG(kEnvSyncLog, "[EnvSync] 应用进程 PATH 已更新: {}", path);

    // A missing sidecar is no failure: MIREL_NODE_EXE keeps whatever it had and the sync goes on.
    if (auto node = node_sidecar_binary_path(ctx)) {
        (void)env.set("MIREL_NODE_EXE", *node);
        MLOG_DEBUG(kEnvSyncLog, "[EnvSync] 已设置 MIREL_NODE_EXE={}", *node);
    } else {
        MLOG_DEBUG(kEnvSyncLog, "[EnvSync] 未找到 node-runtime sidecar，继续使用 runtime node/PATH: {}",
                   node.error().display());
    }
    // Has to follow the writes above, because it works on a snapshot of the table and would miss
    // values set later.
    ctx.hold_environment_secrets();
    MLOG_DEBUG(kEnvSyncLog, "[EnvSync] 已同步 PATH 到应用内运行时目录");
    return {};
}

}  // namespace zudad
