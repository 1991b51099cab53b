/*
 * Works out the application's directories once and gives backend code one handle to them, the
 * environment table, the settings store and events. AppDirs leaves empty what it cannot find, and
 * the accessors turn that into an error only when the directory is asked for. Events share one
 * mutex, held while the sink and listeners are copied or changed but not while they are called.
 * The held secrets have a mutex of their own.
 */
#include "zudad-ozizu-zavavu/context/app_context.hpp"

#include <vector>

#include "base/process/proc.hpp"
#include "base/util/home.hpp"
#include "base/util/read_file.hpp"

namespace zudad {
namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_base(const base::EnvTable& env, std::string_view var,
                                 const std::optional<fs::path>& home, std::string_view fallback) {
    // An absolute value works even without a home directory. A relative one such as "cache" is
    // passed over, and the fallback under the home is used.
    if (auto value = env.get(var); value && !value->empty() && fs::path(*value).is_absolute())
        return fs::path(*value);
    if (!home)
        return std::nullopt;
    return *home / fallback;
}

// The source directory a build tree names beside its programs; none beside an installed one.
std::optional<fs::path> source_dir_beside(const fs::path& program_dir) {
    base::ReadFileOptions options;
    options.max_bytes = 4096;
    auto text = base::read_file_bounded(program_dir / kSourceDirFile, options);
    if (!text)
        return std::nullopt;
    // One newline is removed, as it would otherwise be part of the directory's name. An empty file
    // gives an empty path, which is not absolute and so counts as none.
    if (text->ends_with('\n'))
        text->pop_back();
    fs::path dir(*text);
    if (!dir.is_absolute())
        return std::nullopt;
    return dir;
}

// The text blames the home directory because from_environment leaves these fields empty only when
// neither an absolute XDG value nor a home exists.
base::Result<fs::path> resolved(const std::optional<fs::path>& dir, std::string_view what) {
    if (!dir)
        return base::fail("cannot determine the {} directory: no home directory", what);
    return *dir;
}

}  // namespace

AppDirs AppDirs::from_environment(const base::EnvTable& env) {
    AppDirs dirs;
    // Must come first, since the three XDG lookups below fall back on it.
    dirs.home = base::home_dir(env);
    const std::string id(kBundleIdentifier);
    if (auto base = xdg_base(env, "XDG_DATA_HOME", dirs.home, ".local/share")) {
        dirs.data = *base / id;
        dirs.log = *base / id / "logs";
    }
    if (auto base = xdg_base(env, "XDG_CACHE_HOME", dirs.home, ".cache"))
        dirs.cache = *base / id;
    if (auto base = xdg_base(env, "XDG_CONFIG_HOME", dirs.home, ".config"))
        dirs.config = *base / id;
    if (auto exe = base::current_executable())
        dirs.executable = std::move(*exe);
    // Both fields derive from the program's path, so without it they stay empty and resource_dir
    // reports an error.
    if (dirs.executable) {
        dirs.resource = dirs.executable->parent_path();
        dirs.source = source_dir_beside(*dirs.resource);
    }
    return dirs;
}

AppDirs AppDirs::under(const fs::path& root) {
    AppDirs dirs;
    dirs.data = root / "data";
    dirs.cache = root / "cache";
    dirs.config = root / "config";
    dirs.log = root / "data" / "logs";
    dirs.resource = root / "resources";
    dirs.home = root / "home";
    // Still the real running program, not a path under root, so sync_runtime_env adds that
    // program's directory to PATH in such a context too. The source directory stays empty.
    if (auto exe = base::current_executable())
        dirs.executable = std::move(*exe);
    return dirs;
}

// Keeps pointers to the runtime and the table, so both must outlive the context.
AppContext::AppContext(base::Runtime& rt, AppDirs dirs, base::EnvTable& env)
    : rt_(&rt), dirs_(std::move(dirs)), env_(&env) {
    hold_environment_secrets();
}

void AppContext::hold_environment_secrets() const {
    // The new hold is made before the lock is taken, so the mutex covers just the exchange and the
    // old hold stays in place until then.
    base::SecretHold next(base::environment_secrets(env_->snapshot()));
    std::lock_guard lock(env_secrets_mu_);
    env_secrets_ = std::move(next);
}

base::Result<fs::path> AppContext::app_data_dir() const {
    return resolved(dirs_.data, "application data");
}
base::Result<fs::path> AppContext::app_cache_dir() const {
    return resolved(dirs_.cache, "application cache");
}
base::Result<fs::path> AppContext::app_config_dir() const {
    return resolved(dirs_.config, "application config");
}
base::Result<fs::path> AppContext::data_log_dir() const {
    return resolved(dirs_.log, "application log");
}
base::Result<fs::path> AppContext::resource_dir() const {
    if (!dirs_.resource)
        return base::fail("cannot determine the resource directory: unknown executable path");
    return *dirs_.resource;
}
base::Result<fs::path> AppContext::home_dir() const {
    return resolved(dirs_.home, "home");
}

base::Result<std::shared_ptr<SettingsStore>> AppContext::settings_store(
    StoreOptions options) const {
    auto dir = app_data_dir();
    if (!dir)
        return std::unexpected(dir.error());
    return SettingsStore::open(*dir / std::string(kStoreFileName), options);
}

// Takes shared copies under the lock and calls them after releasing it. A handler may therefore
// call listen, unlisten or emit without deadlock, and its function stays alive if it is removed
// meanwhile; it can still run once after unlisten has returned.
base::Result<> AppContext::emit(std::string_view event, const EventPayload& payload) const {
    std::shared_ptr<PageSink> sink;
    std::vector<std::shared_ptr<EventHandler>> handlers;
    {
        std::lock_guard lock(events_mu_);
        sink = page_sink_;
        // The map is ordered by id, so listeners run in the order they were registered.
        for (auto& [id, listener] : listeners_)
            if (listener.event == event)
                handlers.push_back(listener.handler);
    }
    base::Result<> delivered;
    // Both tests are needed: the pointer is null before a sink is set, and an empty function may
    // have been set to detach the page. With no sink the result stays a success.
    if (sink && *sink)
        delivered = (*sink)(event, payload);
    // A handler must not be empty or throw, as an exception would leave emit before the remaining
    // handlers run.
    for (auto& handler : handlers)
        (*handler)(event, payload);
    return delivered;
}

std::uint64_t AppContext::listen(std::string event, EventHandler handler) {
    std::lock_guard lock(events_mu_);
    // Ids start at 1 and are not given out again after unlisten, so a stale id cannot remove
    // someone else's listener.
    auto id = next_listener_++;
    listeners_.emplace(id, Listener{std::move(event),
                                    std::make_shared<EventHandler>(std::move(handler))});
    return id;
}

void AppContext::unlisten(std::uint64_t id) {
    std::lock_guard lock(events_mu_);
    // An unknown or already removed id has no effect.
    listeners_.erase(id);
}

void AppContext::set_page_sink(PageSink sink) {
    std::lock_guard lock(events_mu_);
    // A new object replaces the old one, so an emit already under way finishes with the sink it
    // copied.
    page_sink_ = std::make_shared<PageSink>(std::move(sink));
}

}  // namespace zudad
