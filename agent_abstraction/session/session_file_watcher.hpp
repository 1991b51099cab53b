#pragma once
// Empties the session-file scan cache shortly after session files change, so that a lookup made
// after a change never rests on a scan made before it. Linux inotify is not recursive: the
// watcher adds a watch per directory and follows new directories as they appear. One thread per
// watcher reads the events and runs the debounce.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "agent_abstraction/session/session_file_scanner.hpp"
#include "base/result.hpp"

namespace agent_abstraction::session {

inline constexpr std::chrono::milliseconds kSessionFileDebounce{100};

struct SessionFileWatcherOptions {
    std::filesystem::path root;  // the projects directory; must exist
    std::chrono::steady_clock::duration debounce = kSessionFileDebounce;
    // Cache to empty; nullptr: the process-wide one.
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

// Starts the process-wide watcher on claude_projects_dir() (creating it when missing) once per
// process; a failed start is retried by the next call. Cheap after the first success.
void start_session_file_watcher();

// True once the process-wide watcher is running or starting.
bool session_file_watcher_running();

}  // namespace agent_abstraction::session
