// The one unpacker of downloaded archives: every rule over a table of small archives, and the
// tree it leaves for the good ones.
#include "mirel-agent-core/src/utils/archive.hpp"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/tests/archive_test_support.hpp"

namespace mirel_agent_core {
namespace {

namespace fs = std::filesystem;
using E = archive_test::Entry;

// Each case is packed into a real archive and unpacked into a fresh directory, then checked twice:
// for the expected verdict, and for what is on disk afterwards. The second check also runs for
// refused archives, since an error alone would not show that nothing escaped before it was raised.
TEST(UnpackArchive, EveryEntryIsCheckedBeforeItIsWritten) {
    using K = UnpackError::Kind;
    struct Case {
        const char* what;
        std::vector<E> entries;
        std::optional<K> refused;  // nullopt: unpacked
        std::string detail{};
        UnpackRules rules{};
    };
    // The limits are set just below what their cases need: three entries against 2, and 5 + 6 = 11
    // bytes against 10, so the last entry is the one that crosses the line.
    UnpackRules two_entries;
    two_entries.max_entries = 2;
    UnpackRules ten_bytes;
    ten_bytes.max_bytes = 10;
    const std::vector<Case> cases = {
        {"absolute path", {{"/tmp/x", "x"}}, K::UnsafePath, "/tmp/x"},
        {"dot-dot path", {{"a/../../outside", "x"}}, K::UnsafePath, "a/../../outside"},
        {"link to an absolute path", {{"a", "", E::Symlink, 0, "/etc/passwd"}}, K::UnsafeLink,
         "/etc/passwd"},
        {"link out of the tree", {{"a/link", "", E::Symlink, 0, "../../outside"}}, K::UnsafeLink,
         "../../outside"},
        {"hard link out of the tree", {{"a", "", E::Hardlink, 0644, "../outside"}}, K::UnsafeLink,
         "../outside"},
        {"fifo", {{"pipe", "", E::Fifo}}, K::UnsupportedType, "pipe"},
        {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, K::TooManyEntries, "",
         two_entries},
        {"too large", {{"a", "12345"}, {"b", "678901"}}, K::TooLarge, "", ten_bytes},
        {"written through a link",
         {{"real/", "", E::Dir}, {"d", "", E::Symlink, 0, "real"}, {"d/f", "x"}}, K::Write},
        // The second is skipped: no entry replaces what an earlier one wrote.
        {"an entry twice", {{"a", "first"}, {"a", "second"}}, std::nullopt},
        {"link inside the tree",
         {{"lib/cli.js", "js"}, {"bin/npm", "", E::Symlink, 0, "../lib/cli.js"}}, std::nullopt},
        {"hard link inside the tree", {{"a", "same"}, {"b", "", E::Hardlink, 0644, "a"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proc_test::TempDir dir;
        const fs::path file = dir.path() / "pkg.tar.gz";
        std::ofstream(file, std::ios::binary) << archive_test::tar_gz(c.entries);
        // Two levels deep on purpose: a path that climbs one step out of dest lands in tree, which
        // still belongs to the test and is searched below. For example, a/../../outside would
        // become tree/outside. dest is not created here, and the iteration over tree throws if
        // that directory is missing, so unpack_archive has to make it even for an archive it
        // refuses.
        const fs::path dest = dir.path() / "tree" / "dest";
        auto unpacked = unpack_archive(file, dest, c.rules);
        if (c.refused) {
            ASSERT_FALSE(unpacked);
            EXPECT_EQ(unpacked.error().kind, *c.refused);
            // Cases with an empty detail check the kind only.
            if (!c.detail.empty()) {
                EXPECT_EQ(unpacked.error().detail, c.detail);
            }
        } else {
            ASSERT_TRUE(unpacked) << unpacked.error().detail;
            // Only some of the good archives have an entry "a", hence the guard; the duplicate
            // case is the one that could leave "second" in it.
            if (fs::exists(dest / "a")) {
                EXPECT_NE(proc_test::read_file(dest / "a"), "second");
            }
        }
        // Nothing ever lands outside the destination.
        for (const auto& p : fs::recursive_directory_iterator(dir.path() / "tree"))
            EXPECT_EQ(p.path().string().rfind(dest.string(), 0), 0u) << p.path();
        EXPECT_FALSE(fs::exists(dir.path() / "outside"));
        EXPECT_FALSE(fs::exists(dir.path() / "tree" / "outside"));
    }
}

// With one component stripped, node-v22/bin/node becomes bin/node, while README has a single
// component and disappears.
TEST(UnpackArchive, StripsTheTopDirectoryAndKeepsLinksAndModes) {
    proc_test::TempDir dir;
    const fs::path file = dir.path() / "node.tar.gz";
    std::ofstream(file, std::ios::binary) << archive_test::tar_gz({
        {"node-v22/", "", E::Dir},
        {"node-v22/bin/node", "#!/bin/sh\n", E::File, 0755},
        {"node-v22/lib/node_modules/npm/bin/npm-cli.js", "// npm\n"},
        {"node-v22/bin/npm", "", E::Symlink, 0, "../lib/node_modules/npm/bin/npm-cli.js"},
        {"README", "at the top: nothing left once stripped"},
    });
    UnpackRules rules;
    rules.formats = ArchiveFormats::TarGz;
    rules.strip_components = 1;
    ASSERT_TRUE(unpack_archive(file, dir.path() / "out", rules));
    // Reading through the link shows that its target exists after stripping; the next check shows
    // that the link text itself was left as it was. From out/bin, ../lib leads to out/lib, so the
    // relative target still fits.
    EXPECT_EQ(proc_test::read_file(dir.path() / "out/bin/npm"), "// npm\n");
    EXPECT_EQ(fs::read_symlink(dir.path() / "out/bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    // Only the owner's execute bit of 0755 is compared, not the whole mode.
    EXPECT_EQ(fs::status(dir.path() / "out/bin/node").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(dir.path() / "out/README"));

    // A file that is no archive of the accepted kind.
    std::ofstream(dir.path() / "plain.txt") << "not an archive";
    // The rules from above are reused, so only a gzip'd tar is accepted and plain text already
    // fails at opening.
    auto refused = unpack_archive(dir.path() / "plain.txt", dir.path() / "out2", rules);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UnpackError::Kind::Open);
}

}  // namespace
}  // namespace mirel_agent_core
