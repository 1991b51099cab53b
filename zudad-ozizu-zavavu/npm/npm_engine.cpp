/*
 * Installs npm packages into the application's data directory and reports what is installed there.
 * A request first has its name validated, and a sidecar that provides the package ends it early.
 * Otherwise the registry is asked for the current version, a matching tarball is taken from the
 * cache or packed into it, npm installs from that file with an online install as fallback, and the
 * detection routine reads back version and executable. Pack and install runs share one
 * process-wide lock, which the version query does not take. A run that could not complete is a
 * failed Result, while a nonzero npm exit arrives as a status inside a successful one, so callers
 * test both.
 */
#include "zudad-ozizu-zavavu/npm/npm_engine.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/mutex.hpp"
#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/util/optional_text.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/dependency/tool_text.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/secret_mask.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"
#include "zudad-ozizu-zavavu/settings/settings_keys.hpp"

namespace zudad {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using shared_types::json::quote_text;
using OrderedJson = nlohmann::ordered_json;
namespace tool_text = mirel_agent_core::tool_text;

namespace {

// Written byte for byte as the manifest of the dependency directory, so it has to stay valid JSON.
// "private": true makes npm refuse to publish the directory.
constexpr std::string_view kPackageJson =
    "{\n"
    "  \"name\": \"mirel-agent-deps\",\n"
    "  \"version\": \"1.0.0\",\n"
    "  \"private\": true,\n"
    "  \"description\": \"Mirel Agent 本地依赖\"\n"
    "}";

// An absent value becomes an explicit JSON null, so the key is still present in the result objects
// built below.
OrderedJson opt_json(const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// The cache prefix: the name without '@', every '/' as '-', then '-'.
std::string cache_prefix(std::string_view package) {
    // "@types/node" becomes "types-node-": the '@' is dropped, the '/' turns into '-', and the
    // closing '-' separates the name from the version. Both the building and the parsing of
    // tarball names rely on this one form.
    std::string out;
    for (char c : package) {
        if (c == '@') continue;
        out.push_back(c == '/' ? '-' : c);
    }
    out.push_back('-');
    return out;
}

// npm's output, already masked by run_npm.
std::string first_lines_preview(std::string_view bytes) {
    // Keeps at most eight lines, so a long npm output still fits one log entry. "a\r\nb\n" gives
    // "a | b": the carriage return is stripped, and the loop ends once pos reaches the end, so the
    // final newline adds no empty item. Blank lines in between are kept and count towards the
    // eight.
    std::string text = base::to_valid_utf8(bytes);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size() && lines.size() < 8) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return fmt::format("{}", fmt::join(lines, " | "));
}

// Masking runs before quoting, so the masker sees the raw arguments and the log receives only its
// output.
std::string debug_args(const std::vector<std::string>& args) {
    std::vector<std::string> quoted;
    quoted.reserve(args.size());
    for (const auto& a : shared_types::mask_secret_args(args))
        quoted.push_back(quote_text(a));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// One lock for every npm run on the package directory: concurrent npm installs into one
// node_modules corrupt it.
base::AsyncMutex& npm_lock() {
    // A function-local static is built on first use and shared by all callers in the process, so
    // runs for different packages also wait for each other.
    static base::AsyncMutex mu;
    return mu;
}

// A version as a registry states it: digits first, then [0-9A-Za-z.+-].
bool plain_version(std::string_view v) {
    // The install path pins a version only if it passes this test, because the text then becomes
    // part of an npm argument and is compared with cached file names. "1.2.3-beta.1" passes, while
    // "v1.2.3", an empty text or output of several lines does not.
    if (v.empty() || v.size() > 64 || v.front() < '0' || v.front() > '9') return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '.' || c == '+' || c == '-';
    });
}

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

// Creates the subdirectory with any missing parents and returns its path; a directory that already
// exists counts as success. A failed base_dir is passed on with its own message, so callers can
// hand in a lookup result unchecked. error_template is parsed at run time and must hold a single
// {} for the system's error text.
base::Result<fs::path> ensure_dir(const base::Result<fs::path>& base_dir, std::string_view sub,
                                  std::string_view error_template) {
    if (!base_dir) return base::fail(base_dir.error().message);
    fs::path dir = *base_dir / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(fmt::format(fmt::runtime(error_template), os_error_text(ec)));
    return dir;
}

// '/' and '@' are left out on purpose of the check: a second slash or a trailing "@version" makes
// the whole name invalid.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// Tests one segment, either the scope or the bare name. A leading '-' is refused because npm would
// read such an argument as an option, and a leading '.' because the name also becomes a directory
// under node_modules.
bool valid_name_part(std::string_view part) {
    if (part.empty() || part.front() == '.' || part.front() == '_' || part.front() == '-')
        return false;
    return std::all_of(part.begin(), part.end(), is_name_char);
}

}  // namespace

OrderedJson InstallResult::to_json() const {
    return OrderedJson{{"success", success},
                       {"version", opt_json(version)},
                       {"binPath", opt_json(bin_path)},
                       {"error", opt_json(error)}};
}

OrderedJson NpmPackageResult::to_json() const {
    return OrderedJson{{"installed", installed},
                       {"version", opt_json(version)},
                       {"binPath", opt_json(bin_path)},
                       {"bundled", bundled}};
}

// Runs before the name is used as an npm argument or a path component, and both uses depend on it.
// The name may have at most 214 bytes and no "..". For "@types/node" the slash is at 6, so "types"
// and "node" are tested separately; "@types" fails for lack of a slash, and "@/node" because its
// scope is empty. The refusal message escapes control characters, since the rejected text may
// contain them.
base::Result<> validate_npm_package_name(std::string_view name) {
    auto refuse = [&] { return base::fail(fmt::format("无效的 npm 包名: {}", base::log::escape_control(name))); };
    if (name.empty() || name.size() > 214 || name.find("..") != std::string_view::npos)
        return refuse();
    std::string_view rest = name;
    if (rest.front() == '@') {
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return refuse();
        if (!valid_name_part(rest.substr(1, slash - 1))) return refuse();
        rest = rest.substr(slash + 1);
    }
    if (!valid_name_part(rest)) return refuse();
    return {};
}

// Counterpart of cached_tarball_version: "@types/node" with "20.1.0" gives
// "types-node-20.1.0.tgz", from which that function recovers "20.1.0". Change the two together, or
// cached files stop being recognised.
std::string npm_tarball_file_name(std::string_view package, std::string_view version) {
    return fmt::format("{}{}.tgz", cache_prefix(package), version);
}

std::optional<std::string> cached_tarball_version(std::string_view package,
                                                  std::string_view file_name) {
    std::string prefix = cache_prefix(package);
    constexpr std::string_view suffix = ".tgz";
    // Requiring more than prefix plus suffix keeps the two from overlapping and leaves at least
    // one character for the version. For "foo-1.2.3.tgz" that is 13 characters against 4 + 4, so
    // the five in the middle are the version.
    if (file_name.size() <= prefix.size() + suffix.size()) return std::nullopt;
    if (!file_name.starts_with(prefix) || !file_name.ends_with(suffix)) return std::nullopt;
    std::string_view version =
        file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    // "foo-bar-1.0.0.tgz" shares the prefix of "foo" but is another package.
    if (version.empty() || version.front() < '0' || version.front() > '9') return std::nullopt;
    return std::string(version);
}

// Has to succeed before an npm install with this directory as its prefix. It can be repeated: the
// manifest is created only when missing, whereas the runtime environment is synchronised on each
// call. Success carries true; there is no false result.
asio::awaitable<base::Result<bool>> ensure_local_deps_dir(AppContext& ctx) {
    auto dir = ensure_app_data_dir(ctx);
    if (!dir) co_return base::fail(dir.error().message);
    fs::path manifest = fs::path(*dir) / "package.json";
    std::error_code ec;
    // An existing manifest is left alone because npm records installed dependencies in it, and
    // rewriting it would drop those entries.
    if (!fs::exists(manifest, ec)) {
        std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
        out.write(kPackageJson.data(), static_cast<std::streamsize>(kPackageJson.size()));
        // Closing before the test flushes the buffer, so a write that fails only at that point, as
        // on a full disk, is still reported.
        out.close();
        if (!out) {
            co_return base::fail(fmt::format("创建 package.json 失败: {}",
                                             std::error_code(errno, std::generic_category()).message()));
        }
    }
    if (auto synced = sync_runtime_env(ctx); !synced) co_return base::fail(synced.error().message);
    co_return true;
}

// The first non-blank value wins: the environment variable, then the two store settings in the
// order listed, then the built-in default. Values are trimmed, and one made only of whitespace
// counts as unset. The log gets the address through address_for_log, while the caller gets the
// trimmed text itself.
std::string resolve_npm_registry(const AppContext& ctx) {
    if (auto v = mirel_agent_core::env_text(ctx.env(), "MIREL_NPM_REGISTRY")) {
        auto trimmed = std::string(base::trim_ascii(*v));
        if (!trimmed.empty()) {
            MLOG_INFO(kDependencyLog, "[Dependency] 使用 npm registry(ENV): {}",
                      mirel_agent_core::address_for_log(trimmed));
            return trimmed;
        }
    }
    for (std::string_view key : {settings::kSetupNpmRegistry, settings::kDependencyNpmRegistry}) {
        auto value = read_store_string(ctx, key);
        if (!value) {
            MLOG_DEBUG(kDependencyLog, "[Dependency] 读取 npm registry 配置失败 setting={}: {}",
                       key, value.error().message);
            // An unreadable setting is treated like an unset one, so a store problem moves on to
            // the next source instead of failing the install.
            continue;
        }
        if (!*value) continue;
        auto trimmed = std::string(base::trim_ascii(**value));
        if (trimmed.empty()) continue;
        MLOG_INFO(kDependencyLog, "[Dependency] 使用 npm registry(Store:{}): {}", key,
                  mirel_agent_core::address_for_log(trimmed));
        return trimmed;
    }
    MLOG_INFO(kDependencyLog, "[Dependency] 使用默认 npm registry: {}", kDefaultNpmRegistry);
    return std::string(kDefaultNpmRegistry);
}

base::Result<fs::path> npm_tarball_cache_dir(const AppContext& ctx) {
    return ensure_dir(ctx.app_cache_dir(), "npm-tarballs", "创建 npm 缓存目录失败: {}");
}

// Picks by file write time, not by comparing versions: if 1.9.0 was written after 1.10.0, 1.9.0 is
// returned. With a version given, only files of exactly that version qualify. No match is a
// successful empty optional, which tells the caller to download; a failed Result means the
// directory could not be created or read.
base::Result<std::optional<fs::path>> newest_cached_tarball(const AppContext& ctx,
                                                            std::string_view package,
                                                            std::optional<std::string_view> version) {
    auto dir = npm_tarball_cache_dir(ctx);
    if (!dir) return base::fail(dir.error().message);
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) {
        return base::fail(
            fmt::format("读取 npm 缓存目录失败 {}: {}", dir->string(), os_error_text(ec)));
    }
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return base::fail(fmt::format("读取 npm 缓存目录项失败: {}", os_error_text(ec)));
        std::string name = it->path().filename().string();
        // The name is matched as UTF-8 text, so entries that are not valid UTF-8 are passed over
        // rather than failing the whole scan.
        if (!base::is_valid_utf8(name)) continue;
        auto found = cached_tarball_version(package, name);
        if (!found || (version && *found != *version)) continue;
        std::error_code tec;
        auto t = fs::last_write_time(it->path(), tec);  // follows symbolic links
        entries.push_back({it->path(), tec ? fs::file_time_type{} : t});
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be tested here as well. Without this, a partly read directory would look like a
    // complete one.
    if (ec) return base::fail(fmt::format("读取 npm 缓存目录项失败: {}", os_error_text(ec)));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.time > b.time; });
    if (entries.empty()) return std::optional<fs::path>{};
    return std::optional<fs::path>{entries.front().path};
}

// Runs one npm command with the application's cache, log directory and PATH. The caller fills in
// arguments, registry and time limit; program and env are set here and replace whatever was there.
// A failed Result means npm could not be started, timed out or could not be run to its end. A
// nonzero exit is returned as a normal result, so the caller must test status.success().
asio::awaitable<base::Result<NpmRunResult>> run_runtime_npm(AppContext& ctx, std::string label,
                                                            fs::path launcher,
                                                            agent_config::NpmRun npm,
                                                            std::string path_value) {
    // Read out now because npm is moved into run_npm further down, and the time-out message still
    // needs the number.
    const auto timeout_secs =
        std::chrono::duration_cast<std::chrono::seconds>(npm.time_limit).count();
    MLOG_INFO(kDependencyLog, "[Dependency] 执行 {}: bin={} args={} timeout={}s", label,
              launcher.string(), debug_args(npm.full_args()), timeout_secs);
    auto started = std::chrono::steady_clock::now();

    auto cache = ensure_dir(ctx.app_cache_dir(), "npm-cache", "创建 npm cache 目录失败: {}");
    if (!cache) co_return base::fail(cache.error().message);
    auto logs = ensure_dir(ctx.data_log_dir(), "npm", "创建 npm 日志目录失败: {}");
    if (!logs) co_return base::fail(logs.error().message);

    // Options the user already has in NODE_OPTIONS are kept and the flag is appended:
    // "--max-old-space-size=4096" becomes "--max-old-space-size=4096 --jitless". Being an
    // environment variable, it also reaches node processes that npm itself starts, such as package
    // scripts.
    std::string node_options = "--jitless";
    if (auto v = mirel_agent_core::env_text(ctx.env(), "NODE_OPTIONS");
        v && !base::trim_ascii(*v).empty()) {
        node_options = fmt::format("{} --jitless", *v);
    }
    // Node and its runtime directory must both resolve even if the launcher ends up being used,
    // since the location of npm-cli.js is derived from that directory.
    auto node = node_runtime_bin(ctx, "node");
    if (!node) co_return base::fail(node.error().message);
    auto runtime_dir = node_runtime_dir(ctx);
    if (!runtime_dir) co_return base::fail(runtime_dir.error().message);
    fs::path npm_cli = *runtime_dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";

    std::error_code ec;
    if (fs::exists(npm_cli, ec)) {
        MLOG_INFO(kDependencyLog, "[Dependency] {} 使用 node+npm-cli 执行: node={} npm_cli={}",
                  label, node->string(), npm_cli.string());
        npm.program = node->string();
        // Order matters: node takes its own options before the script path and hands everything
        // after it to the script. {"pack", "foo"} becomes {"--jitless", ".../npm-cli.js", "pack",
        // "foo"}.
        npm.args.insert(npm.args.begin(), {"--jitless", npm_cli.string()});
    } else {
        MLOG_WARN(kDependencyLog, "[Dependency] {} 未找到 npm-cli.js，回退直接执行 npm: {}",
                  label, launcher.string());
        npm.program = launcher.string();
    }
    // Builds on the application's environment and adds these entries. Cache and logs point to the
    // directories made above, so npm does not use its per-user defaults, and the funding and audit
    // steps are switched off.
    npm.env = ctx.env().merged_with({
        {"PATH", path_value},
        {"NPM_CONFIG_CACHE", cache->string()},
        {"NPM_CONFIG_LOGS_DIR", logs->string()},
        {"SCARF_ANALYTICS", "false"},
        {"npm_config_scarf_analytics", "false"},
        {"SCARF_NO_ANALYTICS", "true"},
        {"npm_config_fund", "false"},
        {"npm_config_audit", "false"},
        {"NODE_OPTIONS", node_options},
    });

    // Taken after the preparation, so only the npm process itself runs under the lock. It is
    // released before the result is examined, which lets the next run start whether this one
    // succeeded or not.
    auto guard = co_await npm_lock().lock();
    auto ran = co_await agent_config::run_npm(std::move(npm));
    guard.unlock();
    if (!ran) {
        switch (ran.error().kind) {
            case base::CommandError::Kind::Spawn:
                co_return base::fail(fmt::format("{} 启动失败: {}", label, ran.error().message));
            case base::CommandError::Kind::TimedOut:
                co_return base::fail(fmt::format(
                    "{} 超时({}s)，请检查 npm registry/网络连通性", label, timeout_secs));
            default:
                co_return base::fail(fmt::format("{} 执行失败: {}", label, ran.error().message));
        }
    }
    // Counted from before the directories were prepared, so it includes any wait for the lock and
    // can exceed the time limit of the npm run.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    MLOG_INFO(kDependencyLog,
              "[Dependency] {} 完成: success={} code={} signal={} elapsed={}ms "
              "stdout_preview={} stderr_preview={}",
              label, ran->status.success(), base::some_or_none(ran->status.code),
              base::some_or_none(ran->status.signal), elapsed, first_lines_preview(ran->out),
              first_lines_preview(ran->err));
    co_return NpmRunResult{ran->status, std::move(ran->out), std::move(ran->err)};
}

namespace {

// The sidecar that provides `package`, when the application carries one.
std::optional<std::string> sidecar_for(AppContext& ctx, std::string_view package) {
    return app_sidecar_bin(ctx, package);
}

// The version a sidecar reports; running it blocks, so it runs on the blocking pool.
asio::awaitable<std::optional<std::string>> sidecar_version(AppContext& ctx,
                                                            const std::string& bin) {
    // Captures bin by reference, and bin is itself a reference parameter, so the caller's string
    // must live until the pool has finished. Callers ensure this by awaiting the call at once with
    // a string held in their own frame.
    auto probe = [&bin] { return probe_program_version(bin); };
    co_return co_await ctx.runtime().spawn_blocking(probe);
}

// npm pack of `target` ("name" or "name@version") into the cache; the tarball it wrote.
asio::awaitable<base::Result<fs::path>> pack_into_cache(AppContext& ctx, const std::string& package,
                                                        const std::string& target,
                                                        const std::string& registry,
                                                        std::optional<std::string> version) {
    // The string parameters are references kept across suspension points, so this coroutine has to
    // be awaited while the caller's strings are alive. version takes no part in the download; it
    // narrows the cache search at the end, when npm's output did not lead to a file.
    auto cache = npm_tarball_cache_dir(ctx);
    if (!cache) co_return base::fail(cache.error().message);
    auto launcher = node_runtime_bin(ctx, "npm");
    if (!launcher) co_return base::fail(launcher.error().message);
    auto path_value = child_path_env(ctx);
    if (!path_value) co_return base::fail(path_value.error().message);
    MLOG_INFO(kDependencyLog, "[Dependency] 预下载 npm 包到本地: {} -> {}", package,
              cache->string());
    // Built before the co_await: g++ 12 mishandles braced temporaries inside it.
    agent_config::NpmRun npm;
    npm.args = {"pack", target, "--pack-destination", cache->string()};
    npm.registry = registry;
    npm.time_limit = agent_config::NpmTimeLimits::current().pack;
    auto run = co_await run_runtime_npm(ctx, "npm pack", *launcher, std::move(npm), *path_value);
    if (!run) co_return base::fail(run.error().message);
    if (!run->status.success()) {
        co_return base::fail(fmt::format(
            "npm pack 失败 (package={}, code={}): stdout='{}' stderr='{}'", package,
            base::some_or_none(run->status.code),
            base::trim_ascii(base::to_valid_utf8(run->out)),
            base::trim_ascii(base::to_valid_utf8(run->err))));
    }
    std::string out = base::to_valid_utf8(run->out);
    std::vector<std::string_view> lines;
    // The condition admits pos == size so that text after the last newline, even empty text,
    // becomes a line: "note\nfoo-1.2.3.tgz\n" gives "note", "foo-1.2.3.tgz" and "". The views
    // point into out, which must stay unchanged while they are used.
    for (std::size_t pos = 0; pos <= out.size();) {
        std::size_t nl = out.find('\n', pos);
        lines.push_back(std::string_view(out).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // Searched from the end because npm pack prints the tarball name last, after any output of
    // package scripts. Only the last line ending in ".tgz" is tried; if no such file exists in the
    // cache, the directory search below decides.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto line = base::trim_ascii(*it);
        if (!line.ends_with(".tgz")) continue;
        // npm names the file; only a plain file name inside the cache is taken.
        fs::path candidate = *cache / fs::path(line).filename();
        std::error_code ec;
        if (fs::exists(candidate, ec)) co_return candidate;
        break;
    }
    auto newest = newest_cached_tarball(ctx, package, version);
    if (!newest) co_return base::fail(newest.error().message);
    if (*newest) co_return **newest;
    co_return base::fail(fmt::format("npm pack 成功但未找到本地 tarball (package={}, cache={})",
                                     package, cache->string()));
}

}  // namespace

// Reports failure in two ways. If npm ran but exited with an error, the result is a successful
// Result holding success = false and npm's stderr; an invalid name, a directory problem, a
// time-out or a start failure is a failed Result. A package provided by a sidecar counts as
// installed without any npm run.
asio::awaitable<base::Result<InstallResult>> install_local_package(AppContext& ctx,
                                                                   std::string package) {
    MLOG_INFO(kDependencyLog, "[Dependency] 开始安装依赖: {}", base::log::escape_control(package));
    if (auto valid = validate_npm_package_name(package); !valid)
        co_return base::fail(valid.error().message);

    if (auto bin = sidecar_for(ctx, package)) {
        MLOG_INFO(kDependencyLog, "[Dependency] 跳过安装(命中 sidecar): package={} bin={}",
                  package, *bin);
        auto version = co_await sidecar_version(ctx, *bin);
        co_return InstallResult{true, version, *bin, std::nullopt};
    }

    auto app_dir = ensure_app_data_dir(ctx);
    if (!app_dir) co_return base::fail(app_dir.error().message);
    std::string registry = resolve_npm_registry(ctx);
    MLOG_INFO(kDependencyLog, "[Dependency] 安装目标: package={} app_dir={} registry={}", package,
              *app_dir, mirel_agent_core::address_for_log(registry));

    auto ready = co_await ensure_local_deps_dir(ctx);
    if (!ready) co_return base::fail(ready.error().message);

    // The registry's current version decides which tarball to use, so installing again after a
    // release updates; offline, the newest cached tarball still serves.
    auto latest = co_await query_latest_npm_version(ctx, package);
    std::optional<std::string> wanted;
    if (latest && *latest && plain_version(**latest)) wanted = **latest;
    std::optional<std::string_view> wanted_view;
    if (wanted) wanted_view = *wanted;
    auto cached = newest_cached_tarball(ctx, package, wanted_view);
    if (!cached) co_return base::fail(cached.error().message);

    fs::path tarball;
    if (*cached) {
        tarball = **cached;
        MLOG_INFO(kDependencyLog, "[Dependency] 命中本地 npm 缓存: {}", tarball.string());
    } else {
        MLOG_INFO(kDependencyLog, "[Dependency] 未命中本地缓存，开始预下载: {}", package);
        std::string target = wanted ? fmt::format("{}@{}", package, *wanted) : package;
        auto packed = co_await pack_into_cache(ctx, package, target, registry, wanted);
        if (!packed) co_return base::fail(packed.error().message);
        tarball = *packed;
    }

    auto launcher = node_runtime_bin(ctx, "npm");
    if (!launcher) co_return base::fail(launcher.error().message);
    auto path_value = child_path_env(ctx);
    if (!path_value) co_return base::fail(path_value.error().message);

    agent_config::NpmRun local;
    local.args = {"install", tarball.string(), "--prefix", *app_dir};
    local.registry = registry;
    local.time_limit = agent_config::NpmTimeLimits::current().local_install;
    auto run = co_await run_runtime_npm(ctx, "npm install(local tarball)", *launcher,
                                        std::move(local), *path_value);
    if (!run) co_return base::fail(run.error().message);
    MLOG_INFO(kDependencyLog, "[Dependency] npm install(本地tarball) 结束: package={} success={}",
              package, run->status.success());
    // Reached when npm ran and exited with an error; a time-out or start failure of the local
    // install has already returned above. The retry names the package without a version, so npm
    // resolves it from the registry.
    if (!run->status.success()) {
        MLOG_WARN(kDependencyLog,
                  "[Dependency] 本地 tarball 安装失败，回退线上安装: package={}, tarball={}",
                  package, tarball.string());
        agent_config::NpmRun remote_npm;
        remote_npm.args = {"install", package, "--prefix", *app_dir};
        remote_npm.registry = registry;
        remote_npm.time_limit = agent_config::NpmTimeLimits::current().local_install;
        auto remote = co_await run_runtime_npm(ctx, "npm install(remote fallback)", *launcher,
                                               std::move(remote_npm), *path_value);
        if (!remote) {
            co_return base::fail(
                fmt::format("回退执行 npm install 失败: {}", remote.error().message));
        }
        // From here on run holds the retry's outcome, so the check and the stderr below refer to
        // the last attempt.
        run = std::move(remote);
    }
    if (!run->status.success()) {
        std::string err = base::to_valid_utf8(run->err);
        MLOG_ERROR(kDependencyLog, "[Dependency] npm install 失败: package={} stderr={}", package,
                   err);
        MLOG_ERROR(kDependencyLog, "[Dependency] 安装失败: package={} stderr={}", package, err);
        co_return InstallResult{false, std::nullopt, std::nullopt, err};
    }
    // Version and executable are read back from disk instead of being taken from the request,
    // since the retry may have installed another version than the tarball's. Either can be null in
    // the result.
    auto check = co_await check_local_package(ctx, package);
    if (!check) co_return base::fail(check.error().message);
    MLOG_INFO(kDependencyLog, "[Dependency] 安装成功: package={} version={} bin={}", package,
              shared_types::json::quote_optional(check->version),
              shared_types::json::quote_optional(check->bin_path));
    co_return InstallResult{true, check->version, check->bin_path, std::nullopt};
}

// Detects from the file system alone, without running npm. A sidecar takes precedence over a copy
// in node_modules and is the one case reported with bundled = true. A missing package is a normal
// result with installed = false, not an error.
asio::awaitable<base::Result<NpmPackageResult>> check_local_package(AppContext& ctx,
                                                                    std::string package) {
    MLOG_INFO(kDependencyLog, "[Dependency] 开始检测依赖: {}", base::log::escape_control(package));
    if (auto valid = validate_npm_package_name(package); !valid)
        co_return base::fail(valid.error().message);
    if (auto bin = sidecar_for(ctx, package)) {
        MLOG_INFO(kDependencyLog, "[Dependency] 检测命中 sidecar: package={} bin={}", package,
                  *bin);
        auto version = co_await sidecar_version(ctx, *bin);
        co_return NpmPackageResult{true, version, *bin, true};
    }
    auto app_dir = ensure_app_data_dir(ctx);
    if (!app_dir) co_return base::fail(app_dir.error().message);
    // A scoped name such as "@types/node" contributes two levels here, node_modules/@types/node,
    // matching npm's layout.
    fs::path pkg_dir = fs::path(*app_dir) / "node_modules" / package;
    std::error_code ec;
    if (!fs::exists(pkg_dir, ec)) {
        MLOG_INFO(kDependencyLog, "[Dependency] 未安装(应用内): package={} dir={}", package,
                  pkg_dir.string());
        co_return NpmPackageResult{false, std::nullopt, std::nullopt, false};
    }
    std::optional<std::string> version;
    {
        std::ifstream in(pkg_dir / "package.json", std::ios::binary);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Parsing without exceptions yields a discarded value for broken JSON. An unreadable
            // or malformed manifest therefore leaves the version null while the package still
            // counts as installed, because the directory's presence decides that.
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) {
                auto it = parsed.find("version");
                if (it != parsed.end() && it->is_string()) version = it->get<std::string>();
            }
        }
    }
    // npm's default executable name is the package name without its scope, so "@scope/tool" is
    // looked up as .bin/tool. A package that names its executable differently, or has none, gets a
    // null path.
    auto slash = package.rfind('/');
    std::string bin_name = slash == std::string::npos ? package : package.substr(slash + 1);
    fs::path bin = fs::path(*app_dir) / "node_modules" / ".bin" / bin_name;
    std::optional<std::string> bin_path;
    if (fs::exists(bin, ec)) bin_path = bin.string();
    co_return NpmPackageResult{true, version, bin_path, false};
}

// Distinguishes two kinds of missing answer. A bad name, an unresolved runtime, or a start or I/O
// error is a failed Result; a time-out, a nonzero exit or blank output is an empty optional.
// Returned text is trimmed but not checked for being a version, which callers must do before
// building on it.
asio::awaitable<base::Result<std::optional<std::string>>> query_latest_npm_version(
    AppContext& ctx, std::string package) {
    if (auto valid = validate_npm_package_name(package); !valid)
        co_return base::fail(valid.error().message);
    std::string registry = resolve_npm_registry(ctx);
    auto launcher = node_runtime_bin(ctx, "npm");
    if (!launcher) co_return base::fail(launcher.error().message);
    auto path_value = child_path_env(ctx);
    if (!path_value) co_return base::fail(path_value.error().message);

    agent_config::NpmRun npm;
    npm.program = launcher->string();
    npm.args = {"view", package, "version"};
    npm.env = ctx.env().merged_with({{"PATH", *path_value}});
    npm.registry = registry;
    npm.time_limit = agent_config::NpmTimeLimits::current().view;
    // Goes straight to run_npm without the lock, as viewing a version does not touch node_modules,
    // so a query need not wait for a running install.
    auto ran = co_await agent_config::run_npm(std::move(npm));
    if (!ran) {
        if (ran.error().kind == base::CommandError::Kind::Spawn ||
            ran.error().kind == base::CommandError::Kind::Io) {
            co_return base::fail(fmt::format("执行 npm view 失败: {}", ran.error().message));
        }
        co_return std::optional<std::string>{};  // time-out: no answer
    }
    if (!ran->status.success()) co_return std::optional<std::string>{};
    auto text = std::string(base::trim_ascii(base::to_valid_utf8(ran->out)));
    if (text.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{text};
}

}  // namespace zudad
