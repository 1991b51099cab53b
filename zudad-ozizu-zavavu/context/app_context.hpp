#pragma once
// The application handle that backend functions and IPC commands receive: the application's
// directories, the runtime, the environment table, the settings store and event emission.
// Everything is injectable, so tests build a context over temporary directories.
//
//   zudad::AppContext ctx(rt, zudad::AppDirs::from_environment());
//   ctx.set_page_sink([&](std::string_view ev, const json& p) { … });   // the shell / harness
//   auto id = ctx.listen("service_status_change", [](std::string_view, const json&) { … });
//   ctx.emit("service_status_change", list);           // every web view and every listener
//
// Logging is process-wide (base/log) and needs no handle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/process/env.hpp"
#include "base/util/known_secrets.hpp"
#include "base/result.hpp"
#include "zudad-ozizu-zavavu/context/identity.hpp"
#include "zudad-ozizu-zavavu/store/store.hpp"

namespace zudad {

// The settings file inside the application data directory.
inline constexpr std::string_view kStoreFileName = "mirel_store.bin";
// Beside the programs of a build tree: the application's source directory, one line.
inline constexpr std::string_view kSourceDirFile = ".source-dir";

// The directories of the application; an empty optional means "cannot be determined" (no home
// directory), which the accessors of AppContext report as an error.
struct AppDirs {
    std::optional<std::filesystem::path> data;      // $XDG_DATA_HOME/<id>, ~/.local/share/<id>
    std::optional<std::filesystem::path> cache;     // $XDG_CACHE_HOME/<id>, ~/.cache/<id>
    std::optional<std::filesystem::path> config;    // $XDG_CONFIG_HOME/<id>, ~/.config/<id>
    std::optional<std::filesystem::path> log;       // <data>/logs (npm's logs; the logger's own
                                                    // directory is mirel_agent_core::app_log_dir)
    std::optional<std::filesystem::path> resource;  // the directory of the running executable
    std::optional<std::filesystem::path> home;      // $HOME, else the user database
    std::optional<std::filesystem::path> executable;  // the running program (/proc/self/exe)
    // The application's source directory when the program runs from a build tree: the build
    // writes it beside its programs (kSourceDirFile), so no program carries it.
    std::optional<std::filesystem::path> source;

    // The user's XDG directories read from `env` (relative XDG values are ignored, as the XDG
    // rules say), each joined with kBundleIdentifier.
    static AppDirs from_environment(const base::EnvTable& env = base::process_env());
    // Every directory under `root` (data, cache, config, log, resources, home), for tests.
    static AppDirs under(const std::filesystem::path& root);
};

// Payloads keep their records' key order up to the page.
using EventPayload = nlohmann::ordered_json;
using EventHandler = std::function<void(std::string_view event, const EventPayload& payload)>;
using PageSink =
    std::function<base::Result<>(std::string_view event, const EventPayload& payload)>;

class AppContext {
  public:
    // `env` is the table that the environment functions read and write; the process table
    // unless a test gives its own.
    AppContext(base::Runtime& rt, AppDirs dirs, base::EnvTable& env = base::process_env());
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    base::Runtime& runtime() const noexcept { return *rt_; }
    base::EnvTable& env() const noexcept { return *env_; }
    const AppDirs& dirs() const noexcept { return dirs_; }

    // Each resolves the directory (it is not created) or fails with a text naming what is
    // missing.
    base::Result<std::filesystem::path> app_data_dir() const;
    base::Result<std::filesystem::path> app_cache_dir() const;
    base::Result<std::filesystem::path> app_config_dir() const;
    // <data>/logs, not where the logger writes (mirel_agent_core::app_log_dir).
    base::Result<std::filesystem::path> data_log_dir() const;
    base::Result<std::filesystem::path> resource_dir() const;
    base::Result<std::filesystem::path> home_dir() const;
    std::optional<std::filesystem::path> executable_path() const { return dirs_.executable; }
    std::optional<std::filesystem::path> source_dir() const { return dirs_.source; }

    // The shared settings store of kStoreFileName in the data directory (see store.hpp).
    base::Result<std::shared_ptr<SettingsStore>> settings_store(StoreOptions options = {}) const;

    // Delivers the event to the page sink (all web views), then to every backend listener of
    // that name. A listener runs on the emitting thread; it must not call emit recursively for
    // long chains. Fails only when the page sink fails; the listeners still run.
    base::Result<> emit(std::string_view event, const EventPayload& payload) const;
    std::uint64_t listen(std::string event, EventHandler handler);
    void unlisten(std::uint64_t id);
    // Installed by the shell (web views) or the harness; none means no page is attached.
    void set_page_sink(PageSink sink);

    // Holds what the environment table carries that must not reach a log (secret variables, the
    // credentials of registry, index and proxy addresses), in place of what it held before: at
    // construction and after every change of the table the application makes.
    void hold_environment_secrets() const;

  private:
    struct Listener {
        std::string event;
        std::shared_ptr<EventHandler> handler;
    };

    base::Runtime* rt_;
    AppDirs dirs_;
    base::EnvTable* env_;
    mutable std::mutex env_secrets_mu_;
    mutable base::SecretHold env_secrets_;
    mutable std::mutex events_mu_;
    std::shared_ptr<PageSink> page_sink_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_listener_ = 1;
};

}  // namespace zudad
