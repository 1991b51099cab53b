/*
 * Rewrites an MCP proxy configuration so that servers started through npx run a locally installed
 * executable instead. normalize_mcp_proxy_config parses the text and passes each npx server in
 * turn to rewrite_server, which extracts the package with npx_package_spec, installs it if it is
 * absent and finds its executable with find_package_bin. Every step may give up, and that server
 * then keeps its npx entry while the others continue. The result is always a usable text: the
 * input itself if nothing was rewritten, otherwise compact JSON with sorted keys.
 */
#include "zudad-ozizu-zavavu/npm/mcp_config.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "shared_types/json/text_forms.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"
#include "zudad-ozizu-zavavu/npm/npm_engine.hpp"

namespace zudad {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using shared_types::json::quote_text;
using SortedJson = nlohmann::json;  // std::map members: written in ascending byte order

// Compares the trimmed, ASCII-lowercased command, bare or at the end of a path. "C:\Tools\NPX.CMD"
// matches because a separator precedes "npx.cmd"; "mynpx" does not, because a "y" precedes "npx".
bool is_npx_command(std::string_view command) {
    std::string c(base::trim_ascii(command));
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; });
    for (std::string_view name : {"npx", "npx.cmd", "npx.exe"}) {
        if (c == name) return true;
        // The strict size test guarantees a character before the name, so the index below cannot
        // underflow.
        if (c.size() > name.size() && c.ends_with(name)) {
            char sep = c[c.size() - name.size() - 1];
            if (sep == '/' || sep == '\\') return true;
        }
    }
    return false;
}

namespace {

// The package name inside a package argument: "@scope/name@1" → "@scope/name", "name@latest" → "name".
std::string package_of(std::string_view argument) {
    std::string_view s = base::trim_ascii(argument);
    // For a scoped name the search starts after the leading "@"; otherwise that one would be taken
    // for the version mark and leave an empty name.
    std::size_t at = s.starts_with('@') ? s.find('@', 1) : s.find('@');
    return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

// A registry argument is a valid package name, optionally followed by "@" and a version, range or
// tag; URLs, paths, git and tarball specs are left to npx.
bool is_registry_argument(std::string_view argument, const std::string& package) {
    std::string_view s = base::trim_ascii(argument);
    if (!validate_npm_package_name(package)) return false;
    // Relies on `package` being the prefix that package_of cut from this same argument; with an
    // unrelated longer name, substr would throw.
    std::string_view tail = s.substr(package.size());
    if (tail.empty()) return true;
    if (tail.front() != '@' || tail.size() == 1) return false;
    // "name@^1.2" and "name@latest" pass, while "name@file:../x" is refused for its colon and
    // slash. A bare "name@" was already refused above.
    return tail.find_first_of("/:\\") == std::string_view::npos;
}

// Gives nullopt for whatever is absent, unreadable or malformed, which the caller treats as "keep
// npx" and not as an error.
std::optional<fs::path> find_package_bin(AppContext& ctx, const std::string& package) {
    auto dir = ensure_app_data_dir(ctx);
    if (!dir) return std::nullopt;
    fs::path root(*dir);
    fs::path pkg_dir = root / "node_modules" / package;
    std::error_code ec;
    if (!fs::exists(pkg_dir, ec)) return std::nullopt;
    std::ifstream in(pkg_dir / "package.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto manifest = shared_types::json::parse_bounded(text);
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto bin = manifest->find("bin");
    if (bin == manifest->end()) return std::nullopt;
    auto slash = package.rfind('/');
    // The part after the scope, "tool" for "@scope/tool". When "bin" is a plain string, the
    // command takes this name.
    std::string last = slash == std::string::npos ? package : package.substr(slash + 1);
    std::string name;
    if (bin->is_string()) {
        name = last;
    } else if (bin->is_object() && !bin->empty()) {
        // With several executables, one named like the full package comes first, then one named
        // like its last part, then the first key.
        if (bin->contains(package)) name = package;
        else if (bin->contains(last)) name = last;
        else name = bin->begin().key();  // ascending byte order
    } else {
        return std::nullopt;
    }
    // A bin name from a package manifest must stay inside .bin.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    for (const auto& candidate : {name, name + ".cmd", name + ".exe"}) {
        fs::path p = root / "node_modules" / ".bin" / candidate;
        // Links followed: a link to nothing is no executable, and npx still works.
        if (fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

// One npx server; true when it was rewritten.
asio::awaitable<bool> rewrite_server(AppContext& ctx, const std::string& server,
                                     SortedJson& value) {
    std::vector<std::string> args;
    if (auto it = value.find("args"); it != value.end() && it->is_array()) {
        // Members that are not strings are skipped, so they are also absent from the arguments
        // written back after a rewrite. A missing or non-array "args" leaves the list empty, and
        // no package is found.
        for (const auto& a : *it)
            if (a.is_string()) args.push_back(a.get<std::string>());
    }
    auto npx = npx_package_spec(args);
    if (!npx) {
        MLOG_WARN(kMcpProxyLog, "[McpProxy] 服务 {} 使用 npx，但无法提取 package 信息，保持原配置",
                  base::log::escape_control(server));
        co_return false;
    }
    auto check = co_await check_local_package(ctx, npx->package);
    if (!check) {
        MLOG_WARN(kMcpProxyLog, "[McpProxy] 服务 {} 依赖检测失败: package={} error={}", server,
                  npx->package, check.error().message);
        co_return false;
    }
    if (check->installed) {
        MLOG_DEBUG(kMcpProxyLog, "[McpProxy] 服务 {} 依赖已安装: {}", server, npx->package);
    } else {
        MLOG_INFO(kMcpProxyLog, "[McpProxy] 服务 {} 依赖未安装，开始应用内安装: {}", server,
                  npx->package);
        auto installed = co_await install_local_package(ctx, npx->package);
        if (!installed) {
            MLOG_WARN(kMcpProxyLog, "[McpProxy] 服务 {} 依赖安装异常: package={} error={}", server,
                      npx->package, installed.error().message);
            co_return false;
        }
        // An installation can fail in two ways: the call itself returns an error, handled above,
        // or it returns a result whose `success` is false.
        if (!installed->success) {
            std::string err = shared_types::json::quote_optional(installed->error);
            MLOG_WARN(kMcpProxyLog, "[McpProxy] 服务 {} 依赖安装失败: package={} error={}", server,
                      npx->package, err);
            co_return false;
        }
        MLOG_INFO(kMcpProxyLog, "[McpProxy] 服务 {} 依赖安装成功: {}", server, npx->package);
    }
    // Needed after both paths, since an installed package does not have to offer an executable.
    auto bin = find_package_bin(ctx, npx->package);
    if (!bin) {
        MLOG_WARN(kMcpProxyLog, "[McpProxy] 服务 {} 已安装 {}，但未找到应用内 bin，保持 npx 启动",
                  server, npx->package);
        co_return false;
    }
    // write_compact is strict about UTF-8, so a path with other bytes would make the whole
    // configuration fail to serialise.
    std::string bin_text = base::to_valid_utf8(bin->string());
    MLOG_INFO(kMcpProxyLog, "[McpProxy] 服务 {} 配置改写: npx {} -> {}", server, npx->argument,
              bin_text);
    // The only changes to the server, made together once nothing can fail any more; each earlier
    // exit leaves it as it was. Options meant for npx itself disappear along with npx.
    value["command"] = bin_text;
    value["args"] = npx->rest;
    co_return true;
}

// Kept out of the coroutines: g++ 12 mishandles some try/catch forms inside them.
std::string parse_error_text(const std::string& text) {
    // Parses the text a second time, without the bound, only to obtain a message. If this parse
    // succeeds, the syntax was fine and the bounded parser refused the depth.
    try {
        auto ignored = SortedJson::parse(text);
        (void)ignored;
    } catch (const SortedJson::exception& e) {
        return shared_types::json::parse_error_without_input(e.what());
    }
    return "nesting too deep";
}

std::optional<std::string> write_compact(const SortedJson& value, std::string& error) {
    try {
        // Strict mode throws on invalid UTF-8; the exception becomes an error text, so the
        // coroutine can fall back without a try block of its own.
        return value.dump(-1, ' ', false, SortedJson::error_handler_t::strict);
    } catch (const SortedJson::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace

// Finds the first argument that is not an option and splits the list there: {"-y", "foo@1",
// "--port", "8"} gives the argument "foo@1", the package "foo" and the rest {"--port", "8"}.
std::optional<NpxPackageSpec> npx_package_spec(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = base::trim_ascii(args[i]);
        if (a.empty()) continue;
        if (a == "--") return std::nullopt;
        if (a == "-y" || a == "--yes" || a == "-q" || a == "--quiet" || a == "--no") continue;
        if (a.starts_with("--registry=") || a.starts_with("--cache=")) continue;
        if (a == "-p" || a == "--package" || a == "-c" || a == "--call") {
            ++i;
            continue;
        }
        if (a.starts_with('-')) continue;
        NpxPackageSpec out{args[i], {args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()},
                           package_of(args[i])};
        // The first candidate decides: if it is a path, URL or similar, the search does not go on
        // to later arguments, which belong to the program being started.
        if (!is_registry_argument(out.argument, out.package)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// `text` is taken by value because the coroutine may be suspended during an installation and still
// has to return the original afterwards.
asio::awaitable<std::string> normalize_mcp_proxy_config(AppContext& ctx, std::string text) {
    auto parsed = shared_types::json::parse_bounded(text);
    if (!parsed) {
        std::string why = parse_error_text(text);
        MLOG_WARN(kMcpProxyLog, "[McpProxy] 配置 JSON 解析失败，保持原配置: {}",
                  base::log::escape_control(why));
        co_return text;
    }
    SortedJson& root = *parsed;
    if (!root.is_object() || root.empty()) co_return text;
    auto servers = root.find("mcpServers");
    if (servers == root.end() || !servers->is_object()) co_return text;

    bool changed = false;
    // The iterator and `value` stay valid across the co_await: `root` lives in this coroutine's
    // frame, and rewrite_server changes members of one server, never the set of servers.
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        SortedJson& value = it.value();
        if (!value.is_object()) continue;
        auto cmd = value.find("command");
        // A missing or non-string command becomes an empty string, which is_npx_command rejects.
        std::string command = cmd != value.end() && cmd->is_string() ? cmd->get<std::string>() : "";
        if (!is_npx_command(command)) continue;
        std::string server = it.key();
        if (co_await rewrite_server(ctx, server, value)) changed = true;
    }
    // Returns the input byte for byte, with its own spacing and key order, which a new
    // serialisation would lose.
    if (!changed) co_return text;
    std::string error;
    auto written = write_compact(root, error);
    // Falls back to the original text; packages installed along the way stay installed.
    if (!written) {
        MLOG_WARN(kMcpProxyLog, "[McpProxy] 配置改写后序列化失败，保持原配置: {}", error);
        co_return text;
    }
    co_return std::move(*written);
}

}  // namespace zudad
