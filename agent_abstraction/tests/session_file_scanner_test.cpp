/*
 * Checks how a project path and a session id are turned into a yes or no: which projects directory
 * the environment selects, how the path is encoded into a folder name, which files in that folder
 * count as sessions, and how long the scanned set is reused. Lookups go through a cache keyed by
 * project path; a miss scans the folder and stores the set. Most cases run in a fixture with a
 * temporary tree and a hand-moved clock, so expiry is tested without waiting. Expected log lines
 * serve as evidence of whether an answer came from a scan or from the cache.
 */
#include "agent_abstraction/session/session_file_scanner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_abstraction/tests/session_file_test_support.hpp"
#include "base/log/capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_abstraction::session::claude_projects_dir;
using agent_abstraction::session::project_dir_name;
using agent_abstraction::session::scan_project_sessions;
using agent_abstraction::session::session_file_exists_in;
using agent_abstraction::session::SessionFileScanCache;
using agent_abstraction::session::SessionIdSet;
using agent_abstraction::session::testing::TempDir;
using agent_abstraction::session::testing::write_file;

using agent_abstraction::session::testing::kScannerLog;

struct FakeClock {
    // Shared with the closures made by fn(), so advance() is seen by a cache that already holds
    // its clock, and the counter lives as long as either side.
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
    SessionFileScanCache::Clock fn() const {
        return [n = ns] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load()));
        };
    }
    void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

// Home directory of the effective user from the user database, or empty when there is no entry.
std::string user_db_home() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST(ClaudeProjectsDir, ConfigDirOnlyWhenAbsoluteElseHome) {
    const std::string db_home = user_db_home();
    const fs::path db_fallback = fs::path(db_home.empty() ? "/home/user" : db_home);
    struct Case {
        const char* what;
        base::EnvMap env;
        fs::path want;
    };
    // CLAUDE_CONFIG_DIR is used directly with "projects" appended, while a home directory also
    // gets ".claude" in between. An unusable config value falls through to HOME, and an empty or
    // absent HOME to the user database.
    const std::vector<Case> cases = {
        {"absolute config dir",
         {{"CLAUDE_CONFIG_DIR", "/cfg/claude"}, {"HOME", "/h"}},
         "/cfg/claude/projects"},
        {"config dir wins without HOME", {{"CLAUDE_CONFIG_DIR", "/cfg"}}, "/cfg/projects"},
        {"unset", {{"HOME", "/h/me"}}, "/h/me/.claude/projects"},
        {"empty counts as unset",
         {{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/h/me"}},
         "/h/me/.claude/projects"},
        {"relative counts as unset",
         {{"CLAUDE_CONFIG_DIR", "cfg"}, {"HOME", "/h/me"}},
         "/h/me/.claude/projects"},
        {"dot-relative counts as unset",
         {{"CLAUDE_CONFIG_DIR", "./cfg"}, {"HOME", "/h/me"}},
         "/h/me/.claude/projects"},
        {"not UTF-8 counts as unset",
         {{"CLAUDE_CONFIG_DIR", "/cfg\xff"}, {"HOME", "/h/me"}},
         "/h/me/.claude/projects"},
        {"empty HOME: user database", {{"HOME", ""}}, db_fallback / ".claude" / "projects"},
        {"no HOME: user database", {}, db_fallback / ".claude" / "projects"},
    };
    for (const auto& c : cases) {
        // A separate table for each case keeps the real environment out of the result.
        base::EnvTable env(c.env);
        EXPECT_EQ(claude_projects_dir(env), c.want) << c.what;
    }
}

TEST(ClaudeProjectsDir, NoArgumentFormReadsProcessEnvTable) {
    auto& env = base::process_env();
    // The table is shared by the whole process, so the earlier value, or its absence, is put back
    // at the end.
    const auto saved = env.get("CLAUDE_CONFIG_DIR");
    ASSERT_TRUE(env.set("CLAUDE_CONFIG_DIR", "/from/table").has_value());
    EXPECT_EQ(claude_projects_dir(), fs::path("/from/table/projects"));
    if (saved) {
        (void)env.set("CLAUDE_CONFIG_DIR", *saved);
    } else {
        env.unset("CLAUDE_CONFIG_DIR");
    }
}

// One dash per UTF-16 unit, not per byte or character: é gives one, the emoji is a surrogate pair
// and gives two, and each of the two invalid bytes gives one. Runs are not collapsed, so "/项目/"
// becomes four dashes.
TEST(ProjectDirName, EncodesLikeTheAgent) {
    // Expected values from the agent's own rule: /[^a-zA-Z0-9]/g -> "-" over UTF-16 units.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/x/work dir.1", "-tmp-x-work-dir-1"},
        {"/home/me/work/site", "-home-me-work-site"},
        {"/ws/user_123/proj_1", "-ws-user-123-proj-1"},
        {"/a/b-c.d~e", "-a-b-c-d-e"},
        {"/home/me/项目/a_b", "-home-me----a-b"},
        {"/w/café", "-w-caf-"},
        {"/w/😀x", "-w---x"},
        {"/w/\xff\xfe", "-w---"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(project_dir_name(in), want) << in;
    }
}

class SessionLookup : public ::testing::Test {
  protected:
    TempDir tmp;
    // Only the path is set here; the directory appears with the first file written below it, which
    // lets a test run without one. The order of these members matters, since this one reads tmp
    // and the cache takes its clock from the member before it.
    fs::path projects = tmp.path / "projects";
    FakeClock clock;
    SessionFileScanCache cache{180s, clock.fn()};

    // A project's working directory and its agent folder holding `ids` as session files.
    fs::path make_project(const std::string& rel, const std::vector<std::string>& ids) {
        const fs::path dir = tmp.path / "ws" / rel;
        fs::create_directories(dir);
        // With no ids the loop writes nothing, so the working directory exists but its agent
        // folder does not.
        for (const auto& id : ids) {
            write_file(projects / project_dir_name(dir.string()) / (id + ".jsonl"));
        }
        return dir;
    }
    bool exists(const fs::path& project, const std::string& id) {
        return session_file_exists_in(cache, projects, project.string(), id);
    }
};

TEST_F(SessionLookup, FindsSessionsOfProjectsWithAnyCharacters) {
    const std::vector<std::string> names = {"user_123/proj_1", "a.b/c d", "项目/ünï", "x-y/z~1"};
    for (const auto& name : names) {
        const fs::path dir = make_project(name, {"user_123", "5f0c-uuid"});
        EXPECT_TRUE(exists(dir, "user_123")) << name;
        EXPECT_TRUE(exists(dir, "5f0c-uuid")) << name;
        // A prefix of an existing id must not match, nor may an empty id.
        EXPECT_FALSE(exists(dir, "user_12")) << name;
        EXPECT_FALSE(exists(dir, "")) << name;
    }
}

TEST_F(SessionLookup, OnlyTheExactFolderCounts) {
    // "/ws/a" encodes to a prefix of "/ws/ab" and of "/ws/a/b" (-ws-a-b): neither may leak in.
    const fs::path a = make_project("a", {"mine"});
    make_project("ab", {"other1"});
    make_project("a/b", {"other2"});
    EXPECT_TRUE(exists(a, "mine"));
    EXPECT_FALSE(exists(a, "other1"));
    EXPECT_FALSE(exists(a, "other2"));
    // Scans directly, past the cache, to show that the set holds this one id and nothing from the
    // neighbours.
    EXPECT_EQ(scan_project_sessions(projects, a.string()), SessionIdSet{"mine"});
}

TEST_F(SessionLookup, SessionIdsFromFileNames) {
    const fs::path dir = make_project("p", {});
    const fs::path folder = projects / project_dir_name(dir.string());
    // The suffix is case-sensitive and must come last. Repeated suffixes are all stripped, so
    // "y.jsonl.jsonl" gives "y" and not "y.jsonl". A bare ".jsonl" leaves no id, and a name that
    // is not UTF-8 is skipped.
    for (const char* f : {"x.jsonl", "y.jsonl.jsonl", "z.json", "w.JSONL", "v.jsonl.bak", ".jsonl",
                          "bad\xff.jsonl"}) {
        write_file(folder / f);
    }
    fs::create_directories(folder / "sub");
    write_file(folder / "sub" / "deep.jsonl");  // not descended into
    EXPECT_EQ(scan_project_sessions(projects, dir.string()), (SessionIdSet{"x", "y"}));
}

TEST_F(SessionLookup, SymlinkedProjectPathUsesTheResolvedFolder) {
    // The agent runs in the resolved directory and names its folder after that.
    const fs::path real = make_project("real/proj", {"s1"});
    // The link replaces only the parent, so link/proj and ws/real/proj are the same directory
    // under two spellings. Encoding the spelling as passed would give another folder name and miss
    // the file.
    const fs::path link = tmp.path / "link";
    fs::create_directory_symlink(tmp.path / "ws" / "real", link);
    EXPECT_TRUE(exists(link / "proj", "s1"));
    EXPECT_TRUE(exists(tmp.path / "ws" / "real" / ".." / "real" / "proj", "s1"));
}

TEST_F(SessionLookup, MissingProjectsDirAnswersFalseAndCachesTheEmptySet) {
    base::log::ScopedCapture cap(base::log::LevelFilter::Trace, kScannerLog);
    const fs::path dir = tmp.path / "ws" / "p";
    EXPECT_FALSE(exists(dir, "s"));
    // A present but empty set differs from no entry: the negative answer is itself cached, and the
    // next lookup need not touch the disk.
    ASSERT_TRUE(cache.get(dir.string()).has_value());
    EXPECT_TRUE(cache.get(dir.string())->empty());
    // With no directory to read, no line may claim that a scan completed.
    for (const auto& line : cap.lines()) {
        EXPECT_EQ(line.find("扫描完成"), std::string::npos) << line;
    }
    EXPECT_TRUE(cap.contains("DEBUG " + std::string(kScannerLog) +
                             ": 🔍 [文件扫描] projects 目录不存在: " + projects.string()));
}

TEST_F(SessionLookup, CacheHitDoesNotRescanUntilTheEntryExpires) {
    base::log::ScopedCapture cap(base::log::LevelFilter::Trace, kScannerLog);
    const fs::path dir = make_project("p", {"old"});
    const std::string key = dir.string();
    const std::string t = std::string(kScannerLog) + ": ";
    EXPECT_TRUE(exists(dir, "old"));
    // The whole list is compared, so an extra line or a changed order fails too.
    EXPECT_EQ(
        cap.lines(),
        (std::vector<std::string>{
            "DEBUG " + t + "🔍 [文件扫描] 缓存未命中，扫描目录: project_path=" + key,
            "DEBUG " + t + "🔍 [文件扫描] 扫描完成: project_path=" + key + ", 找到 1 个 session",
            "INFO " + t + "✅ [文件扫描] 找到 session 文件: old",
        }));
    cap.clear();

    // Appears after the scan: a hit keeps answering from the old set.
    write_file(projects / project_dir_name(key) / "new.jsonl");
    // The entry was written at 0 s, so at 179 s it is still valid. The lookups below are reads at
    // that age and must not renew it.
    clock.advance(179s);
    EXPECT_FALSE(exists(dir, "new"));
    EXPECT_TRUE(exists(dir, "old"));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "DEBUG " + t + "🔍 [文件扫描缓存] session=new -> 不存在",
                               "DEBUG " + t + "🔍 [文件扫描缓存] session=old -> 存在",
                           }));

    // 180 s after the write (reads do not extend it) the entry is gone and the folder is read.
    clock.advance(1s);
    cap.clear();
    // The clock now stands at exactly 180 s, which already counts as expired. This rescan caches
    // both "old" and "new".
    EXPECT_TRUE(exists(dir, "new"));
    EXPECT_TRUE(
        cap.contains("DEBUG " + t + "🔍 [文件扫描] 缓存未命中，扫描目录: project_path=" + key));

    // Emptying the cache (what the watcher does) forces a rescan at once.
    std::filesystem::remove(projects / project_dir_name(key) / "old.jsonl");
    // Still true although the file is gone, because the set cached by the previous rescan answers.
    EXPECT_TRUE(exists(dir, "old"));
    cache.invalidate_all();
    EXPECT_FALSE(exists(dir, "old"));
}

TEST_F(SessionLookup, KeyIsThePathAsPassed) {
    const fs::path dir = make_project("p", {"s"});
    EXPECT_TRUE(exists(dir, "s"));
    EXPECT_TRUE(cache.get(dir.string()).has_value());
    // A trailing slash names the same directory but makes a different key, as the cache compares
    // the text of the path.
    EXPECT_FALSE(cache.get(dir.string() + "/").has_value());
}

TEST_F(SessionLookup, UnreadableFolderIsLoggedAndAnswersFalse) {
    // Passing no ids leaves the agent folder's name free for the regular file written next.
    const fs::path dir = make_project("p", {});
    // A file where the folder should be: listing fails with something other than "missing".
    write_file(projects / project_dir_name(dir.string()));
    base::log::ScopedCapture cap(base::log::LevelFilter::Trace, kScannerLog);
    EXPECT_FALSE(exists(dir, "s"));
    EXPECT_TRUE(cap.contains("WARN " + std::string(kScannerLog) + ": 🔍 [文件扫描] 无法读取会话目录: " +
                             (projects / project_dir_name(dir.string())).string()));
}

}  // namespace

namespace {

// The watcher empties the cache while a lookup's scan runs (the file appeared after the scan had
// looked): the scan's answer must not be cached, or the new file stays unseen for the entry's
// whole lifetime.
TEST(SessionLookupCache, AScanOvertakenByARefreshIsNotCached) {
    // This cache gets no fake clock; 180 s far outlasts the test, so an entry can vanish here only
    // through invalidation.
    SessionFileScanCache cache(180s);
    int scans = 0;
    const auto overtaken = [&] {
        ++scans;
        cache.invalidate_all();  // the refresh lands while the scan runs
        return SessionIdSet{};
    };
    const auto current = [&] {
        ++scans;
        return SessionIdSet{"s-1"};
    };
    EXPECT_FALSE(session_file_exists_in(cache, "/work/p", "s-1", overtaken));
    // Had the first, overtaken scan been stored, its empty set would answer here and the count
    // would stay at 1. Instead the second scan runs, finds "s-1" and is stored.
    EXPECT_TRUE(session_file_exists_in(cache, "/work/p", "s-1", current));
    EXPECT_EQ(scans, 2);
    // An undisturbed scan is cached.
    EXPECT_TRUE(session_file_exists_in(cache, "/work/p", "s-1", current));
    // Still 2 after the third lookup: it was answered from the cache without calling the scan.
    EXPECT_EQ(scans, 2);
}

}  // namespace
