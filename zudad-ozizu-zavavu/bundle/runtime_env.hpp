#pragma once
// The runtime environment of the application itself, set before a sidecar or npm start: PATH
// with the bundled Node.js and uv first, package-index mirrors, the Node.js sidecar. Writes go
// to the context's environment table (never setenv); each step is idempotent, so two runs, even
// concurrent ones, leave the same environment.
#include <string>
#include <string_view>

#include "agent_config/installer/npm_run.hpp"
#include "base/result.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"

namespace zudad {

inline constexpr std::string_view kEnvSyncLog = "zudad::env::runtime_env";

// Used only when neither the standard variable nor its MCP_PROXY_ counterpart is set: the mirror,
// written without its final '/'.
inline constexpr std::string_view kDefaultNpmRegistry =
    agent_config::kMirrorNpmRegistry.substr(0, agent_config::kMirrorNpmRegistry.size() - 1);
inline constexpr std::string_view kDefaultPypiIndex = "https://mirrors.aliyun.com/pypi/simple/";

// Fails only when the data or resource directory cannot be resolved (environment unchanged).
base::Result<> sync_runtime_env(const AppContext& ctx);
// "<node runtime>/bin:<uv runtime>".
base::Result<std::string> runtime_path_entries(const AppContext& ctx);
// runtime_path_entries + ":" + the current PATH.
base::Result<std::string> child_path_env(const AppContext& ctx);

}  // namespace zudad
