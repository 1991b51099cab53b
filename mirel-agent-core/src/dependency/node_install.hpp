#pragma once
// Download and install of Node.js into the user's ~/.local: streamed download, SHA-256 against the
// published SHASUMS256.txt, secure unpack into a staging directory with the top directory
// stripped, `node --version` of the staged copy, then a move into place that is undone on failure.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "mirel-agent-core/src/dependency/probe.hpp"
#include "mirel-agent-core/src/dependency/types.hpp"

namespace mirel_agent_core {

struct NodeInstallSettings {
    std::string mirror = "https://npmmirror.com";  // serves /mirrors/node/v<version>/
    std::string version = "22.14.0";
    std::string platform;  // "linux", "darwin": the running system's by default
    std::string arch;      // "x64", "arm64": the running machine's by default
    std::string extension = "tar.gz";
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds total_timeout{std::chrono::minutes(30)};
    std::uint64_t max_archive_bytes = 512ull << 20;
    std::uint64_t max_unpacked_bytes = 2ull << 30;

    static NodeInstallSettings for_this_system();

    std::string archive_name() const;   // node-v22.14.0-linux-x64.tar.gz
    std::string download_url() const;   // <mirror>/mirrors/node/v<version>/<archive_name>
    std::string checksums_url() const;  // the SHASUMS256.txt beside it
};

// The name of the temporary download inside the install directory.
inline constexpr std::string_view kNodeDownloadFile = "node_download.tmp";

// Unpacks `archive` under `destination` with the rules of unpack_archive (utils/archive.hpp): a
// zip when the path ends in ".zip", else gzip'd tar. The first `strip_components` path components
// of every entry are dropped (entries left empty are skipped); archives unpacking to more than
// `max_bytes` are refused.
std::expected<void, NodeError> extract_archive(const std::filesystem::path& archive,
                                               const std::filesystem::path& destination,
                                               int strip_components = 0,
                                               std::uint64_t max_bytes = 2ull << 30);

// The whole installation, blocking. `ctx` gives the home directory (and so ~/.local) and the
// environment the verification runs in.
std::expected<DetectedTool, NodeError> install_nodejs_blocking(const NodeInstallSettings& settings,
                                                               const ProbeContext& ctx);

// The same on the runtime's blocking pool.
boost::asio::awaitable<std::expected<DetectedTool, NodeError>> install_nodejs(
    base::Runtime& rt, NodeInstallSettings settings, std::shared_ptr<const ProbeContext> ctx);

// Lower-case hex SHA-256 of a file's content.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace mirel_agent_core
