/*
 * Keeps cached session scans fresh by watching the projects directory with inotify. A lookup
 * starts the watcher on demand; start() sets up the watches on the caller's thread and then hands
 * the loop to a background thread. That thread reads events, keeps the map from watch descriptors
 * to paths in step with the directory tree, and collects changed projects until a quiet period has
 * passed, then empties the cache. The descriptor map is shared with other threads under a mutex,
 * while the pending projects and the deadline belong to the watcher thread. Destruction signals an
 * eventfd and joins the thread before the state goes away.
 */
#include "agent_abstraction/session/session_file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "base/util/unique_fd.hpp"
#include "base/util/utf8.hpp"

namespace agent_abstraction::session {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Creation, modification (content, metadata, name) and removal; access events are not wanted.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// For "x.jsonl.jsonl" the extension is still ".jsonl". A file named only ".jsonl" has no extension
// for std::filesystem and is ignored, just as the scan ignores it.
bool is_session_file(const fs::path& p) {
    return p.extension() == ".jsonl";
}

// Compares whole components, so "/r/ab" is not within "/r/a", though a string prefix test would
// say so. A directory is within itself.
bool within(const fs::path& p, const fs::path& dir) {
    auto [d, _] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
    return d == dir.end();
}

}  // namespace

// Lives on the heap at a fixed address, because the thread keeps a raw pointer to it while the
// owning unique_ptr is moved around.
struct SessionFileWatcher::Impl {
    SessionFileWatcherOptions opts;
    // Borrowed: the cache must outlive the watcher, whose thread calls into it until joined.
    SessionFileScanCache* cache = nullptr;
    base::UniqueFd inotify_fd;
    base::UniqueFd stop_fd;
    std::thread thread;

    mutable std::mutex dirs_mu;  // watched_dirs() reads from other threads
    std::unordered_map<int, fs::path> dirs;

    // Owned by the watcher thread.
    std::set<std::string> pending_projects;
    // Empty when no refresh is due, in which case the loop waits without a timeout.
    std::optional<Clock::time_point> refresh_deadline;


    // Watches `top` and every real directory below it. With `report_files`, the session files
    // already there count as changes: they may have been written before the watch existed.
    base::Result<void> add_tree(const fs::path& top, bool is_root, bool report_files) {
        std::vector<fs::path> stack{top};
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            // Below the root a symlink is never followed: it could loop or leave the tree.
            const std::uint32_t mask = kMask | (is_root && dir == top ? 0 : IN_DONT_FOLLOW);
            // The watch is placed before the directory is listed. An entry created in between then
            // shows up in the listing, as an event, or both; with the order reversed it could be
            // missed.
            const int wd = ::inotify_add_watch(inotify_fd.get(), dir.c_str(), mask);
            if (wd < 0) {
                const int err = errno;
                if (is_root && dir == top) {
                    return base::fail("{}: {}", dir.string(), errno_text(err));
                }
                // Gone again, a symlink, or the watch limit reached: watching goes on without it.
                if (err != ENOENT && err != ENOTDIR) {
                    MLOG_WARN(kSessionFileLogTarget,
                              "⚠️ [文件监听] 无法监听子目录: {}: {}",
                              base::log::escape_control(dir.string()), errno_text(err));
                }
                continue;
            }
            {
                std::lock_guard lock(dirs_mu);
                // inotify returns the same descriptor for a directory that is already watched, so
                // adding a tree again just updates the stored path.
                dirs.insert_or_assign(wd, dir);
            }
            std::error_code ec;
            fs::directory_iterator it(dir, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code sec;
                // Looks at the entry itself, not at a link's target, so a symlink to a directory
                // is not descended into.
                const auto st = it->symlink_status(sec);
                if (sec)
                    continue;
                if (fs::is_directory(st)) {
                    stack.push_back(it->path());
                } else if (report_files) {
                    on_path(it->path());
                }
            }
        }
        return {};
    }

    // A watch follows the directory itself, not its name, so after a move the stored paths would
    // be wrong. A move within the tree also brings IN_MOVED_TO, and add_tree then watches it under
    // the new name. The IN_IGNORED events caused by the removal find no entry in on_event and are
    // dropped.
    void forget_tree(const fs::path& top) {
        std::lock_guard lock(dirs_mu);
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (within(it->second, top)) {
                ::inotify_rm_watch(inotify_fd.get(), it->first);
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    void on_path(const fs::path& p) {
        if (!is_session_file(p))
            return;
        // Paths are built from the root, so the first component below it is the project folder;
        // a file directly in the root counts under its own name.
        const fs::path rel = p.lexically_relative(opts.root);
        if (!rel.empty() && *rel.begin() != "..") {
            // For "<root>/-a-b/x.jsonl" this records "-a-b". Being a set, it counts many writes to
            // one project once.
            pending_projects.insert(base::to_valid_utf8(rel.begin()->string()));
        }
        // Each change moves the deadline. With a debounce of 2 s, changes at 0 s and 1.5 s lead to
        // one refresh at about 3.5 s.
        refresh_deadline = Clock::now() + opts.debounce;
    }

    void refresh() {
        if (!pending_projects.empty()) {
            const std::size_t n = pending_projects.size();
            MLOG_DEBUG(kSessionFileLogTarget, "📁 [文件监听] 防抖触发，刷新 {} 个项目目录", n);
            auto projects = std::exchange(pending_projects, {});
            for (const auto& project : projects) {
                MLOG_DEBUG(kSessionFileLogTarget, "🔄 [文件监听] 检测到项目目录变化: {}，清除缓存",
                           base::log::escape_control(project));
                // Cache keys are raw project paths and the changed name is an encoded folder,
                // which cannot be mapped back to a key, so everything goes.
                cache->invalidate_all();
            }
            if (opts.on_refresh)
                opts.on_refresh(n);
        }
        refresh_deadline.reset();
    }

    void on_overflow() {
        // Events were lost, new directories among them perhaps: watch what is there now and
        // distrust every cached scan.
        MLOG_WARN(kSessionFileLogTarget,
                  "⚠️ [文件监听] 事件队列溢出，清除全部缓存: {}",
                  base::log::escape_control(opts.root.string()));
        (void)add_tree(opts.root, true, false);
        // Done after the watches are renewed, so a scan that follows is covered by them. Every
        // entry goes, which is why add_tree need not report files here.
        cache->invalidate_all();
        if (opts.on_refresh)
            opts.on_refresh(0);
    }

    void on_event(const inotify_event& ev, std::string_view name) {
        // Must come before the descriptor lookup: the overflow event carries descriptor -1, which
        // is not in the map and would be ignored.
        if (ev.mask & IN_Q_OVERFLOW) {
            on_overflow();
            return;
        }
        fs::path dir;
        {
            std::lock_guard lock(dirs_mu);
            auto it = dirs.find(ev.wd);
            // Events already queued for a removed watch can still arrive.
            if (it == dirs.end())
                return;
            if (ev.mask & IN_IGNORED) {
                // The directory was removed, moved away or unmounted.
                if (it->second == opts.root) {
                    MLOG_WARN(kSessionFileLogTarget,
                              "⚠️ [文件监听] 监听目录已不存在: {}",
                              base::log::escape_control(opts.root.string()));
                }
                dirs.erase(it);
                return;
            }
            // Copied so that the lock ends here: add_tree and forget_tree take the same
            // non-recursive mutex and would deadlock under it.
            dir = it->second;
        }
        if (name.empty())
            return;  // an event about the watched directory itself
        const fs::path p = dir / name;
        if (ev.mask & IN_ISDIR) {
            if (ev.mask & IN_MOVED_FROM) {
                forget_tree(p);
            } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                (void)add_tree(p, false, true);
            }
        }
        on_path(p);
    }

    // Returns false when reading failed for good.
    bool drain() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            // The descriptor is non-blocking, so the loop reads until EAGAIN says the queue is
            // empty.
            const ssize_t n = ::read(inotify_fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    return true;
                MLOG_ERROR(kSessionFileLogTarget, "❌ [文件监听] 监听错误: {}", errno_text(errno));
                return false;
            }
            if (n == 0)
                return true;
            for (ssize_t off = 0; off < n;) {
                inotify_event ev{};
                std::memcpy(&ev, buf + off, sizeof ev);
                // The name follows the header, NUL-padded to `len` bytes.
                const char* name = buf + off + sizeof(inotify_event);
                on_event(ev, std::string_view(name, ::strnlen(name, ev.len)));
                // `len` includes the padding: "x.jsonl" plus its NUL is padded to 16 bytes, so
                // with the 16-byte header the next event starts 32 bytes on.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            }
        }
    }

    void run() {
        for (;;) {
            int timeout = -1;
            if (refresh_deadline) {
                const auto left = *refresh_deadline - Clock::now();
                // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and spin
                // until the deadline.
                timeout = left <= Clock::duration::zero()
                              ? 0
                              : static_cast<int>(
                                    std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
            const int rc = ::poll(fds, 2, timeout);
            if (rc < 0 && errno != EINTR) {
                MLOG_ERROR(kSessionFileLogTarget, "❌ [文件监听] 监听错误: {}", errno_text(errno));
                return;
            }
            // Checked first, so stopping wins over unread events and drops a refresh still
            // waiting.
            if (rc > 0 && (fds[1].revents & POLLIN))
                return;
            if (rc > 0 && (fds[0].revents & POLLIN) && !drain())
                return;
            // Checked after draining, because events just read may have moved the deadline. This
            // also runs after a timeout or an interrupted poll.
            if (refresh_deadline && Clock::now() >= *refresh_deadline)
                refresh();
        }
    }
};

base::Result<std::unique_ptr<SessionFileWatcher>> SessionFileWatcher::start(
    SessionFileWatcherOptions opts) {
    auto impl = std::make_unique<Impl>();
    impl->cache = opts.cache;
    impl->opts = std::move(opts);
    impl->inotify_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify_fd)
        return base::fail("inotify_init1: {}", errno_text(errno));
    impl->stop_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl->stop_fd)
        return base::fail("eventfd: {}", errno_text(errno));
    // Runs before the thread exists, so an unwatchable root is reported to the caller and nothing
    // needs joining on that path.
    if (auto r = impl->add_tree(impl->opts.root, true, false); !r) {
        return std::unexpected(r.error());
    }
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        // An exception leaving a thread function would terminate the process; here it only ends
        // the watching.
        try {
            raw->run();
        } catch (const std::exception& e) {
            MLOG_ERROR(kSessionFileLogTarget, "❌ [文件监听] 监听错误: {}", e.what());
        }
    });
    return std::unique_ptr<SessionFileWatcher>(new SessionFileWatcher(std::move(impl)));
}

SessionFileWatcher::SessionFileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The write wakes poll even when it waits without a timeout. Since on_refresh runs on the watcher
// thread, that callback must not destroy the watcher: the thread would join itself.
SessionFileWatcher::~SessionFileWatcher() {
    const std::uint64_t one = 1;
    while (::write(impl_->stop_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::size_t SessionFileWatcher::watched_dirs() const {
    std::lock_guard lock(impl_->dirs_mu);
    return impl_->dirs.size();
}

void SessionFileLookup::start_watcher() {
    // The exchange lets one caller through when several arrive together. Both failure paths below
    // set the flag back, so a later lookup tries again.
    if (watcher_running_.exchange(true)) {
        MLOG_DEBUG(kSessionFileLogTarget, "🔍 [文件监听] 监听器已在运行");
        return;
    }
    const fs::path dir = claude_projects_dir();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) {
            MLOG_WARN(kSessionFileLogTarget,
                      "⚠️ [文件监听] 无法创建 projects 目录: {}", ec.message());
            watcher_running_ = false;
            return;
        }
    }
    SessionFileWatcherOptions opts;
    opts.root = dir;
    opts.cache = &cache_;
    auto watcher = SessionFileWatcher::start(std::move(opts));
    if (!watcher) {
        MLOG_ERROR(kSessionFileLogTarget, "❌ [文件监听] 监听目录失败: {}",
                   watcher.error().display());
        watcher_running_ = false;
        return;
    }
    {
        std::lock_guard lock(watcher_mu_);
        watcher_ = std::move(*watcher);
    }
    MLOG_INFO(kSessionFileLogTarget, "👁️ [文件监听] 开始监听目录: {}",
              base::log::escape_control(dir.string()));
    MLOG_INFO(kSessionFileLogTarget, "✅ [文件监听] 监听器启动完成");
}

// A watcher that fails to start does not fail the lookup; the cache or a scan still answers it.
bool SessionFileLookup::exists(std::string_view project_path, std::string_view session_id) {
    start_watcher();
    return session_file_exists_in(cache_, claude_projects_dir(), project_path, session_id);
}

}  // namespace agent_abstraction::session
