#pragma once
// Empties the session-file scan cache shortly after session files change, so that a lookup made
// after a change never rests on a scan made before it. Linux inotify is not recursive: the
// watcher adds a watch per directory and follows new directories as they appear. One thread per
// watcher reads the events and runs the debounce.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "agent_abstraction/session/session_file_scanner.hpp"
#include "base/result.hpp"

namespace agent_abstraction::session {

inline constexpr std::chrono::milliseconds kSessionFileDebounce{100};

struct SessionFileWatcherOptions {
    std::filesystem::path root;  // the projects directory; must exist
    std::chrono::steady_clock::duration debounce = kSessionFileDebounce;
    // Cache to empty (not null); outlives the watcher.
    SessionFileScanCache* cache = nullptr;
    // Called on the watcher thread after each refresh with the number of changed project folders
    // (tests measure when and how often the cache was emptied).
    std::function<void(std::size_t)> on_refresh;
};

class SessionFileWatcher {
  public:
    // Watches `root` and every directory below it (symlinked directories are not followed) and
    // starts the thread. Fails with the reason when `root` cannot be watched.
    static base::Result<std::unique_ptr<SessionFileWatcher>> start(SessionFileWatcherOptions opts);

    // Stops and joins the thread, drops the watches.
    ~SessionFileWatcher();
    SessionFileWatcher(const SessionFileWatcher&) = delete;
    SessionFileWatcher& operator=(const SessionFileWatcher&) = delete;

    // Directories currently watched (root included).
    std::size_t watched_dirs() const;

    struct Impl;

  private:
    explicit SessionFileWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A runner's lookup of the agent's session files: its scan cache (entries live 180 s from their
// write) and the watcher that keeps it fresh, started by the first lookup. Shared by the agent
// worker's lookups of one runner; thread-safe.
class SessionFileLookup {
  public:
    explicit SessionFileLookup(std::chrono::seconds ttl = kSessionFileCacheTtl) : cache_(ttl) {}
    SessionFileLookup(const SessionFileLookup&) = delete;
    SessionFileLookup& operator=(const SessionFileLookup&) = delete;

    // Starts the watcher (once), then answers from the cache, scanning claude_projects_dir() on a
    // miss. Blocking on a miss: call it from a blocking pool in async code.
    bool exists(std::string_view project_path, std::string_view session_id);

    // Starts the watcher on claude_projects_dir() (creating it when missing) unless it runs; a
    // failed start is retried by the next call. Cheap after the first success.
    void start_watcher();
    // True once the watcher is running or starting.
    bool watcher_running() const { return watcher_running_.load(); }

    SessionFileScanCache& cache() { return cache_; }

  private:
    // Declared before the watcher, whose thread empties it: the watcher goes first.
    SessionFileScanCache cache_;
    std::atomic<bool> watcher_running_{false};
    std::mutex watcher_mu_;
    std::unique_ptr<SessionFileWatcher> watcher_;
};

}  // namespace agent_abstraction::session
