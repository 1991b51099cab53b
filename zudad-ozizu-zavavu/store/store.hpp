#pragma once
// The settings store: a key-value map of JSON values kept in one file, shared by every reader in
// the process. The web UI writes it through the store plugin commands; the backend reads single
// keys. Because both go through the same in-memory instance, a value the UI has set is seen by
// the next backend read at once, before it reaches the disk.
//
//   auto store = SettingsStore::open(ctx.app_data_dir().value() / "mirel_store.bin");
//   if (!store) …                      // the file exists but does not parse: error with the text
//   (*store)->set("setup.agent_port", 60001);   // saved 100 ms after the last change
//   auto port = (*store)->get("setup.agent_port");
//
// On disk: one UTF-8 JSON object. Saving is atomic (temporary file in the same directory, fsync,
// rename, fsync of the directory); the file has mode 0600 and a directory created for it 0700.
// A file that does not parse is reported and never replaced by an open.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/util/known_secrets.hpp"
#include "zudad-ozizu-zavavu/store/store_text.hpp"

namespace zudad {

struct StoreOptions {
    // Save this long after the last change; nullopt: only explicit save() writes the file.
    std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
};

class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
  public:
    using Json = nlohmann::json;

    // The one instance for `path` (made absolute and normal). The first open reads the file: a
    // missing or empty file is an empty store; a file that is not a JSON object (or is too large
    // or too deep) is an error "{path}: {why}" and no instance is kept, so the next open tries
    // again. Later opens return the same instance; their options are ignored.
    static base::Result<std::shared_ptr<SettingsStore>> open(const std::filesystem::path& path,
                                                             StoreOptions options = {});

    // Saves every store with a pending automatic save now (shutdown paths call this; it also
    // runs at process exit).
    static void flush_all();

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;
    ~SettingsStore();

    const std::filesystem::path& path() const noexcept { return path_; }

    std::optional<Json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::vector<Json> values() const;
    std::vector<std::pair<std::string, Json>> entries() const;
    std::size_t length() const;

    // Changes schedule the automatic save.
    void set(std::string key, Json value);
    bool remove(std::string_view key);  // true when the key was there
    void clear();

    // Replaces the content with the file's. On an error the content is left unchanged.
    base::Result<> reload();
    // Writes the file now (cancelling a pending automatic save).
    base::Result<> save();

  private:
    struct Private {};

  public:
    SettingsStore(Private, std::filesystem::path path, StoreOptions options,
                  std::map<std::string, Json, std::less<>> data);

  private:
    void changed();
    // Caller holds mu_ (or is the constructor): the values below follow data_.
    void hold_secrets_locked();

    const std::filesystem::path path_;
    const StoreOptions options_;
    mutable std::mutex mu_;
    std::map<std::string, Json, std::less<>> data_;
    // Held while they are stored (see base/util/known_secrets.hpp).
    std::vector<std::string> held_values_;
    base::SecretHold held_;
    std::mutex save_mu_;  // one writer of the file at a time
};

}  // namespace zudad
