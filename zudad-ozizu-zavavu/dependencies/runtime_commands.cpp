/*
 * Finds the Node.js and uv programs among the application's resources, runs them with --version
 * and turns the outcome into result records; it also gathers the inputs of the preflight check.
 * Installing here downloads and copies nothing: it checks that the program exists and runs, then
 * syncs the runtime environment. Most failures travel inside a record with success or installed
 * set to false, while a Result error is kept for a base directory that cannot be determined.
 * Programs and the preflight run on the blocking pool, with their inputs held in the awaiting
 * coroutine's frame.
 */
#include "zudad-ozizu-zavavu/dependencies/runtime_commands.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/util/secret_text.hpp"
#include "base/util/semver.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/dependency/node.hpp"
#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"
#include "mirel-agent-core/src/preflight/preflight.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/settings/settings_keys.hpp"

namespace zudad {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using mirel_agent_core::NodeError;
using mirel_agent_core::ProbeRun;

namespace {
constexpr const char* kRuntimeLog = "zudad::runtime";

// Keeps the key in the object with a null value when there is no text, so readers of the JSON find
// the same keys in each answer.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Linux file names are plain bytes and need not be UTF-8, while nlohmann's dump throws on invalid
// UTF-8 by default. Paths bound for messages and logs therefore pass through here.
std::string path_text(const fs::path& p) {
    return base::to_valid_utf8(p.string());
}

// `program --version` in the application's environment, on the blocking pool.
awaitable<ProbeRun> run_version(AppContext& ctx, fs::path program) {
    mirel_agent_core::ProbeContext probe;
    probe.env = ctx.env().snapshot();
    // The job captures references, so the probe context and the path string must stay in this
    // frame until the await is over.
    const mirel_agent_core::ProbeContext& pc = probe;
    const std::string path = program.string();
    auto job = [&pc, &path] { return mirel_agent_core::run_probe(pc, path, {"--version"}); };
    co_return co_await ctx.runtime().spawn_blocking(job);
}

// Without a home directory the paths built on it become relative to the working directory: the
// terminal script would go to ./.local/bin/env.
fs::path home_or_dot(const AppContext& ctx) {
    auto home = ctx.home_dir();
    return home ? *home : fs::path(".");
}

// Checks the bundled Node.js directory and writes the terminal script; the verified version.
awaitable<std::expected<std::string, NodeError>> verify_node_resources(AppContext& ctx,
                                                                      fs::path dir) {
    MLOG_INFO(kRuntimeLog, "[NodeInstaller] 验证打包的 Node.js 资源: {}", path_text(dir));
    if (!mirel_agent_core::path_exists(dir))
        co_return std::unexpected(NodeError::make(
            NodeError::Kind::InstallFailed, "打包的 Node.js 资源目录不存在: " + path_text(dir)));
    fs::path node = dir / "bin" / "node";
    if (!mirel_agent_core::path_exists(node))
        co_return std::unexpected(NodeError::make(
            NodeError::Kind::InstallFailed, "打包的 Node.js 二进制文件不存在: " + path_text(node)));
    auto run = co_await run_version(ctx, node);
    // A program that could not be started has a start_error to report; one that ran and failed
    // gets a fixed text below. Testing started first keeps the two apart.
    if (!run.started)
        co_return std::unexpected(NodeError::make(NodeError::Kind::CommandFailed, run.start_error));
    if (!run.success)
        co_return std::unexpected(
            NodeError::make(NodeError::Kind::CommandFailed, "node --version failed"));
    // An output of "v22.1.0" and a line feed becomes "22.1.0"; the log lines put the v back
    // themselves.
    std::string version(mirel_agent_core::strip_leading_v(base::trim_ascii(run.out)));
    MLOG_INFO(kRuntimeLog, "[NodeInstaller] Node.js 资源验证通过: v{} at {}", version,
              path_text(node));
    // The script is a convenience for terminals, so a failure to write it is only logged and the
    // verified version is still returned.
    if (auto written = write_terminal_env_script(home_or_dot(ctx)); !written)
        MLOG_WARN(kRuntimeLog, "写入本地 env 脚本失败（不影响使用）: {}",
                  written.error().display());
    co_return version;
}

}  // namespace

nlohmann::ordered_json RuntimeVersionResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["installed"] = installed;
    j["version"] = text_or_null(version);
    j["meetsRequirement"] = meets_requirement;
    return j;
}

nlohmann::ordered_json RuntimeInstallResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["success"] = success;
    j["version"] = text_or_null(version);
    j["error"] = text_or_null(error);
    return j;
}

base::Result<bool> write_terminal_env_script(const fs::path& home) {
    fs::path dir = home / ".local" / "bin";
    fs::path script = dir / "env";
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as present. It is then
    // no regular file and is left alone, and so is an entry whose status cannot be read.
    if (fs::symlink_status(script, ec).type() != fs::file_type::not_found) {
        // Only a regular file that starts with our own comment line is ours to replace.
        std::ifstream in(script, std::ios::binary);
        std::string first;
        std::getline(in, first);
        // The prefix must stay equal to the start of kTerminalEnvScript. If only one of them
        // changed, a later run would take our own script for a foreign one and never update it.
        if (!fs::is_regular_file(fs::symlink_status(script, ec)) || !first.starts_with("# MiRel: ")) {
            MLOG_INFO(kRuntimeLog, "[NodeInstaller] {} 已存在且不是本应用写入的，保留原文件",
                      path_text(script));
            return false;
        }
    }
    fs::create_directories(dir, ec);
    // create_directories also returns false when the directory is already there, so the error code
    // is what tells a failure.
    if (ec)
        return base::fail(ec.message());
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    // The flush brings a delayed write error, such as a full disk, to light before true is
    // returned.
    if (!out || !out.write(kTerminalEnvScript.data(),
                           static_cast<std::streamsize>(kTerminalEnvScript.size())) ||
        !out.flush())
        return base::fail(std::error_code(errno, std::generic_category()).message());
    return true;
}

awaitable<base::Result<NodeVersionResult>> dependency_node_detect(AppContext& ctx) {
    auto dir = node_runtime_dir(ctx);
    if (!dir)
        co_return std::unexpected(dir.error());
    fs::path node = *dir / "bin" / "node";
    // A missing program or a failed run is an ordinary answer, not an error: the default record
    // says not installed, without a version.
    if (!mirel_agent_core::path_exists(node))
        co_return NodeVersionResult{};
    auto run = co_await run_version(ctx, node);
    if (!run.success)
        co_return NodeVersionResult{};
    std::string version(mirel_agent_core::strip_leading_v(base::trim_ascii(run.out)));
    // A version that is too old still counts as installed; only meets_requirement turns false.
    bool meets = base::version_at_least(version, mirel_agent_core::kNodeMinimumVersion);
    MLOG_INFO(kRuntimeLog, "[NodeDetect] app runtime node: v{} (满足要求: {})", version, meets);
    co_return NodeVersionResult{true, version, meets};
}

awaitable<base::Result<UvVersionResult>> dependency_uv_detect(AppContext& ctx) {
    auto dir = uv_runtime_dir(ctx);
    if (!dir)
        co_return std::unexpected(dir.error());
    fs::path uv = *dir / "uv";
    if (!mirel_agent_core::path_exists(uv))
        co_return UvVersionResult{};
    auto run = co_await run_version(ctx, uv);
    if (!run.success)
        co_return UvVersionResult{};
    auto words = mirel_agent_core::words(base::trim_ascii(run.out));
    // uv prints its name before the version: "uv 0.5.1" gives the words "uv" and "0.5.1", and the
    // second is compared with kUvMinimumVersion. With fewer than two words there is no version to
    // compare, so uv is reported as not installed.
    if (words.size() < 2)
        co_return UvVersionResult{};
    std::string version(words[1]);
    bool meets = base::version_at_least(version, kUvMinimumVersion);
    MLOG_INFO(kRuntimeLog, "[UvDetect] 本地 uv: v{} (满足要求: {})", version, meets);
    co_return UvVersionResult{true, version, meets};
}

awaitable<base::Result<NodeInstallResult>> node_install_auto(AppContext& ctx) {
    MLOG_INFO(kRuntimeLog, "[NodeInstall] 开始自动安装 Node.js...");
    auto resources = ctx.resource_dir();
    if (!resources)
        co_return base::fail("获取资源目录失败: {}", resources.error().display());
    std::error_code ec;
    fs::path packed = *resources / "resources" / "node";
    // The error_code overload does not throw when the working directory cannot be read; it yields
    // an empty path, which leaves the relative path resources/node.
    fs::path dev = fs::current_path(ec) / "resources" / "node";
    // Only a program run from a build tree knows its source tree; elsewhere this candidate is
    // an empty path, which exists nowhere.
    const auto tree = ctx.source_dir();
    const fs::path source = tree ? *tree / "resources" / "node" : fs::path();
    std::optional<fs::path> chosen;
    // The first directory that exists wins: packaged resources, then the working directory, then
    // the source tree. The choice is final, so if the program in it fails verification the later
    // candidates are not tried.
    if (mirel_agent_core::path_exists(packed)) {
        MLOG_DEBUG(kRuntimeLog, "[NodeInstall] 使用打包资源路径: {}", path_text(packed));
        chosen = packed;
    } else if (mirel_agent_core::path_exists(dev)) {
        MLOG_DEBUG(kRuntimeLog, "[NodeInstall] 使用开发模式资源路径: {}", path_text(dev));
        chosen = dev;
    } else if (mirel_agent_core::path_exists(source)) {
        // This branch needs a non-empty source path, which exists only when tree holds a value, so
        // tree can be dereferenced here.
        MLOG_INFO(kRuntimeLog, "[NodeInstall] 使用源码目录 {} 的资源路径: {}", path_text(*tree),
                  path_text(source));
        chosen = source;
    }
    if (!chosen)
        co_return NodeInstallResult{false, std::nullopt,
                                    fmt::format("Node.js 资源文件未找到: {} / {} / {}",
                                                path_text(packed), path_text(dev),
                                                path_text(source))};
    auto verified = co_await verify_node_resources(ctx, *chosen);
    if (!verified) {
        std::string text = verified.error().display();
        MLOG_ERROR(kRuntimeLog, "[NodeInstall] 安装失败: {}", text);
        co_return NodeInstallResult{false, std::nullopt, "安装失败: " + text};
    }
    // The environment is synced only after the verification has passed. Its result is dropped, so
    // a failed sync does not change the answer.
    MLOG_INFO(kRuntimeLog, "[NodeInstall] 安装成功: v{} at {}", *verified,
              path_text(*chosen / "bin" / "node"));
    (void)sync_runtime_env(ctx);
    co_return NodeInstallResult{true, *verified, std::nullopt};
}

awaitable<base::Result<UvInstallResult>> uv_install_auto(AppContext& ctx) {
    MLOG_INFO(kRuntimeLog, "[UvInstall] 验证打包的 uv 资源...");
    auto dir = uv_runtime_dir(ctx);
    if (!dir)
        co_return std::unexpected(dir.error());
    fs::path uv = *dir / "uv";
    if (!mirel_agent_core::path_exists(uv)) {
        MLOG_ERROR(kRuntimeLog, "[UvInstall] uv 资源不存在: {}", path_text(uv));
        co_return UvInstallResult{false, std::nullopt, "uv 资源不存在: " + path_text(uv)};
    }
    auto run = co_await run_version(ctx, uv);
    if (!run.started) {
        MLOG_ERROR(kRuntimeLog, "[UvInstall] 执行 uv --version 失败: {}", run.start_error);
        co_return UvInstallResult{false, std::nullopt, "执行失败: " + run.start_error};
    }
    if (!run.success) {
        MLOG_ERROR(kRuntimeLog, "[UvInstall] 获取 uv 版本失败: {}", run.err);
        // uv's own words reach the page, which the log's door does not guard.
        co_return UvInstallResult{false, std::nullopt,
                                  "获取版本失败: " + base::mask_secrets_in_line(run.err)};
    }
    auto trimmed = base::trim_ascii(run.out);
    auto words = mirel_agent_core::words(trimmed);
    // More lenient than the detection: output of a single word, such as "0.5.1", is taken whole as
    // the version, and no minimum is checked. Empty output gives an empty version with success
    // still true.
    std::string version(words.size() >= 2 ? words[1] : trimmed);
    MLOG_INFO(kRuntimeLog, "[UvInstall] uv 已就绪: v{} at {}", version, path_text(uv));
    (void)sync_runtime_env(ctx);
    co_return UvInstallResult{true, version, std::nullopt};
}

awaitable<base::Result<nlohmann::ordered_json>> preflight_check(AppContext& ctx) {
    auto data = ctx.app_data_dir();
    if (!data)
        co_return base::fail("获取应用数据目录失败: {}", data.error().display());
    mirel_agent_core::PreflightInputs in;
    // The reader's answer has two layers, a result and an optional inside it. A failed read and an
    // unset key both give the fallback, so unreadable settings do not stop the check.
    auto port = [&ctx](std::string_view key, std::uint16_t fallback) {
        auto read = read_store_port(ctx, key);
        return read && *read ? **read : fallback;
    };
    in.file_server_port = port(settings::kFileServerPort, settings::kDefaultFileServerPort);
    in.agent_port = port(settings::kAgentPort, settings::kDefaultAgentPort);
    in.mcp_proxy_port = port(settings::kMcpProxyPort, settings::kDefaultMcpProxyPort);
    auto workspace = read_store_string(ctx, settings::kWorkspaceDir);
    // An unset or unreadable workspace setting falls back to the data directory: with data at /d
    // the workspace is /d/workspace. The cache directory below falls back in the same way to
    // /d/cache.
    in.workspace_dir = workspace && *workspace ? fs::path(**workspace) : *data / "workspace";
    in.log_dir = *data / "logs";
    auto cache = ctx.app_cache_dir();
    in.cache_dir = cache ? *cache : *data / "cache";
    in.home_dir = home_or_dot(ctx);
    in.path_env = ctx.env().get("PATH").value_or("");
    in.port_available = is_port_available;
    // The inputs are complete before the job starts and are not touched afterwards, because the
    // pool thread reads them through this reference while the coroutine waits.
    const mirel_agent_core::PreflightInputs& inputs = in;
    auto job = [&inputs] { return mirel_agent_core::run_preflight(inputs); };
    auto result = co_await ctx.runtime().spawn_blocking(job);
    co_return result.to_json();
}

}  // namespace zudad
