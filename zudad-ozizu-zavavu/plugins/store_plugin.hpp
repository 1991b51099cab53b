#pragma once
// The page's store commands `plugin:store|…` over the shared settings stores: `load` gives a
// resource id per file (the same id for the same file), the other commands act on a loaded id.
// Files are plain names inside the application data directory; a name with a separator or ".."
// is refused, so the page cannot reach other files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"

namespace zudad {

class SettingsStore;

class StorePlugin {
  public:
    // `data_dir` resolves the application data directory (created on the first load).
    explicit StorePlugin(std::function<base::Result<std::filesystem::path>()> data_dir);

    void register_commands(Dispatcher& d);

    base::Result<std::uint32_t> load(std::string_view name);
    base::Result<std::shared_ptr<SettingsStore>> store(std::uint32_t rid) const;

  private:
    std::function<base::Result<std::filesystem::path>()> data_dir_;
    mutable std::mutex mu_;
    std::map<std::filesystem::path, std::uint32_t> ids_;
    std::map<std::uint32_t, std::shared_ptr<SettingsStore>> stores_;
    std::uint32_t next_id_ = 1;
};

}  // namespace zudad
