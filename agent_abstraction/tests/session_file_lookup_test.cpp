// A runner's session-file lookup, as the agent worker uses it: its watcher starts with the first
// lookup and keeps the cache fresh. One test: the watcher starts once per lookup, so the steps
// depend on each other.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_abstraction/session/session_file_scanner.hpp"
#include "agent_abstraction/session/session_file_watcher.hpp"
#include "agent_abstraction/tests/session_file_test_support.hpp"
#include "base/log/capture.hpp"
#include "base/process/env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agent_abstraction::session;

using agent_abstraction::session::testing::kScannerLog;

TEST(RunnerSessionFiles, WatcherStartsOnceAndKeepsLookupsFresh) {
    SessionFileLookup lookup;
    agent_abstraction::session::testing::TempDir tmp_dir;
    const fs::path tmp = tmp_dir.path;
    auto& env = base::process_env();
    const std::string t = std::string(kScannerLog) + ": ";
    base::log::ScopedCapture cap(base::log::LevelFilter::Trace, kScannerLog);

    // The projects directory cannot be made (a file is in the way): logged, retried later.
    agent_abstraction::session::testing::write_file(tmp / "blocker");
    ASSERT_TRUE(env.set("CLAUDE_CONFIG_DIR", (tmp / "blocker" / "cfg").string()).has_value());
    lookup.start_watcher();
    EXPECT_FALSE(lookup.watcher_running());
    bool warned = false;
    for (const auto& l : cap.lines()) {
        warned |=
            l.starts_with("WARN " + t + "⚠️ [文件监听] 无法创建 projects 目录: ");
    }
    EXPECT_TRUE(warned);

    // The first lookup starts the watcher, creating the projects directory.
    const fs::path cfg = tmp / "cfg";
    ASSERT_TRUE(env.set("CLAUDE_CONFIG_DIR", cfg.string()).has_value());
    const fs::path project = tmp / "ws" / "user_1" / "proj.x";
    fs::create_directories(project);
    cap.clear();
    EXPECT_FALSE(lookup.exists(project.string(), "s-1"));
    EXPECT_TRUE(lookup.watcher_running());
    EXPECT_TRUE(fs::is_directory(cfg / "projects"));
    EXPECT_TRUE(cap.contains(
        "INFO " + t + "👁️ [文件监听] 开始监听目录: " + (cfg / "projects").string()));
    EXPECT_TRUE(cap.contains("INFO " + t + "✅ [文件监听] 监听器启动完成"));

    // Later calls only note that it runs, and answer from the cache.
    cap.clear();
    EXPECT_FALSE(lookup.exists(project.string(), "s-1"));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "DEBUG " + t + "🔍 [文件监听] 监听器已在运行",
                               "DEBUG " + t + "🔍 [文件扫描缓存] session=s-1 -> 不存在",
                           }));

    // The agent writes the session file: the watcher empties the cache, so the next lookups see
    // it well before the 180 s expiry.
    const fs::path folder = cfg / "projects" / project_dir_name(project.string());
    fs::create_directories(folder);
    agent_abstraction::session::testing::write_file(folder / "s-1.jsonl");
    bool found = false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !found && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        found = lookup.exists(project.string(), "s-1");
    }
    EXPECT_TRUE(found);

    // Concurrent starts while running do nothing.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&lookup] { lookup.start_watcher(); });
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(lookup.watcher_running());

    env.unset("CLAUDE_CONFIG_DIR");
}

}  // namespace
