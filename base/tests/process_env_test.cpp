#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process/env.hpp"
#include "base/process/which.hpp"
#include "process_test_support.hpp"

namespace {

using base::EnvMap;
using base::EnvTable;

TEST(EnvTable, SnapshotOfEnvironMatchesGetenv) {
    // The table is filled during static initialisation; nothing here calls setenv.
    auto& env = base::process_env();
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(env.get("PATH"), std::string(path));
    EXPECT_EQ(env.snapshot().size(), EnvTable::parse(environ).size());
}

TEST(EnvTable, ParseSkipsMalformedAndKeepsFirstDuplicate) {
    const char* envp[] = {"A=1", "NOEQUALS", "=novalue", "B=x=y", "A=2", "EMPTY=", nullptr};
    EnvMap expected{{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}};
    EXPECT_EQ(EnvTable::parse(envp), expected);
}

TEST(EnvTable, SetGetUnsetAndMerge) {
    EnvTable t(EnvMap{{"KEEP", "k"}, {"OVER", "old"}});
    ASSERT_TRUE(t.set("NEW", "v"));
    EXPECT_EQ(t.get("NEW"), "v");
    t.unset("NEW");
    t.unset("NEVER_SET");
    EXPECT_EQ(t.get("NEW"), std::nullopt);

    for (std::string_view bad :
         {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
        EXPECT_FALSE(t.set(bad, "v")) << bad;
    }
    EXPECT_FALSE(t.set("V", std::string_view("a\0b", 3)));

    EnvMap merged = t.merged_with({{"OVER", "new"}, {"ADD", "a"}});
    EXPECT_EQ(merged, (EnvMap{{"ADD", "a"}, {"KEEP", "k"}, {"OVER", "new"}}));
    EXPECT_EQ(t.get("OVER"), "old");  // merging leaves the table alone
}

TEST(EnvTable, ConcurrentWritersAndReaders) {
    EnvTable t;
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                auto name = "V" + std::to_string(w) + "_" + std::to_string(i % 50);
                ASSERT_TRUE(t.set(name, std::to_string(i)));
                (void)t.get(name);
                if (i % 7 == 0) {
                    t.unset(name);
                }
                (void)t.snapshot();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_LE(t.snapshot().size(), 200u);
}

TEST(EnvStrings, BuildsEnvpInNameOrderAndRejectsBadEntries) {
    auto strings = base::env_strings({{"B", "2"}, {"A", "1=1"}});
    ASSERT_TRUE(strings);
    base::CStringArray arr(std::move(*strings));
    ASSERT_STREQ(arr.data()[0], "A=1=1");
    ASSERT_STREQ(arr.data()[1], "B=2");
    EXPECT_EQ(arr.data()[2], nullptr);

    EXPECT_FALSE(base::env_strings({{"A=B", "1"}}));
    EXPECT_FALSE(base::env_strings({{"", "1"}}));
    EXPECT_FALSE(base::env_strings({{"A", std::string("x\0y", 3)}}));
}

// The variables named first lead, in that order; a name is matched whole, never as the
// beginning of a longer one, and one not in the map is passed over.
TEST(EnvStrings, PutsTheNamedVariablesFirst) {
    const EnvMap env{{"A", "1"}, {"MARKED", "x"}, {"MARK", "m"}, {"Z", "2"}};
    struct Case {
        std::vector<std::string> first;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {{}, {"A=1", "MARK=m", "MARKED=x", "Z=2"}},
        {{"MARKED"}, {"MARKED=x", "A=1", "MARK=m", "Z=2"}},
        {{"Z", "MISSING", "MARK"}, {"Z=2", "MARK=m", "A=1", "MARKED=x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::env_strings(env, c.first).value(), c.expected);
}

class Which : public ::testing::Test {
  protected:
    void SetUp() override {
        a = dir.path() / "a";
        b = dir.path() / "b";
        std::filesystem::create_directories(a);
        std::filesystem::create_directories(b);
        make(a / "tool", 0644);  // not executable: skipped
        make(b / "tool", 0755);  // found after it
        make(a / "both", 0755);  // first directory wins
        make(b / "both", 0755);
        std::filesystem::create_directories(a / "direxe");  // a directory is not a program
        ::chmod((a / "direxe").c_str(), 0755);
        std::filesystem::create_symlink(b / "tool", a / "link");  // symlinks are followed
    }
    static void make(const std::filesystem::path& p, mode_t mode) {
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
    }
    std::string path_value() const { return a.string() + ":" + b.string(); }

    proc_test::TempDir dir;
    std::filesystem::path a, b;
};

TEST_F(Which, SearchesPathLikeAShell) {
    // Root may execute files without x bits only when some x bit is set; 0644 has none.
    auto pv = path_value();
    EXPECT_EQ(base::which("tool", pv), b / "tool");
    EXPECT_EQ(base::which("both", pv), a / "both");
    EXPECT_EQ(base::which("link", pv), a / "link");
    EXPECT_EQ(base::which("direxe", pv), std::nullopt);
    EXPECT_EQ(base::which("missing", pv), std::nullopt);
    EXPECT_EQ(base::which("", pv), std::nullopt);
    EXPECT_EQ(base::which("tool", ""), std::nullopt);
    // An empty entry is the current directory, resolved against base_dir.
    EXPECT_EQ(base::which("tool", "::", b), b / "." / "tool");
}

TEST_F(Which, NamesWithSlashAreOnlyChecked) {
    auto pv = path_value();
    EXPECT_EQ(base::which((b / "tool").string(), ""), b / "tool");
    EXPECT_EQ(base::which((a / "tool").string(), pv), std::nullopt);  // not executable
    EXPECT_EQ(base::which("./tool", pv, b), b / "./tool");
    EXPECT_EQ(base::which("./tool", pv, a), std::nullopt);
    EXPECT_EQ(base::which("b/tool", "", dir.path()), dir.path() / "b/tool");
}

TEST(WhichProcessPath, FindsSh) {
    auto sh = base::which("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute());
}

}  // namespace
