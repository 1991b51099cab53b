#pragma once
// A fresh directory "<parent>/<prefix>XXXXXX", removed with everything in it when the handle goes
// (a staging or backup tree beside what it replaces, so renames stay on one file system).
//
//   auto staging = TempDir::create(install_dir.parent_path(), ".staging-");
//   if (!staging) return std::unexpected(staging.error());
//   … unpack into staging->path(), rename it into place …
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace mirel_agent_core {

class TempDir {
  public:
    // Fails with the system's error text ("Permission denied").
    static base::Result<TempDir> create(const std::filesystem::path& parent, std::string_view prefix);

    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace mirel_agent_core
