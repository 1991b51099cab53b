#include "agent_abstraction/session/session_file_watcher.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_abstraction/tests/session_file_test_support.hpp"
#include "base/log/capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_abstraction::session::SessionFileScanCache;
using agent_abstraction::session::SessionFileWatcher;
using agent_abstraction::session::SessionFileWatcherOptions;
using agent_abstraction::session::testing::TempDir;
using agent_abstraction::session::testing::write_file;
using Clock = std::chrono::steady_clock;

using agent_abstraction::session::testing::kScannerLog;

// Records every refresh with its time; the cache stands in for the process-wide one.
class WatcherFixture : public ::testing::Test {
  protected:
    struct Refresh {
        Clock::time_point at;
        std::size_t projects;
    };

    TempDir tmp;
    fs::path root = tmp.path / "projects";
    SessionFileScanCache cache{180s};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Refresh> refreshes;
    std::function<void()> in_refresh;  // runs on the watcher thread, for blocking it

    void SetUp() override { fs::create_directories(root); }

    std::unique_ptr<SessionFileWatcher> start(Clock::duration debounce = 100ms, fs::path dir = {}) {
        SessionFileWatcherOptions opts;
        opts.root = dir.empty() ? root : dir;
        opts.debounce = debounce;
        opts.cache = &cache;
        opts.on_refresh = [this](std::size_t n) {
            {
                std::lock_guard lock(mu);
                refreshes.push_back({Clock::now(), n});
            }
            cv.notify_all();
            if (in_refresh)
                in_refresh();
        };
        auto w = SessionFileWatcher::start(std::move(opts));
        EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
        return w ? std::move(*w) : nullptr;
    }

    // Waits (generously: CI machines are loaded) until `count` refreshes have happened.
    bool wait_refreshes(std::size_t count, Clock::duration limit = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return refreshes.size() >= count; });
    }
    std::vector<Refresh> snapshot() {
        std::lock_guard lock(mu);
        return refreshes;
    }
    void seed_cache() { cache.insert("/some/project", {"s"}); }
    bool cache_emptied() { return !cache.get("/some/project").has_value(); }
};

TEST_F(WatcherFixture, BurstEmptiesTheCacheOnceAfterTheLastWrite) {
    base::log::ScopedCapture cap(base::log::LevelFilter::Trace, kScannerLog);
    fs::create_directories(root / "-p-one");
    auto w = start();
    ASSERT_TRUE(w);
    seed_cache();

    // Writes 20 ms apart, some into directories that appear during the burst.
    const std::vector<fs::path> files = {
        root / "-p-one" / "s1.jsonl",
        root / "-p-one" / "s1.jsonl",
        root / "-p-two" / "s2.jsonl",
        root / "-p-one" / "s1.jsonl",
        root / "-p-two" / "s2" / "subagents" / "a.jsonl",
        root / "-p-three" / "x" / "y" / "z" / "deep.jsonl",
        root / "-p-one" / "s1.jsonl",
    };
    Clock::time_point last_write_start;
    Clock::duration widest_gap{};
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(20ms);
        const auto now = Clock::now();
        if (i > 0)
            widest_gap = std::max(widest_gap, now - last_write_start);
        last_write_start = now;
        write_file(files[i]);
    }
    ASSERT_TRUE(wait_refreshes(1));
    std::this_thread::sleep_for(400ms);  // room for a wrong second refresh
    const auto got = snapshot();
    EXPECT_TRUE(cache_emptied());
    ASSERT_FALSE(got.empty());
    if (widest_gap < 80ms) {
        // A stalled writer (gap near the debounce) may legitimately split the burst.
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].projects, 3u);
    }
    const auto delay = got.back().at - last_write_start;
    EXPECT_GE(delay, 100ms);
    EXPECT_LT(delay, 10s);  // only a sanity bound: a loaded machine delays the refresh

    const std::string t = std::string("DEBUG ") + kScannerLog + ": ";
    for (const char* p : {"-p-one", "-p-two", "-p-three"}) {
        EXPECT_TRUE(cap.contains(t + "🔄 [文件监听] 检测到项目目录变化: " + p + "，清除缓存")) << p;
    }
    if (got.size() == 1) {
        EXPECT_TRUE(cap.contains(t + "📁 [文件监听] 防抖触发，刷新 3 个项目目录"));
    }
}

TEST_F(WatcherFixture, OnlySessionFileChangesCount) {
    fs::create_directories(root / "-p");
    auto w = start();
    ASSERT_TRUE(w);
    seed_cache();
    for (const char* name : {"a.json", "a.JSONL", "a.jsonl.bak", "a.txt", "jsonl", ".jsonl"}) {
        write_file(root / "-p" / name);
    }
    fs::create_directories(root / "-p" / "newdir");
    fs::rename(root / "-p" / "a.txt", root / "-p" / "b.txt");
    fs::remove(root / "-p" / "a.json");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(snapshot().empty());
    EXPECT_FALSE(cache_emptied());

    // Creation, modification, rename and removal of a session file each count.
    const fs::path s = root / "-p" / "s.jsonl";
    const std::vector<std::function<void()>> changes = {
        [&] { write_file(s); },
        [&] { write_file(s, "more\n"); },
        [&] { fs::rename(s, root / "-p" / "s2.jsonl"); },
        [&] { fs::remove(root / "-p" / "s2.jsonl"); },
        [&] { fs::rename(root / "-p" / "b.txt", s); },  // a name change into the extension
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        seed_cache();
        changes[i]();
        ASSERT_TRUE(wait_refreshes(i + 1)) << "change " << i;
        EXPECT_TRUE(cache_emptied()) << "change " << i;
    }
}

TEST_F(WatcherFixture, FilesInFreshDirectoriesAreSeenEvenBeforeTheirWatch) {
    auto w = start(50ms);
    ASSERT_TRUE(w);
    // Each file lands right after its directories: often before the watcher has added them.
    for (int i = 0; i < 10; ++i) {
        seed_cache();
        const fs::path dir = root / ("-p" + std::to_string(i)) / "a" / "b";
        fs::create_directories(dir);
        write_file(dir / "s.jsonl");
        ASSERT_TRUE(wait_refreshes(static_cast<std::size_t>(i) + 1)) << i;
        EXPECT_TRUE(cache_emptied()) << i;
        std::this_thread::sleep_for(100ms);  // keep the rounds apart
    }
    EXPECT_EQ(w->watched_dirs(), 1u + 10 * 3);

    // A directory moved in from outside brings its files and gets watched.
    const fs::path outside = tmp.path / "outside" / "-moved";
    write_file(outside / "old.jsonl");
    seed_cache();
    const auto before = snapshot().size();
    fs::rename(outside, root / "-moved");
    ASSERT_TRUE(wait_refreshes(before + 1));
    std::this_thread::sleep_for(200ms);
    seed_cache();
    write_file(root / "-moved" / "new.jsonl");
    ASSERT_TRUE(wait_refreshes(snapshot().size() + 1));
    EXPECT_TRUE(cache_emptied());
}

TEST_F(WatcherFixture, SurvivesRemovedDirectoriesAndSymlinks) {
    const fs::path elsewhere = tmp.path / "elsewhere";
    write_file(elsewhere / "-x" / "e.jsonl");
    fs::create_directories(root / "-p" / "sub");
    fs::create_directory_symlink(root, root / "-p" / "loop");          // a cycle
    fs::create_directory_symlink(elsewhere, root / "-p" / "outside");  // leaves the tree
    auto w = start();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->watched_dirs(), 3u);  // root, -p, -p/sub; no symlink followed

    // Changes behind a symlink are not ours; a new symlink to a directory is not followed.
    fs::create_directory_symlink(elsewhere, root / "-q");
    write_file(elsewhere / "-x" / "e.jsonl");
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(snapshot().empty());

    // Whole subtrees vanish, with and without files in them.
    write_file(root / "-p" / "sub" / "s.jsonl");
    fs::remove_all(root / "-p");
    ASSERT_TRUE(wait_refreshes(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w->watched_dirs(), 1u);

    // Directory moved away and back under another name.
    write_file(root / "-r" / "a" / "s.jsonl");
    ASSERT_TRUE(wait_refreshes(2));
    fs::rename(root / "-r", tmp.path / "gone");
    fs::rename(tmp.path / "gone", root / "-r2");
    std::this_thread::sleep_for(300ms);
    const auto n = snapshot().size();
    seed_cache();
    write_file(root / "-r2" / "a" / "t.jsonl");
    ASSERT_TRUE(wait_refreshes(n + 1));
    EXPECT_TRUE(cache_emptied());

    // The watched root itself goes: the watcher idles until it is destroyed.
    fs::remove_all(root);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w->watched_dirs(), 0u);
    w.reset();
}

TEST_F(WatcherFixture, SymlinkedRootIsWatched) {
    const fs::path link = tmp.path / "link";
    fs::create_directory_symlink(root, link);
    auto w = start(100ms, link);
    ASSERT_TRUE(w);
    seed_cache();
    write_file(root / "-p" / "s.jsonl");
    ASSERT_TRUE(wait_refreshes(1));
    EXPECT_EQ(snapshot()[0].projects, 1u);
}

TEST_F(WatcherFixture, StartFailsForAMissingOrNonDirectoryRoot) {
    SessionFileWatcherOptions opts;
    opts.root = tmp.path / "missing";
    opts.cache = &cache;
    EXPECT_FALSE(SessionFileWatcher::start(opts).has_value());
    write_file(tmp.path / "file");
    opts.root = tmp.path / "file";
    EXPECT_FALSE(SessionFileWatcher::start(opts).has_value());
}

TEST_F(WatcherFixture, OverflowEmptiesTheCache) {
    base::log::ScopedCapture cap(base::log::LevelFilter::Warn, kScannerLog);
    const std::size_t queue_limit = [] {
        std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
        std::size_t n = 16384;
        f >> n;
        return n;
    }();
    if (queue_limit > 200'000)
        GTEST_SKIP() << "inotify queue too large to fill quickly";

    // Hold the watcher thread inside its first refresh while the kernel queue overflows. Only
    // the watcher decides that it holds: had the test thread cleared a flag after seeing the first
    // refresh, a slow watcher could read it cleared, drain as fast as the writes come, and never
    // overflow.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    std::atomic<bool> held_once{false};
    in_refresh = [&] {
        if (held_once.exchange(true))
            return;
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return open; });
    };
    auto w = start(10ms);
    ASSERT_TRUE(w);
    write_file(root / "-p" / "first.jsonl");
    ASSERT_TRUE(wait_refreshes(1));  // the watcher holds from here until the gate opens

    seed_cache();
    // Alternating files so that the kernel cannot merge consecutive events.
    for (std::size_t i = 0; i < queue_limit + 100; ++i) {
        write_file(root / "-p" / (i % 2 ? "a.txt" : "b.txt"), "x");
    }
    {
        std::lock_guard lock(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(wait_refreshes(2));
    EXPECT_TRUE(cache_emptied());
    std::this_thread::sleep_for(200ms);
    const auto lines = cap.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("事件队列溢出") != std::string::npos;
    }));

    // Still watching afterwards.
    const auto n = snapshot().size();
    seed_cache();
    write_file(root / "-new" / "s.jsonl");
    ASSERT_TRUE(wait_refreshes(n + 1));
    EXPECT_TRUE(cache_emptied());
}

TEST_F(WatcherFixture, DestroyingIsPromptAndEndsRefreshes) {
    for (int i = 0; i < 20; ++i) {
        auto w = start(10s);  // a pending refresh far away must not hold up the destructor
        ASSERT_TRUE(w);
        write_file(root / "-p" / "s.jsonl");
        const auto t0 = Clock::now();
        w.reset();
        EXPECT_LT(Clock::now() - t0, 5s);  // far below the pending 10 s refresh
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(snapshot().empty());
}

}  // namespace
