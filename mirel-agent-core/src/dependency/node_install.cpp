#include "mirel-agent-core/src/dependency/node_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent_runner/utils/http_fetch.hpp"
#include "base/log/log.hpp"
#include "mirel-agent-core/src/dependency/node.hpp"
#include "mirel-agent-core/src/utils/http_stream.hpp"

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
            int percent = static_cast<int>(now * 100 / *total);
            percent -= percent % 10;
            if (percent > last_percent_logged) {
                last_percent_logged = percent;
                MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 下载进度: {}% ({}/{} 字节)", percent,
                          now, *total);
            }
        } else {
            auto mib = now >> 20;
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
    request.on_progress = [&received, log = ProgressLog{}](
                              std::uint64_t now, std::optional<std::uint64_t> total) mutable {
        received = now;
        log(now, total);
    };
    auto got = http_download(std::move(request), target);
    if (!got) {
        const auto& e = got.error();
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
    if (*actual != *expected)
        return node_error(NodeError::Kind::DownloadFailed,
                          fmt::format("SHA-256 校验失败: 期望 {}, 实际 {}", *expected, *actual));
    MLOG_INFO(kNodeInstallLog, "[NodeInstaller] SHA-256 校验通过: {}", *actual);
    return {};
}

// ---- unpack ---------------------------------------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct ArchiveReadDeleter {
    void operator()(struct archive* a) const { ::archive_read_free(a); }
};
struct ArchiveWriteDeleter {
    void operator()(struct archive* a) const { ::archive_write_free(a); }
};

// The entry path without its first `strip` components; nullopt when it is unsafe.
std::optional<std::string> stripped_path(std::string_view raw, int strip, bool& unsafe) {
    unsafe = false;
    if (raw.starts_with('/')) {
        unsafe = true;
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto slash = raw.find('/', start);
        auto part = raw.substr(start, slash == std::string_view::npos ? raw.npos : slash - start);
        if (part == "..") {
            unsafe = true;
            return std::nullopt;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (static_cast<int>(parts.size()) <= strip)
        return std::string();
    std::string out;
    for (std::size_t i = static_cast<std::size_t>(strip); i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

std::expected<void, NodeError> copy_data(struct archive* in, struct archive* out,
                                         std::uint64_t& total, std::uint64_t max_bytes,
                                         NodeError::Kind failure) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int rc = ::archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            return {};
        if (rc < ARCHIVE_WARN)
            return node_error(failure, ::archive_error_string(in) ? ::archive_error_string(in)
                                                                  : "archive read error");
        total += size;
        if (total > max_bytes)
            return node_error(failure, fmt::format("解压内容超过 {} 字节", max_bytes));
        if (::archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return node_error(failure, ::archive_error_string(out) ? ::archive_error_string(out)
                                                                   : "archive write error");
    }
}

// ---- move into place ------------------------------------------------------------------------

// Directories of the Node.js tree that are replaced whole rather than merged file by file, so an
// older npm does not leave stray files inside the new one.
bool replaced_whole(const fs::path& rel) {
    auto parts = std::vector<fs::path>(rel.begin(), rel.end());
    if (parts.size() == 3 && parts[0] == "lib" && parts[1] == "node_modules")
        return true;
    return parts.size() == 2 && parts[0] == "include" && parts[1] == "node";
}

bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The entries to move, deepest first where both trees have a directory. A directory of the
// user's (~/.local/bin, lib, share) may be a link to one elsewhere: the tree is merged into its
// target, never put in the link's place. Anything else where the Node.js tree has a directory
// (a link to nothing or to a file, a file) is the user's, not Node.js's: the install stops.
std::optional<NodeError> plan_moves(const fs::path& staged_root, const fs::path& target_root,
                                    const fs::path& rel, std::vector<fs::path>& plan) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(staged_root / rel))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        fs::path child = rel / name;
        const fs::path target = target_root / child;
        if (!is_real_dir(staged_root / child) || replaced_whole(child) || !path_exists(target)) {
            plan.push_back(child);
            continue;
        }
        std::error_code ec;
        if (!fs::is_directory(target, ec))
            return NodeError::make(NodeError::Kind::InstallFailed,
                                   fmt::format("{} 不是目录，不会替换它", target.string()));
        if (auto refused = plan_moves(staged_root, target_root, child, plan))
            return refused;
    }
    return std::nullopt;
}

// Moves every planned entry from the staging tree into the target tree; an entry already there is
// first moved aside into `backup_root`. On a failure every step is undone in reverse order.
std::expected<void, NodeError> move_into_place(const fs::path& staged_root,
                                               const fs::path& target_root,
                                               const fs::path& backup_root) {
    std::vector<fs::path> plan;
    try {
        if (auto refused = plan_moves(staged_root, target_root, {}, plan))
            return std::unexpected(*refused);
    } catch (const fs::filesystem_error& e) {
        return io_error(e.code());
    }
    // The executable the checkers look for comes last: it appears only once the rest is there.
    std::stable_partition(plan.begin(), plan.end(),
                          [](const fs::path& rel) { return rel != fs::path("bin") / "node"; });

    struct Done {
        fs::path rel;
        bool had_backup;
    };
    std::vector<Done> done;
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
            if (had) {
                std::error_code ignored;
                fs::rename(backup_root / rel, target_root / rel, ignored);
            }
            undo();
            return io_error(ec);
        }
        done.push_back({rel, had});
    }
    return {};
}

// A fresh directory "<prefix>XXXXXX" inside `parent` (same file system, so renames work).
std::expected<fs::path, NodeError> make_temp_dir(const fs::path& parent, std::string_view prefix) {
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
        return io_error(std::error_code(errno, std::generic_category()));
    return fs::path(templ);
}

struct RemoveOnExit {
    std::vector<fs::path> dirs;
    ~RemoveOnExit() {
        for (const auto& d : dirs) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    }
};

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

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> md(::EVP_MD_CTX_new(),
                                                                  &::EVP_MD_CTX_free);
    if (!md || ::EVP_DigestInit_ex(md.get(), ::EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 unavailable"));
    std::vector<char> buf(1 << 16);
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
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(archive.c_str(), "rb"));
    if (!file)
        return io_error(std::error_code(errno, std::generic_category()));

    bool zip = archive.string().ends_with(".zip");
    auto failure = zip ? NodeError::Kind::InstallFailed : NodeError::Kind::Io;
    auto archive_failure = [&](struct archive* a) {
        const char* text = ::archive_error_string(a);
        return node_error(failure, text ? text : "archive error");
    };

    std::unique_ptr<struct archive, ArchiveReadDeleter> in(::archive_read_new());
    if (zip) {
        ::archive_read_support_format_zip(in.get());
    } else {
        ::archive_read_support_filter_gzip(in.get());
        ::archive_read_support_format_tar(in.get());
    }
    if (::archive_read_open_FILE(in.get(), file.get()) != ARCHIVE_OK)
        return archive_failure(in.get());

    std::unique_ptr<struct archive, ArchiveWriteDeleter> out(::archive_write_disk_new());
    ::archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                    ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                    ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    ::archive_write_disk_set_standard_lookup(out.get());

    std::error_code ec;
    fs::path dest = fs::weakly_canonical(fs::absolute(destination, ec), ec);
    if (ec)
        return io_error(ec);
    fs::create_directories(dest, ec);
    if (ec)
        return io_error(ec);

    std::uint64_t total = 0;
    std::size_t entries = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = ::archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return archive_failure(in.get());
        if (++entries > 200'000)
            return node_error(failure, "归档条目过多");
        const char* raw = ::archive_entry_pathname(entry);
        bool unsafe = false;
        auto rel = stripped_path(raw ? raw : "", strip_components, unsafe);
        if (unsafe)
            return node_error(failure, fmt::format("归档条目路径不安全: {}", raw ? raw : ""));
        if (rel->empty()) {
            ::archive_read_data_skip(in.get());
            continue;
        }
        std::string full = (dest / *rel).string();
        ::archive_entry_set_pathname(entry, full.c_str());
        if (const char* link = ::archive_entry_hardlink(entry)) {
            auto link_rel = stripped_path(link, strip_components, unsafe);
            if (unsafe || link_rel->empty())
                return node_error(failure, fmt::format("归档条目路径不安全: {}", link));
            std::string link_full = (dest / *link_rel).string();
            ::archive_entry_set_hardlink(entry, link_full.c_str());
        }
        if (::archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return archive_failure(out.get());
        if (::archive_entry_size(entry) > 0) {
            auto copied = copy_data(in.get(), out.get(), total, max_bytes, failure);
            if (!copied)
                return copied;
        }
        if (::archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return archive_failure(out.get());
    }
    if (::archive_write_close(out.get()) < ARCHIVE_WARN)
        return archive_failure(out.get());
    return {};
}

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

    RemoveOnExit cleanup;
    auto staging = make_temp_dir(install_dir, ".node-staging-");
    if (!staging)
        return std::unexpected(staging.error());
    cleanup.dirs.push_back(*staging);
    MLOG_INFO(kNodeInstallLog, "[NodeInstaller] 解压到暂存目录: {}", staging->string());
    if (auto unpacked = extract_archive(download, *staging, 1, settings.max_unpacked_bytes);
        !unpacked)
        return std::unexpected(unpacked.error());

    // The staged copy must run before anything in ~/.local changes.
    fs::path staged_node = *staging / "bin" / "node";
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

    auto backup = make_temp_dir(install_dir, ".node-backup-");
    if (!backup)
        return std::unexpected(backup.error());
    cleanup.dirs.push_back(*backup);
    if (auto moved = move_into_place(*staging, install_dir, *backup); !moved)
        return std::unexpected(moved.error());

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
    const NodeInstallSettings& s = settings;
    const ProbeContext& c = *ctx;
    auto job = [&s, &c] { return install_nodejs_guarded(s, c); };
    co_return co_await rt.spawn_blocking(job);
}

}  // namespace mirel_agent_core
