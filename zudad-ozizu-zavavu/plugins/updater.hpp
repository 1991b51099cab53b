#pragma once
// The updater: a signed manifest `latest.json` from the configured endpoints (tried in order),
// then the package download with progress, its minisign signature verified against the
// configured key before anything is unpacked, a safe unpack to a staging directory beside the
// installation, and the swap. The restart is the process plugin's.
//
// Manifest:
//   {"version": "0.1.61", "notes": "…", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/pkg.tar.gz",
//                                    "signature": "<base64 of the .minisig file>"}}}
// The package is a tar (optionally gzip-compressed) or zip of the installation directory's
// contents, holding the main executable at its top.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace base {
class Runtime;
}

namespace zudad {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of the public-key file, as in the configuration
    std::string current_version;
    std::string target = "linux-x86_64";
    std::filesystem::path install_dir;  // replaced by the package's contents
    std::string main_binary = "zudad-ozizu-zavavu";
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_package_bytes = 512ull << 20;
    std::uint64_t max_unpacked_bytes = 2ull << 30;
    std::chrono::milliseconds manifest_timeout{30'000};
    std::chrono::milliseconds download_timeout{30 * 60'000};

    // The configured endpoints and key; the running executable's directory.
    static UpdaterSettings from_config();
};

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature;  // the .minisig text
};
// {version, currentVersion, date, body}
nlohmann::ordered_json to_json_value(const UpdateInfo& info);

// Receives {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}},
// {event: "Finished"}; called from a blocking-pool thread.
using UpdateProgress = std::function<void(nlohmann::ordered_json)>;

class Updater {
  public:
    Updater(base::Runtime& rt, UpdaterSettings settings);

    // nullopt when no endpoint offers a newer version; fails when no endpoint answers a valid
    // manifest.
    boost::asio::awaitable<base::Result<std::optional<UpdateInfo>>> check();
    // Installs the update the last check found (checks first when none was found yet).
    boost::asio::awaitable<base::Result<>> download_and_install(UpdateProgress progress);

    const UpdaterSettings& settings() const noexcept { return settings_; }

  private:
    base::Runtime& rt_;
    UpdaterSettings settings_;
    std::mutex mu_;
    std::optional<UpdateInfo> pending_;
};

// The blocking steps, in the order download_and_install runs them.
base::Result<std::optional<UpdateInfo>> check_blocking(const UpdaterSettings& settings);
base::Result<> download_blocking(const UpdaterSettings& settings, const std::string& url,
                                 const std::filesystem::path& to, const UpdateProgress& progress);
// Verifies the package, unpacks it to a staging directory and swaps it with the installation.
// On any failure the installation is left as it was.
base::Result<> install_package_blocking(const UpdaterSettings& settings,
                                        const std::filesystem::path& package,
                                        const std::string& signature_text);

}  // namespace zudad
