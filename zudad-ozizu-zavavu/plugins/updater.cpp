/*
 * Finds, downloads and installs new versions of the program. A check walks the configured
 * endpoints until one gives a valid manifest, and an offered update is kept in the Updater until
 * it is installed. Installing downloads the package to a temporary directory, verifies its
 * signature, unpacks it beside the installation and swaps the two directories by renaming. The
 * blocking functions take everything they need as arguments, while the Updater's coroutines run
 * them on the blocking pool and guard the pending update with a mutex.
 */
#include "zudad-ozizu-zavavu/plugins/updater.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/proc.hpp"
#include "base/util/base64.hpp"
#include "base/util/semver.hpp"
#include "mirel-agent-core/src/utils/archive.hpp"
#include "mirel-agent-core/src/utils/temp_dir.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "zudad-ozizu-zavavu/config/app_config.hpp"
#include "zudad-ozizu-zavavu/plugins/http_client.hpp"
#include "zudad-ozizu-zavavu/plugins/minisign.hpp"

namespace zudad {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUpdaterLog = "zudad::plugins::updater";

// Takes only the entry of this program's own target. Version, address and signature are required,
// while a missing date or notes become empty strings. The error returned here makes check_blocking
// move on to its next endpoint.
base::Result<UpdateInfo> read_manifest(const UpdaterSettings& s, const std::string& text) {
    auto doc = shared_types::json::parse_bounded(text);
    if (!doc || !doc->is_object())
        return base::fail("更新清单不是有效的 JSON");
    // A key that is absent and one holding something other than a string look the same to the
    // caller, so a wrongly typed field counts as missing and get never throws.
    auto str = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    UpdateInfo info;
    auto version = str(*doc, "version");
    if (!version)
        return base::fail("更新清单缺少 version");
    // One leading "v" is dropped, so "v0.1.61" becomes "0.1.61", the form that is parsed and shown
    // to the page.
    info.version = version->starts_with('v') ? version->substr(1) : *version;
    info.current_version = s.current_version;
    info.date = str(*doc, "pub_date").value_or("");
    info.body = str(*doc, "notes").value_or("");
    auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(s.target) ||
        !(*platforms)[s.target].is_object())
        return base::fail("更新清单中没有平台 {} 的更新包", s.target);
    const auto& p = (*platforms)[s.target];
    auto url = str(p, "url");
    auto signature = str(p, "signature");
    if (!url || !signature)
        return base::fail("更新清单中平台 {} 的条目不完整", s.target);
    // The manifest wraps the whole signature file in base64. It is unwrapped here, so UpdateInfo
    // carries plain text that install_package_blocking can parse directly.
    auto sig_text = base::base64_decode(*signature);
    if (!sig_text)
        return base::fail("更新清单中的签名不是有效的 base64");
    info.url = *url;
    info.signature = std::move(*sig_text);
    return info;
}

// A GET of the update server: redirects followed, an HTTP error is a failure.
HttpExchange update_request(const std::string& url, std::chrono::milliseconds timeout,
                            std::uint64_t max_bytes) {
    HttpExchange x;
    x.url = url;
    x.follow_redirects = true;
    x.fail_on_http_error = true;
    x.total_timeout = timeout;
    x.max_body_bytes = max_bytes;
    return x;
}

// The package's contents unpacked into `into` by the common unpacker, with the updater's texts.
base::Result<> unpack(const UpdaterSettings& s, const fs::path& package, const fs::path& into) {
    mirel_agent_core::UnpackRules rules;
    rules.max_bytes = s.max_unpacked_bytes;
    auto unpacked = mirel_agent_core::unpack_archive(package, into, rules);
    if (unpacked)
        return {};
    const auto& e = unpacked.error();
    // The detail can contain names taken from the package, so control characters are escaped
    // before the text goes into an error message.
    const std::string detail = base::log::escape_control(e.detail);
    using K = mirel_agent_core::UnpackError::Kind;
    switch (e.kind) {
        case K::Open:
            return base::fail("无法打开更新包: {}", detail);
        case K::Corrupt:
            return base::fail("更新包损坏: {}", detail);
        case K::UnsafePath:
            return base::fail("更新包包含不安全的路径: {}", detail);
        case K::UnsafeLink:
            return base::fail("更新包包含不安全的链接: {}", detail);
        case K::UnsupportedType:
            return base::fail("更新包包含不支持的文件类型: {}", detail);
        case K::TooManyEntries:
            return base::fail("更新包条目过多");
        case K::TooLarge:
            return base::fail("更新包解压后过大");
        // Shares the general message after the switch, which also catches a kind that has no case
        // of its own.
        case K::Write:
            break;
    }
    return base::fail("解压更新包失败: {}", detail);
}

}  // namespace

// Target, size limits and timeouts keep the defaults of the struct. If the running executable
// cannot be determined, the current directory counts as the installation.
UpdaterSettings UpdaterSettings::from_config() {
    const auto& c = config::app_config();
    UpdaterSettings s;
    s.endpoints = c.updater.endpoints;
    s.pubkey = c.updater.pubkey;
    s.current_version = std::string(app_version());
    auto exe = base::current_executable();
    s.install_dir = exe ? exe->parent_path() : fs::current_path();
    s.main_binary = std::string(config::kMainBinaryName);
    return s;
}

// The download address and the signature are left out: the page sees only what it displays, and
// the install step takes both from the pending update.
nlohmann::ordered_json to_json_value(const UpdateInfo& info) {
    return {{"version", info.version},
            {"currentVersion", info.current_version},
            {"date", info.date},
            {"body", info.body}};
}

// The first endpoint with a valid manifest decides, even when it offers nothing newer; later ones
// are asked only after a failure. With 0.1.60 running, an offer of 0.1.60 or 0.1.59 gives an empty
// result and 0.1.61 gives the update. If all endpoints fail, the error carries the last reason.
base::Result<std::optional<UpdateInfo>> check_blocking(const UpdaterSettings& s) {
    auto current = base::SemVer::parse(s.current_version);
    if (!current)
        return base::fail("当前版本号无效: {}", s.current_version);
    // This text survives only when the endpoint list is empty, because every failed attempt
    // overwrites it.
    std::string last_error = "没有配置更新地址";
    for (const auto& endpoint : s.endpoints) {
        // Fresh for each endpoint, so a partial answer from a failed transfer cannot mix with the
        // next manifest.
        std::string body;
        auto x = update_request(endpoint, s.manifest_timeout, s.max_manifest_bytes);
        x.sink = [&](const char* d, std::size_t n) {
            body.append(d, n);
            return true;
        };
        auto got = http_exchange(x);
        if (!got) {
            last_error = got.error().message;
            MLOG_WARN(kUpdaterLog, "[Updater] ⚠️ 获取更新清单失败: {}", last_error);
            continue;
        }
        auto info = read_manifest(s, body);
        if (!info) {
            last_error = info.error().message;
            MLOG_WARN(kUpdaterLog, "[Updater] ⚠️ 更新清单无效 ({}): {}", endpoint,
                      last_error);
            continue;
        }
        auto offered = base::SemVer::parse(info->version);
        if (!offered) {
            last_error = fmt::format("更新清单中的版本号无效: {}", info->version);
            continue;
        }
        if (*offered <= *current)
            return std::optional<UpdateInfo>{};
        return std::optional<UpdateInfo>(std::move(*info));
    }
    return base::fail("检查更新失败: {}", last_error);
}

// Sends "Started", then the progress batches, then "Finished". For example, totals of 40, 70 and
// 100 KiB give no event at 40, one of 71680 bytes at 70, and one of 30720 bytes from the final
// report, so the chunk lengths add up to the size received.
base::Result<> download_blocking(const UpdaterSettings& s, const std::string& url,
                                 const fs::path& to, const UpdateProgress& progress) {
    // Progress events are batched (64 KiB or the end), so a fast download does not flood the page.
    constexpr std::uint64_t kBatch = 64 * 1024;
    std::uint64_t reported = 0;
    std::uint64_t received = 0;
    auto report = [&] {
        // The comparison skips an event of length zero, as when the download ends exactly on a
        // batch that was already reported.
        if (progress && received > reported)
            progress({{"event", "Progress"}, {"data", {{"chunkLength", received - reported}}}});
        reported = received;
    };
    auto x = update_request(url, s.download_timeout, s.max_package_bytes);
    // A server that does not state the length leads to a null contentLength, so the page must cope
    // with an unknown total.
    x.on_started = [&](std::optional<std::uint64_t> length) {
        if (progress)
            progress({{"event", "Started"},
                      {"data", {{"contentLength", length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json()}}}});
    };
    x.on_progress = [&](std::uint64_t now, std::optional<std::uint64_t>) {
        // The callback delivers the running total, not the size of the latest piece; the size of a
        // batch is its difference from what was last reported.
        received = now;
        if (received - reported >= kBatch)
            report();
    };
    if (auto got = http_exchange_to_file(x, to); !got)
        return std::unexpected(got.error());
    report();
    // Sent only after a complete download. It says nothing about the installation, since
    // verification and the swap come afterwards.
    if (progress)
        progress({{"event", "Finished"}});
    return {};
}

// All checks, the unpacking and the permissions work on the package and the staging directory; the
// installation itself is first touched by the rename near the end. An early return therefore
// leaves it unchanged, and the temporary directories clean up after themselves.
base::Result<> install_package_blocking(const UpdaterSettings& s, const fs::path& package,
                                        const std::string& signature_text) {
    // The configured key is base64 around the text of a key file, so it is decoded here and then
    // parsed as a key.
    auto key_file = base::base64_decode(s.pubkey);
    if (!key_file)
        return base::fail("配置的更新公钥无效");
    auto key = minisign::parse_public_key(*key_file);
    if (!key)
        return base::fail("配置的更新公钥无效: {}", key.error().message);
    auto sig = minisign::parse_signature(signature_text);
    if (!sig)
        return std::unexpected(sig.error());
    // Nothing is unpacked before the signature holds.
    if (auto ok = minisign::verify_file(package, *sig, *key, s.max_package_bytes); !ok)
        return ok;
    MLOG_INFO(kUpdaterLog, "[Updater] ✅ 更新包签名校验通过 ({})",
              base::log::escape_control(sig->trusted_comment));

    // Beside the installation, so the swap is two renames; removed with whatever is left in it.
    const std::string sibling = s.install_dir.filename().string();
    // Created in the installation's parent because a rename cannot cross file systems. For an
    // installation directory named "app" the prefix is "app.staging-".
    auto staging = mirel_agent_core::TempDir::create(s.install_dir.parent_path(), sibling + ".staging-");
    if (!staging)
        return base::fail("无法创建更新暂存目录: {}", staging.error().message);
    if (auto ok = unpack(s, package, staging->path()); !ok)
        return ok;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link with the main program's name is
    // refused too. This also catches a package that wraps its contents in an extra top directory.
    if (!fs::is_regular_file(fs::symlink_status(staging->path() / s.main_binary, ec)))
        return base::fail("更新包中缺少主程序 {}", s.main_binary);
    // The staging directory was made private (0700); the installation keeps its own mode, so
    // other users keep what they could use before.
    const auto mode = fs::status(s.install_dir, ec).permissions();
    if (!ec)
        fs::permissions(staging->path(), mode, fs::perm_options::replace, ec);
    // Covers both steps: ec holds the failure of reading the old mode or, if that worked, of
    // applying it to the staging directory.
    if (ec)
        return base::fail("无法设置更新目录的权限: {}", ec.message());
    // The swap: the old installation moves aside, the staged one takes its place; a failed
    // second step puts the old one back.
    auto old = mirel_agent_core::TempDir::create(s.install_dir.parent_path(), sibling + ".old-");
    if (!old)
        return base::fail("无法创建备份目录: {}", old.error().message);
    // The backup directory already exists, so the old installation moves to a new name inside it.
    // When this function returns after a successful swap, the backup goes away together with the
    // old version.
    const fs::path aside = old->path() / "install";
    fs::rename(s.install_dir, aside, ec);
    if (ec)
        return base::fail("替换安装目录失败: {}", ec.message());
    fs::rename(staging->path(), s.install_dir, ec);
    if (ec) {
        // The way back has its own error code, so ec still holds the reason the second rename
        // failed for the message below.
        std::error_code back;
        fs::rename(aside, s.install_dir, back);
        return base::fail("替换安装目录失败: {}", ec.message());
    }
    MLOG_INFO(kUpdaterLog, "[Updater] ✅ 更新已安装到 {}", s.install_dir.string());
    return {};
}

Updater::Updater(base::Runtime& rt, UpdaterSettings settings)
    : rt_(rt), settings_(std::move(settings)) {}

// The result is copied into the pending update, so a later install uses the address and signature
// from the same manifest the page was told about. The lock is taken after the wait and is not held
// across it.
boost::asio::awaitable<base::Result<std::optional<UpdateInfo>>> Updater::check() {
    const UpdaterSettings& s = settings_;
    auto found = co_await rt_.spawn_blocking([&s] { return check_blocking(s); });
    if (found && *found) {
        std::lock_guard lock(mu_);
        pending_ = **found;
    }
    co_return found;
}

boost::asio::awaitable<base::Result<>> Updater::download_and_install(UpdateProgress progress) {
    std::optional<UpdateInfo> update;
    {
        std::lock_guard lock(mu_);
        // Works on a copy, so the mutex is free during the long download and a check running
        // meanwhile cannot change the address or signature in use.
        update = pending_;
    }
    if (!update) {
        auto found = co_await check();
        if (!found)
            co_return std::unexpected(found.error());
        if (!*found)
            co_return base::fail("没有可用的更新");
        update = **found;
    }
    const UpdaterSettings& s = settings_;
    // These references point into the suspended coroutine's frame, which lives until the worker
    // has finished because the job is awaited.
    const UpdateInfo& u = *update;
    const UpdateProgress& p = progress;
    auto result = co_await rt_.spawn_blocking([&s, &u, &p]() -> base::Result<> {
        // The directory belongs to the worker's lambda, so the downloaded package is deleted when
        // the job ends, whether the installation succeeded or not.
        auto dir = mirel_agent_core::TempDir::create(fs::temp_directory_path(), "mirel-update");
        if (!dir)
            return base::fail("无法创建下载目录: {}", dir.error().message);
        fs::path package = dir->path() / "package";
        auto r = download_blocking(s, u.url, package, p);
        if (r)
            r = install_package_blocking(s, package, u.signature);
        return r;
    });
    // After a failure the pending update stays, so another attempt can go straight to the download
    // without a new check.
    if (result) {
        std::lock_guard lock(mu_);
        pending_.reset();
    }
    co_return result;
}

}  // namespace zudad
