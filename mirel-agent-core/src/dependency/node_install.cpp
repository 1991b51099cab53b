/*
 * Downloads a Node.js release and installs it under .local in the home directory. The archive is
 * compared with the published SHA-256, unpacked into a staging directory beside the target and its
 * node run once there; only then are its entries renamed into the existing tree, with replaced
 * ones kept in a backup directory until node, npm and npx have answered. A failure during the
 * moves or that last check makes the moves run backwards. The work is blocking, so the coroutine
 * at the end hands it to the runtime's spawn_blocking, with exceptions turned into NodeError
 * values.
 */
#include "mirel-agent-core/src/dependency/node_install.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent_runner/utils/http_fetch.hpp"
#include "base/log/excerpt.hpp"
#include "base/log/log.hpp"
#include "base/util/text.hpp"
#include "mirel-agent-core/src/dependency/node.hpp"
#include "mirel-agent-core/src/utils/archive.hpp"
#include "mirel-agent-core/src/utils/http_stream.hpp"
#include "mirel-agent-core/src/utils/temp_dir.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

namespace {
constexpr const char* kNodeInstallLog = "mirel_agent_core::dependency::node_install";

std::unexpected<NodeError> node_error(NodeError::Kind kind, std::string text) {
    return std::unexpected(NodeError::make(kind, std::move(text)));
}

std::unexpected<NodeError> io_error(const std::error_code& ec) {
    return node_error(NodeError::Kind::Io, ec.message());
}

// ---- download -------------------------------------------------------------------------------

// Logs the download's progress: every 10 % of an announced length, else every 10 MiB.
struct ProgressLog {
    int last_percent_logged = -1;
    std::uint64_t last_mib_logged = 0;

    void operator()(std::uint64_t now, std::optional<std::uint64_t> total) {
        if (total && *total > 0) {
            // Rounded down to a multiple of ten and logged only when it rises: 37 of 100 bytes
            // gives 37, then 30, and 39 stays silent.
            int percent = static_cast<int>(now * 100 / *total);
            percent -= percent % 10;
            if (percent > last_percent_logged) {
                last_percent_logged = percent;
                MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 下载进度: {}% ({}/{} 字节)", percent,
                          now, *total);
            }
        } else {
            auto mib = now >> 20;
            // Counts from the last logged size, not from fixed marks: after a line at 13 MiB the
            // next comes at 23 MiB or later.
            if (mib >= last_mib_logged + 10) {
                last_mib_logged = mib;
                MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 已下载 {} 字节", now);
            }
        }
    }
};

// Streams the URL's body into `target` whatever its status (the checksum judges the content).
std::expected<void, NodeError> download_to_file(const NodeInstallSettings& settings,
                                                const std::string& url, const fs::path& target) {
    HttpStreamRequest request;
    request.url = url;
    request.follow_redirects = true;
    request.max_redirects = 5;
    request.redirect_protocols = "http,https";
    request.connect_timeout = settings.connect_timeout;
    request.total_timeout = settings.total_timeout;
    request.max_body_bytes = settings.max_archive_bytes;
    std::uint64_t received = 0;
    // `received` is a local held by reference, so the callback may run only until http_download()
    // returns. The lambda is mutable because it owns the ProgressLog, whose counters change.
    request.on_progress = [&received, log = ProgressLog{}](
                              std::uint64_t now, std::optional<std::uint64_t> total) mutable {
        received = now;
        log(now, total);
    };
    auto got = http_download(std::move(request), target);
    if (!got) {
        const auto& e = got.error();
        // Every case returns, so a kind added to HttpStreamError needs a case here, or control
        // would reach the success line below. A failed write keeps its errno and becomes Io; the
        // others become DownloadFailed.
        switch (e.kind) {
            case HttpStreamError::Kind::NoClient:
                return node_error(NodeError::Kind::DownloadFailed,
                                  "HTTP client could not be created");
            case HttpStreamError::Kind::TooLarge:
                return node_error(
                    NodeError::Kind::DownloadFailed,
                    fmt::format("超过大小上限 ({} 字节)", settings.max_archive_bytes));
            case HttpStreamError::Kind::FileWrite:
                return io_error(std::error_code(e.error_number, std::generic_category()));
            case HttpStreamError::Kind::Transfer:
                return node_error(NodeError::Kind::DownloadFailed, e.detail);
        }
    }
    MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 下载完成: {} 字节", received);
    return {};
}

std::expected<void, NodeError> verify_checksum(const NodeInstallSettings& settings,
                                               const fs::path& archive) {
    // The list is a short text and gets limits of its own: 60 seconds and 1 << 20 = 1048576 bytes.
    // Only the connect timeout is shared with the archive.
    agent_runner::FetchLimits limits;
    limits.connect_timeout = settings.connect_timeout;
    limits.total_timeout = std::chrono::seconds(60);
    limits.max_body_bytes = 1 << 20;
    auto sums = agent_runner::fetch_url(settings.checksums_url(), limits);
    if (!sums)
        return node_error(NodeError::Kind::DownloadFailed,
                          "无法获取 SHASUMS256.txt: " + sums.error().display());
    auto expected = tool_text::published_sha256(sums->body, settings.archive_name());
    if (!expected)
        return node_error(NodeError::Kind::DownloadFailed,
                          fmt::format("SHASUMS256.txt 中没有 {} 的校验和", settings.archive_name()));
    auto actual = sha256_file(archive);
    if (!actual)
        return node_error(NodeError::Kind::Io, actual.error());
    // Plain text comparison: sha256_file() writes lowercase hex, so the published value must be
    // lowercase too.
    if (*actual != *expected)
        return node_error(NodeError::Kind::DownloadFailed,
                          fmt::format("SHA-256 校验失败: 期望 {}, 实际 {}", *expected, *actual));
    MLOG_INFO(kNodeInstallLog, "[NodeInstaller] SHA-256 校验通过: {}", *actual);
    return {};
}

// ---- move into place ------------------------------------------------------------------------

// Directories of the Node.js tree that are replaced whole rather than merged file by file, so an
// older npm does not leave stray files inside the new one.
bool replaced_whole(const fs::path& rel) {
    // lib/node_modules/npm has three parts and is replaced whole; lib/node_modules has two and is
    // merged, so other globally installed packages beside npm stay.
    auto parts = std::vector<fs::path>(rel.begin(), rel.end());
    if (parts.size() == 3 && parts[0] == "lib" && parts[1] == "node_modules")
        return true;
    return parts.size() == 2 && parts[0] == "include" && parts[1] == "node";
}

bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory is no real directory; an
    // error gives false too.
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The entries to move, deepest first where both trees have a directory. A directory of the
// user's (~/.local/bin, lib, share) may be a link to one elsewhere: the tree is merged into its
// target, never put in the link's place. Anything else where the Node.js tree has a directory
// (a link to nothing or to a file, a file) is the user's, not Node.js's: the install stops.
std::optional<NodeError> plan_moves(const fs::path& staged_root, const fs::path& target_root,
                                    const fs::path& rel, std::vector<fs::path>& plan) {
    std::vector<fs::path> names;
    // This iterator throws on error; move_into_place() catches it before anything has been moved.
    for (const auto& entry : fs::directory_iterator(staged_root / rel))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        fs::path child = rel / name;
        const fs::path target = target_root / child;
        // An entry is moved as one piece if it is a file or link, is replaced whole, or has
        // nothing at its target. If ~/.local/bin exists and ~/.local/share does not, the plan gets
        // bin/node and the other entries of bin one by one, but share as a single entry.
        if (!is_real_dir(staged_root / child) || replaced_whole(child) || !path_exists(target)) {
            plan.push_back(child);
            continue;
        }
        std::error_code ec;
        // Follows links, unlike is_real_dir(), so a link to a directory is accepted and merged
        // into.
        if (!fs::is_directory(target, ec))
            return NodeError::make(NodeError::Kind::InstallFailed,
                                   fmt::format("{} 不是目录，不会替换它", target.string()));
        if (auto refused = plan_moves(staged_root, target_root, child, plan))
            return refused;
    }
    return std::nullopt;
}

// Where a path of the Node.js tree really lies once the planned entries are in place: the planned
// entry that holds it lands in its parent directory, which exists already and may be reached
// through a link of the user's.
fs::path landing_place(const fs::path& target_root, const std::vector<fs::path>& plan,
                       const fs::path& rel) {
    auto resolved = [&target_root](const fs::path& sub) {
        const fs::path path = sub.empty() ? target_root : target_root / sub;
        std::error_code ec;
        // Resolves links in the part that exists and keeps the rest as written, since planned
        // entries may not exist yet.
        fs::path real = fs::weakly_canonical(path, ec);
        return ec ? path : real;
    };
    for (const auto& entry : plan) {
        // Compares whole path components: the entry holds `rel` only if all its components match.
        // lib/node_modules/npm holds lib/node_modules/npm/bin, but not lib/node_modules/npm-extra.
        auto [entry_end, rel_at] = std::mismatch(entry.begin(), entry.end(), rel.begin(), rel.end());
        if (entry_end != entry.end())
            continue;
        // Only the parent is resolved. Whatever lies at the entry's own name now will be moved
        // aside, so a link there must not be followed. With ~/.local/bin linked to ~/dotbin,
        // bin/node lands at ~/dotbin/node.
        fs::path place = resolved(entry.parent_path()) / entry.filename();
        for (; rel_at != rel.end(); ++rel_at)
            place /= *rel_at;
        return place;
    }
    return resolved(rel);
}

// Deeper than any Node.js release's tree; the unpacker bounds the number of entries.
constexpr int kMaxTreeDepth = 64;

// The archive's links are relative (bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js) and resolve
// against the directory they land in. When that directory is a link of the user's
// (~/.local/bin -> ~/dotbin), the same text leads elsewhere: such a link is rewritten in the
// staging tree to lead from where it lands to where its target lands.
std::expected<void, NodeError> relink_for_landing(const fs::path& staged_root,
                                                  const fs::path& target_root,
                                                  const std::vector<fs::path>& plan) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staged_root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() >= kMaxTreeDepth)
            it.disable_recursion_pending();
        if (!it->is_symlink(ec))
            continue;
        const fs::path rel = it->path().lexically_relative(staged_root);
        const fs::path text = fs::read_symlink(it->path(), ec);
        if (ec || text.is_absolute())
            continue;
        // The link's target as a path inside the tree: bin/npm with
        // ../lib/node_modules/npm/bin/npm-cli.js gives lib/node_modules/npm/bin/npm-cli.js.
        const fs::path target_rel = (rel.parent_path() / text).lexically_normal();
        // A target outside the tree has no landing place to compute, so the link stays as it is.
        if (target_rel.empty() || *target_rel.begin() == "..")
            continue;
        const fs::path from = landing_place(target_root, plan, rel.parent_path());
        const fs::path to = landing_place(target_root, plan, target_rel);
        // Asks where the old text would lead from the landing directory. With ~/.local/bin linked
        // to ~/dotbin, `from` is ~/dotbin and the npm link would lead to
        // ~/lib/node_modules/npm/bin/npm-cli.js, not to the copy under ~/.local/lib, so it is
        // rewritten as ../.local/lib/node_modules/npm/bin/npm-cli.js.
        if (fs::weakly_canonical(from / text, ec) == to && !ec)
            continue;  // it leads there as it is
        const fs::path wanted = to.lexically_relative(from);
        if (wanted.empty())
            continue;
        MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 链接 {} 改为 {}（原为 {}）", rel.string(),
                  wanted.string(), text.string());
        // create_symlink does not overwrite, so the old link goes first. Only the staging tree
        // changes here; an error leaves the target as it was.
        fs::remove(it->path(), ec);
        if (!ec)
            fs::create_symlink(wanted, it->path(), ec);
        if (ec)
            return io_error(ec);
    }
    if (ec)
        return io_error(ec);
    return {};
}

// Moves every planned entry from the staging tree into the target tree; an entry already there is
// first moved aside into `backup_root`. Then `check` judges the result. On a failure of either,
// every step is undone in reverse order.
std::expected<void, NodeError> move_into_place(
    const fs::path& staged_root, const fs::path& target_root, const fs::path& backup_root,
    const std::function<std::expected<void, NodeError>()>& check) {
    // Planning and relinking come before the first rename, so a refusal here needs no undo.
    // Relinking needs the finished plan to know where each entry lands.
    std::vector<fs::path> plan;
    try {
        if (auto refused = plan_moves(staged_root, target_root, {}, plan))
            return std::unexpected(*refused);
    } catch (const fs::filesystem_error& e) {
        return io_error(e.code());
    }
    if (auto relinked = relink_for_landing(staged_root, target_root, plan); !relinked)
        return relinked;
    // The executable the checkers look for comes last: it appears only once the rest is there.
    std::stable_partition(plan.begin(), plan.end(),
                          [](const fs::path& rel) { return rel != fs::path("bin") / "node"; });

    // One finished move. had_backup tells undo whether an older entry waits in the backup
    // directory or the place was empty.
    struct Done {
        fs::path rel;
        bool had_backup;
    };
    std::vector<Done> done;
    // Removes the new entry before renaming the old one back, since a rename cannot replace a
    // non-empty directory. Errors are dropped so that one failed step does not keep the rest from
    // being undone; the caller returns the original error.
    auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            std::error_code ec;
            fs::remove_all(target_root / it->rel, ec);
            if (it->had_backup)
                fs::rename(backup_root / it->rel, target_root / it->rel, ec);
        }
    };
    for (const auto& rel : plan) {
        std::error_code ec;
        bool had = path_exists(target_root / rel);
        if (had) {
            fs::create_directories((backup_root / rel).parent_path(), ec);
            if (!ec)
                fs::rename(target_root / rel, backup_root / rel, ec);
            if (ec) {
                undo();
                return io_error(ec);
            }
        }
        fs::create_directories((target_root / rel).parent_path(), ec);
        if (!ec)
            fs::rename(staged_root / rel, target_root / rel, ec);
        if (ec) {
            // The current entry is not in `done` yet, so its backup is put back here before undo()
            // handles the earlier ones. A separate error code keeps the first failure in `ec` for
            // the caller.
            if (had) {
                std::error_code ignored;
                fs::rename(backup_root / rel, target_root / rel, ignored);
            }
            undo();
            return io_error(ec);
        }
        done.push_back({rel, had});
    }
    // The check needs the files at their final paths, so it runs after the moves, while the
    // backups are still there to return to.
    if (auto checked = check(); !checked) {
        undo();
        return checked;
    }
    return {};
}

// The installed commands as the user's terminal runs them, their bin directory first on PATH:
// node, npm and npx must each answer --version.
std::expected<void, NodeError> check_installed_commands(const ProbeContext& ctx,
                                                        const fs::path& bin) {
    ProbeContext run_ctx = ctx;
    const auto path = ctx.var("PATH");
    // npm and npx are scripts that look up node through PATH, so the new bin directory goes first.
    // With an empty PATH no colon is added, because an empty element means the current directory.
    run_ctx.env["PATH"] = path && !path->empty() ? bin.string() + ":" + *path : bin.string();
    for (const char* name : {"node", "npm", "npx"}) {
        const fs::path command = bin / name;
        auto run = run_probe(run_ctx, command.string(), {"--version"});
        if (!run.started)
            return node_error(NodeError::Kind::InstallFailed,
                              fmt::format("{} 无法运行: {}", command.string(), run.start_error));
        if (!run.success) {
            // The tool's own words reach the page: masked before the cut.
            const auto why = base::log::masked_excerpt(base::trim_ascii(run.err), 512);
            return node_error(NodeError::Kind::InstallFailed,
                              why.empty() ? fmt::format("{} --version 失败", command.string())
                                          : fmt::format("{} --version 失败: {}",
                                                        command.string(), why));
        }
    }
    return {};
}

// Maps uname's machine names to those used in the archive names: x86_64 gives x64, aarch64 gives
// arm64. A failing uname() counts as x64; a name not listed here goes through unchanged, so
// ppc64le stays ppc64le.
std::string machine_arch() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return "x64";
    std::string_view m = u.machine;
    if (m == "x86_64" || m == "amd64")
        return "x64";
    if (m == "aarch64" || m == "arm64")
        return "arm64";
    if (m.starts_with("armv7"))
        return "armv7l";
    return std::string(m);
}

std::string system_platform() {
#if defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

}  // namespace

NodeInstallSettings NodeInstallSettings::for_this_system() {
    NodeInstallSettings s;
    s.platform = system_platform();
    s.arch = machine_arch();
    return s;
}

// Used to look up the checksum, so it must match the file name in download_url(): version 22.3.0,
// linux, x64 and tar.gz give node-v22.3.0-linux-x64.tar.gz.
std::string NodeInstallSettings::archive_name() const {
    return fmt::format("node-v{}-{}-{}.{}", version, platform, arch, extension);
}

std::string NodeInstallSettings::download_url() const {
    return fmt::format("{}/mirrors/node/v{}/node-v{}-{}-{}.{}", mirror, version, version, platform,
                       arch, extension);
}

std::string NodeInstallSettings::checksums_url() const {
    return fmt::format("{}/mirrors/node/v{}/SHASUMS256.txt", mirror, version);
}

// Returns 64 lowercase hex digits, or a message text on failure. The file is read in blocks, so a
// large archive is not held in memory.
std::expected<std::string, std::string> sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> md(::EVP_MD_CTX_new(),
                                                                  &::EVP_MD_CTX_free);
    if (!md || ::EVP_DigestInit_ex(md.get(), ::EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 unavailable"));
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short and sets the fail state, so the count is used before
    // the loop tests the stream again. 100000 bytes arrive as 65536 and then 34464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            ::EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        return std::unexpected(std::string("read error"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ::EVP_DigestFinal_ex(md.get(), digest, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::expected<void, NodeError> extract_archive(const fs::path& archive,
                                               const fs::path& destination, int strip_components,
                                               std::uint64_t max_bytes) {
    if (std::FILE* file = std::fopen(archive.c_str(), "rb"))
        std::fclose(file);
    else
        return io_error(std::error_code(errno, std::generic_category()));
    // The format follows from the file name, not from the content; a name without the .zip ending
    // is unpacked as tar.gz.
    const bool zip = archive.string().ends_with(".zip");
    UnpackRules rules;
    rules.formats = zip ? ArchiveFormats::Zip : ArchiveFormats::TarGz;
    rules.strip_components = strip_components;
    rules.max_bytes = max_bytes;
    auto unpacked = unpack_archive(archive, destination, rules);
    if (unpacked)
        return {};
    // The same unpacking failure is InstallFailed for a zip and Io for a tarball.
    const auto failure = zip ? NodeError::Kind::InstallFailed : NodeError::Kind::Io;
    const auto& e = unpacked.error();
    using K = UnpackError::Kind;
    switch (e.kind) {
        case K::UnsafePath:
        case K::UnsafeLink:
            return node_error(failure, fmt::format("归档条目路径不安全: {}", e.detail));
        case K::UnsupportedType:
            return node_error(failure, fmt::format("归档条目类型不支持: {}", e.detail));
        case K::TooManyEntries:
            return node_error(failure, "归档条目过多");
        case K::TooLarge:
            return node_error(failure, fmt::format("解压内容超过 {} 字节", max_bytes));
        case K::Open:
        case K::Corrupt:
        case K::Write:
            break;
    }
    return node_error(failure, e.detail);
}

// Each step returns on its first error. Before move_into_place(), the writes under .local are
// limited to the download, the staging directory and the backup directory.
std::expected<DetectedTool, NodeError> install_nodejs_blocking(const NodeInstallSettings& settings,
                                                               const ProbeContext& ctx) {
    fs::path install_dir = ctx.home_dir() / ".local";
    std::string url = settings.download_url();
    MLOG_INFO(kNodeInstallLog, "Downloading Node.js from: {}", url);

    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec)
        return io_error(ec);
    fs::path download = install_dir / kNodeDownloadFile;
    if (auto got = download_to_file(settings, url, download); !got)
        return std::unexpected(got.error());
    if (auto ok = verify_checksum(settings, download); !ok)
        return std::unexpected(ok.error());

    // Staging lies inside install_dir so that the later renames normally stay within one file
    // system, as a rename requires.
    auto staging = TempDir::create(install_dir, ".node-staging-");
    if (!staging)
        return node_error(NodeError::Kind::Io, staging.error().message);
    MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 解压到暂存目录: {}", staging->path().string());
    // Stripping one component removes the archive's top directory: node-v22.3.0-linux-x64/bin/node
    // becomes bin/node, the layout of .local.
    if (auto unpacked = extract_archive(download, staging->path(), 1, settings.max_unpacked_bytes);
        !unpacked)
        return std::unexpected(unpacked.error());

    // The staged copy must run before anything in ~/.local changes.
    fs::path staged_node = staging->path() / "bin" / "node";
    if (!path_exists(staged_node))
        return node_error(NodeError::Kind::NotFound, "");
    fs::permissions(staged_node, fs::perms(0755), ec);
    if (ec)
        return io_error(ec);
    NodeChecker checker(std::make_shared<const ProbeContext>(ctx));
    auto staged_version = checker.probe_version(staged_node.string());
    if (!staged_version)
        return std::unexpected(staged_version.error());
    MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 暂存的 Node.js 验证通过: v{}", *staged_version);

    // Must outlive move_into_place(), whose undo renames entries back out of it.
    auto backup = TempDir::create(install_dir, ".node-backup-");
    if (!backup)
        return node_error(NodeError::Kind::Io, backup.error().message);
    auto check = [&ctx, bin = install_dir / "bin"] { return check_installed_commands(ctx, bin); };
    if (auto moved = move_into_place(staging->path(), install_dir, backup->path(), check); !moved)
        return std::unexpected(moved.error());

    // The result is not tested: a leftover download does not fail a finished install.
    fs::remove(download, ec);
    fs::path local = checker.local_node_path();
    if (path_exists(local)) {
        fs::permissions(local, fs::perms(0755), ec);
        if (ec)
            return io_error(ec);
    }
    return checker.check_local();
}

namespace {
// Kept out of the coroutine body (g++ 12 loses exceptions caught in lambdas inside coroutines).
std::expected<DetectedTool, NodeError> install_nodejs_guarded(const NodeInstallSettings& settings,
                                                              const ProbeContext& ctx) noexcept {
    try {
        return install_nodejs_blocking(settings, ctx);
    } catch (const std::exception& e) {
        return node_error(NodeError::Kind::InstallFailed, e.what());
    } catch (...) {
        return node_error(NodeError::Kind::InstallFailed, "unknown failure");
    }
}
}  // namespace

boost::asio::awaitable<std::expected<DetectedTool, NodeError>> install_nodejs(
    base::Runtime& rt, NodeInstallSettings settings, std::shared_ptr<const ProbeContext> ctx) {
    // References to the coroutine's own parameters, which live in its frame while it waits for the
    // job. `ctx` must not be null, as it is dereferenced here, and the parameter keeps the context
    // alive.
    const NodeInstallSettings& s = settings;
    const ProbeContext& c = *ctx;
    auto job = [&s, &c] { return install_nodejs_guarded(s, c); };
    co_return co_await rt.spawn_blocking(job);
}

}  // namespace mirel_agent_core
