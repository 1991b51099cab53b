#include <gtest/gtest.h>

#include "base/process/path_list.hpp"
#include "process_test_support.hpp"

namespace {

TEST(PathList, EntriesAndRuntimeDirectories) {
    using Views = std::vector<std::string_view>;
    EXPECT_EQ(base::path_entries("/a:/b"), (Views{"/a", "/b"}));
    EXPECT_EQ(base::path_entries(""), (Views{"."}));
    EXPECT_EQ(base::path_entries(":/a::/b:"), (Views{".", "/a", ".", "/b", "."}));
    EXPECT_EQ(base::path_entries(" /a "), (Views{" /a "}));
    EXPECT_EQ(base::path_entries(":/a::/b:", base::EmptyPathEntry::Skip), (Views{"/a", "/b"}));
    EXPECT_EQ(base::path_entries("", base::EmptyPathEntry::Skip), (Views{}));

    using Dirs = std::vector<std::string>;
    const std::pair<std::optional<std::string>, Dirs> cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {" \t: :", {}},
        {" /rt/node ::/rt/uv:\t/rt/node\n", {"/rt/node", "/rt/uv", "/rt/node"}},
        {std::string("/rt/\xff:/ok"), {}},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(base::runtime_dirs(value), want) << value.value_or("<unset>");
    base::EnvTable env(base::EnvMap{{std::string(base::kRuntimePathVar), "/x: /y"}});
    EXPECT_EQ(base::runtime_dirs(env), (Dirs{"/x", "/y"}));
}

TEST(PathList, ChildPathKeepsTheFirstOfEachAndOnlyExistingSystemDirectories) {
    proc_test::TempDir tmp;
    std::filesystem::create_directory(tmp.path() / "bin");
    std::ofstream(tmp.path() / "file") << "x";
    base::ChildPath path;
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(path.value(), "");
    EXPECT_TRUE(path.add("/a"));
    EXPECT_FALSE(path.add(""));
    EXPECT_FALSE(path.add("/a"));
    EXPECT_TRUE(path.add((tmp.path() / "bin").string()));
    path.add_existing(std::vector<std::filesystem::path>{
        tmp.path() / "missing", tmp.path() / "file", tmp.path() / "bin", "/"});
    EXPECT_EQ(path.value(), "/a:" + (tmp.path() / "bin").string() + ":/");
}

}  // namespace
