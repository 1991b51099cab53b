/*
 * Finds bundled programs and runtime directories by testing a fixed order of places on disk.
 * Sidecar lookups build a candidate list, take the first path that exists, and try the name again
 * with the target suffix; two of them then fall back to the npm install in the application data
 * directory. Runtime directories go through runtime_dir, which has its own fallbacks for
 * development runs. Nothing is cached, so each call looks at the disk again. probe_program_version
 * stands apart: it runs a program and reads the version from its output.
 */
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"

#include "mirel-agent-core/src/utils/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"

namespace zudad {
namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) {
    return base::to_valid_utf8(p.string());
}

std::optional<fs::path> current_dir() {
    // The error_code form keeps a working directory that was deleted or cannot be read from
    // throwing; it gives nullopt instead.
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec)
        return std::nullopt;
    return cwd;
}

bool path_exists(const fs::path& p) {
    // An error while testing, such as a directory that may not be searched, counts as not
    // existing, and the search goes on.
    std::error_code ec;
    return fs::exists(p, ec);
}

// The runtime directory `parts` below the application resources, with the development
// fallbacks of a source-tree run.
base::Result<fs::path> runtime_dir(const AppContext& ctx, const fs::path& parts,
                                   std::string_view what) {
    auto resources = app_resource_dir(ctx);
    if (!resources)
        return std::unexpected(resources.error());
    // With the resource directory /opt/app and `parts` "uv/bin", the places tried are
    // /opt/app/resources/uv/bin, then resources/uv/bin below the working directory, then the same
    // below the source tree.
    fs::path packed = *resources / parts;
    if (path_exists(packed))
        return packed;
    // If the working directory is unknown, the path stays relative.
    fs::path dev = current_dir().value_or(fs::path()) / "resources" / parts;
    if (path_exists(dev)) {
        MLOG_DEBUG(kLookupLog, "[Runtime] 使用开发模式 {} 路径: {}", what, text_of(dev));
        return dev;
    }
    if (auto tree = ctx.source_dir()) {
        fs::path source = *tree / "resources" / parts;
        if (path_exists(source)) {
            MLOG_DEBUG(kLookupLog, "[Runtime] 使用源码目录 {} 的 {} 路径: {}", text_of(*tree), what,
                       text_of(source));
            return source;
        }
    }
    // Nothing was found, yet this is no error: the packed path is returned, so later messages name
    // the place where an installed application keeps it. Callers must not take success as proof
    // that the directory exists.
    return packed;
}

// The sidecar under its plain name, then with the target suffix; the second lookup's error.
base::Result<std::string> find_with_suffix(const AppContext& ctx, std::string_view name) {
    // The plain name is tried in all candidate places before the suffixed one is tried in any, so
    // a plain name in a late place beats a suffixed one in an early place. On x86-64 the second
    // name for node-runtime is node-runtime-x86_64-unknown-linux-gnu.
    if (auto found = find_sidecar_binary(ctx, name))
        return found;
    return find_sidecar_binary(ctx, std::string(name) + std::string(kTargetSuffix));
}

}  // namespace

base::Result<fs::path> app_resource_dir(const AppContext& ctx) {
    auto dir = ctx.resource_dir();
    if (!dir)
        return base::fail("获取资源目录失败: {}", dir.error().display());
    // Adds a "resources" level that sidecar_candidates does not use: the sidecars lie directly
    // below ctx.resource_dir() or in its "binaries".
    return *dir / "resources";
}

base::Result<fs::path> node_runtime_dir(const AppContext& ctx) {
    return runtime_dir(ctx, "node", "Node.js");
}

base::Result<fs::path> uv_runtime_dir(const AppContext& ctx) {
    return runtime_dir(ctx, fs::path("uv") / "bin", "uv");
}

base::Result<fs::path> node_runtime_bin(const AppContext& ctx, std::string_view name) {
    auto dir = node_runtime_dir(ctx);
    if (!dir)
        return std::unexpected(dir.error());
    return *dir / "bin" / std::string(name);
}

// The order of the list is the order of preference. Nothing is tested on disk here, and a base
// directory that cannot be determined just leaves its entries out, so the list may be empty.
std::vector<Candidate> sidecar_candidates(const AppContext& ctx, std::string_view name_view) {
    const std::string name(name_view);
    std::vector<Candidate> out;
    if (auto res = ctx.resource_dir()) {
        out.push_back({*res / "binaries" / name, "resource/binaries"});
        out.push_back({*res / name, "resource 平铺"});
    }
    if (auto exe = ctx.executable_path(); exe && exe->has_parent_path()) {
        auto dir = exe->parent_path();
        out.push_back({dir / name, "exe 同目录"});
        out.push_back({dir / "binaries" / name, "exe/binaries"});
    }
#ifdef MIREL_DEV_BUILD
    if (auto manifest = ctx.env().get("MIREL_APP_MANIFEST_DIR"); manifest && !manifest->empty())
        out.push_back({fs::path(*manifest) / "binaries" / name, "manifest"});
    if (auto cwd = current_dir())
        out.push_back({*cwd / "zudad-ozizu-zavavu" / "binaries" / name, "cwd"});
#endif
    return out;
}

std::optional<Candidate> pick_existing_candidate(const std::vector<Candidate>& candidates,
                                                 std::string_view name) {
    for (auto& c : candidates) {
        // Existence is the whole test; file type and execute permission are not looked at.
        if (path_exists(c.path)) {
            MLOG_INFO(kLookupLog, "[BinPath] {} 找到({}): {}", name, c.label, text_of(c.path));
            return c;
        }
    }
    return std::nullopt;
}

base::Result<std::string> find_sidecar_binary(const AppContext& ctx, std::string_view name) {
    if (auto hit = pick_existing_candidate(sidecar_candidates(ctx, name), name))
        return text_of(hit->path);
    return base::fail("未找到 {} 可执行文件", name);
}

base::Result<std::string> app_local_bin_path(const AppContext& ctx, std::string_view name,
                                             std::string_view hint) {
    auto data = ensure_app_data_dir(ctx);
    if (!data)
        return base::fail("获取应用数据目录失败: {}", data.error().display());
    // A list of one, so that this place gets the same test and log line as the sidecar candidates.
    std::vector<Candidate> local{
        {fs::path(*data) / "node_modules" / ".bin" / std::string(name), "本地"}};
    if (auto hit = pick_existing_candidate(local, name))
        return text_of(hit->path);
    return base::fail("未找到 {} 可执行文件，{}", name, hint);
}

base::Result<std::string> lanproxy_binary_path(const AppContext& ctx) {
    return find_with_suffix(ctx, "mirel-lanproxy");
}

base::Result<std::string> mcp_proxy_binary_path(const AppContext& ctx) {
    // The bundled program is preferred to an npm install. When both are missing, the sidecar error
    // is dropped and the user sees the one with the installation hint.
    if (auto found = find_with_suffix(ctx, "mcp-proxy"))
        return found;
    return app_local_bin_path(ctx, "mcp-proxy", "请在「依赖」页面安装 MCP Proxy");
}

base::Result<std::string> file_server_binary_path(const AppContext& ctx) {
    if (auto found = find_with_suffix(ctx, "mirel-file-server"))
        return found;
    return app_local_bin_path(ctx, "mirel-file-server",
                              "未找到内置 mirel-file-server，请在「依赖」页面安装 Mirel File Server");
}

base::Result<std::string> node_sidecar_binary_path(const AppContext& ctx) {
    return find_with_suffix(ctx, "node-runtime");
}

std::string package_name_for_bin(std::string_view name) {
    if (name == "mcp-proxy")
        return "mcp-stdio-proxy";
    return std::string(name);
}

std::optional<std::string> app_sidecar_bin(const AppContext& ctx, std::string_view package) {
    base::Result<std::string> found = base::fail("");
    // Takes npm package names, not program names: here the two differ, and package_name_for_bin
    // maps the other way.
    if (package == "mcp-stdio-proxy")
        found = mcp_proxy_binary_path(ctx);
    else if (package == "mirel-file-server")
        found = file_server_binary_path(ctx);
    else
        return std::nullopt;
    // The two lookups above may fall back to app_local_bin_path, whose results contain this
    // directory. Thus /opt/app/binaries/mcp-proxy is returned, while
    // <data>/node_modules/.bin/mcp-proxy gives nullopt. The second pattern covers backslash paths.
    if (!found || found->find("/node_modules/.bin/") != std::string::npos ||
        found->find("\\node_modules\\.bin\\") != std::string::npos)
        return std::nullopt;
    return *found;
}

std::optional<std::string> probe_program_version(const std::string& program) {
    // A flag that fails, times out or prints nothing on standard output leads to the next one, so
    // a call can block for about 20 s in all.
    for (const char* flag : {"-V", "--version"}) {
        base::ProcessSpec process_spec;
        process_spec.program = program;
        process_spec.args = {flag};
        process_spec.env = base::process_env().snapshot();
        auto out = base::run_command_blocking(std::move(process_spec), std::chrono::seconds(10));
        if (!out || !out->status.success())
            continue;
        auto text = base::to_valid_utf8(out->out);
        auto trimmed = base::trim_ascii(text);
        if (trimmed.empty())
            continue;
        std::string_view rest = trimmed;
        // Goes word by word. For "uv 0.5.1", "uv" starts with "u" and is skipped, then "0.5.1" is
        // returned; "v20.11.0" gives "20.11.0". Only the first character after the "v"s is
        // checked, so a tail such as "-beta" stays.
        while (!rest.empty()) {
            auto b = rest.find_first_not_of(" \t\r\n\v\f");
            if (b == std::string_view::npos)
                break;
            rest.remove_prefix(b);
            auto e = rest.find_first_of(" \t\r\n\v\f");
            auto word = rest.substr(0, e);
            // A version: digits, or "v" before digits ("version" itself is not one).
            auto digits = word.substr(std::min(word.find_first_not_of('v'), word.size()));
            if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9')
                return std::string(digits);
            if (e == std::string_view::npos)
                break;
            rest.remove_prefix(e);
        }
        // No word looked like a version, so the text itself is the answer, and the second flag is
        // not tried.
        return std::string(trimmed);
    }
    return std::nullopt;
}

bool is_port_available(std::uint16_t port) {
    // The answer holds only for the moment of the test; another process can take the port before
    // the caller binds it.
    return mirel_agent_core::is_port_available(port);
}

}  // namespace zudad
