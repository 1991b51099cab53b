#pragma once
// Finding the programs that come with the application (the sidecars, the Node.js and uv
// runtimes, application-private npm executables), plus version and port helpers. Each hit logs
// "[BinPath] {name} 找到({label}): {path}".
//
// Sidecar candidates, in order: "resource/binaries" and "resource 平铺" (the resource
// directory), "exe 同目录" and "exe/binaries" (the running executable's directory). Development
// builds add "manifest" (MIREL_APP_MANIFEST_DIR/binaries when that variable is set) and "cwd"
// (zudad-ozizu-zavavu/binaries below the working directory).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"

namespace zudad {

// The build's own target triple, the second name tried for every sidecar.
#if defined(__x86_64__)
inline constexpr std::string_view kTargetSuffix = "-x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
inline constexpr std::string_view kTargetSuffix = "-aarch64-unknown-linux-gnu";
#else
inline constexpr std::string_view kTargetSuffix = "-unknown-linux-gnu";
#endif

inline constexpr std::string_view kLookupLog = "zudad::env::lookups";

struct Candidate {
    std::filesystem::path path;
    std::string label;
};

// <resource dir>/resources, or "获取资源目录失败: {}".
base::Result<std::filesystem::path> app_resource_dir(const AppContext& ctx);
// <app resources>/node (its bin holds node and npm), else resources/node below the working
// directory, else below the source tree of a program run from its build tree (AppDirs::source).
base::Result<std::filesystem::path> node_runtime_dir(const AppContext& ctx);
// <app resources>/uv/bin, with the same fallbacks.
base::Result<std::filesystem::path> uv_runtime_dir(const AppContext& ctx);
// <node runtime>/bin/<name>; existence not tested.
base::Result<std::filesystem::path> node_runtime_bin(const AppContext& ctx, std::string_view name);

std::vector<Candidate> sidecar_candidates(const AppContext& ctx, std::string_view name);
// The first existing candidate, logged; nullopt without a log line.
std::optional<Candidate> pick_existing_candidate(const std::vector<Candidate>& candidates,
                                                 std::string_view name);
// The sidecar, or "未找到 {} 可执行文件".
base::Result<std::string> find_sidecar_binary(const AppContext& ctx, std::string_view name);
// node_modules/.bin/<name> in the application data directory (label "本地"), or
// "未找到 {} 可执行文件，{}" with the hint; "获取应用数据目录失败: {}" when the directory fails.
base::Result<std::string> app_local_bin_path(const AppContext& ctx, std::string_view name,
                                             std::string_view hint);

base::Result<std::string> lanproxy_binary_path(const AppContext& ctx);
base::Result<std::string> mcp_proxy_binary_path(const AppContext& ctx);
base::Result<std::string> file_server_binary_path(const AppContext& ctx);
// The Node.js sidecar `node-runtime` (used by sync_runtime_env), same two names.
base::Result<std::string> node_sidecar_binary_path(const AppContext& ctx);

// "mcp-proxy" -> "mcp-stdio-proxy"; other names unchanged.
std::string package_name_for_bin(std::string_view name);
// The sidecar that provides an npm package (mcp-stdio-proxy, mirel-file-server), unless the
// lookup failed or found an application-private npm install.
std::optional<std::string> app_sidecar_bin(const AppContext& ctx, std::string_view package);

// The version a program reports for "-V", else "--version": the first word that is digits or
// "v"s before a digit (the "v"s removed), else the whole trimmed output. Each run is bounded
// (10 s).
std::optional<std::string> probe_program_version(const std::string& program);

// True when a TCP listener can be bound on 127.0.0.1:port (address reuse on).
bool is_port_available(std::uint16_t port);

}  // namespace zudad
