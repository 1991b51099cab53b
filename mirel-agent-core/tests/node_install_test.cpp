// The Node.js download and install against a loopback mirror serving an archive built here.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runner/tests/attachment_test_server.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/secret_cuts.hpp"
#include "mirel-agent-core/src/dependency/manager.hpp"
#include "mirel-agent-core/src/dependency/node.hpp"
#include "mirel-agent-core/tests/archive_test_support.hpp"
#include "mirel-agent-core/tests/dependency_test_support.hpp"

namespace mirel_agent_core {
namespace {

namespace fs = std::filesystem;
using agent_runner::test::CannedAnswer;
using agent_runner::test::LoopbackHttpServer;
using dep_test::read_file;
using dep_test::StubMachine;
using dep_test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using archive_test::Entry;
using archive_test::tar_gz;

// Runs the Node.js install from download to usable tools, with an archive built in memory and a
// loopback server as the mirror. `node_tree` describes the files, `tar_gz` packs them,
// `Mirror::serve` publishes them with a checksum, and `Mirror::install` puts them into ~/.local of
// a stub home. The outcome is then read from the returned tool, from the checker's own look at
// that home, and from the disk. `serve` has to precede `install`, and serving again replaces the
// answer, which lets a test follow a failure with a good archive in the same home.
const std::string kTop = "node-v22.14.0-linux-x64/";

// The distribution's layout: `node` answers --version with `node_script` and runs any other
// first argument as a script (here a shell script), as node runs npm's `#!/usr/bin/env node`
// scripts, which answer --version with `npm_script`.
std::vector<Entry> node_tree(const std::string& node_script,
                             const std::string& npm_script = "echo 10.9.2\n") {
    // The shebang makes env look up `node` on PATH. The fake node then hands the file to /bin/sh,
    // for which that first line is a comment, so `npm_script` decides the output and the exit
    // code.
    const std::string npm_cli = "#!/usr/bin/env node\n" + npm_script;
    // npm and npx are relative links from bin into lib, so they work only when both directories
    // land side by side or the links are adjusted.
    return {
        {kTop, "", Entry::Dir},
        {kTop + "bin/", "", Entry::Dir},
        {kTop + "bin/node",
         "#!/bin/sh\nif [ \"$1\" != --version ]; then exec /bin/sh \"$@\"; fi\n" + node_script,
         Entry::File, 0755},
        {kTop + "bin/npm", "", Entry::Symlink, 0777, "../lib/node_modules/npm/bin/npm-cli.js"},
        {kTop + "bin/npx", "", Entry::Symlink, 0777, "../lib/node_modules/npm/bin/npx-cli.js"},
        {kTop + "lib/node_modules/npm/bin/npm-cli.js", npm_cli, Entry::File, 0755},
        {kTop + "lib/node_modules/npm/bin/npx-cli.js", npm_cli, Entry::File, 0755},
        {kTop + "lib/node_modules/npm/package.json", R"({"version":"10.9.2"})"},
        {kTop + "include/node/node.h", "#define NODE 22\n"},
        {kTop + "LICENSE", "MIT\n"},
    };
}

std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
    // `sha256_file` reads from disk, so the bytes are written out first. A later call with the
    // same scratch path overwrites them.
    write_file(scratch, bytes);
    return *sha256_file(scratch);
}

struct Mirror {
    LoopbackHttpServer server;
    StubMachine m{/*system_path=*/true};
    NodeInstallSettings settings;
    // Initialised from the stub machine, which therefore has to be declared above it.
    fs::path local = m.home / ".local";

    Mirror() {
        settings.mirror = server.url("");
        // The platform and architecture are fixed to fit the archive's name, whatever machine runs
        // the test. The fake binaries are shell scripts, so they run on other architectures as
        // well.
        settings.platform = "linux";
        settings.arch = "x64";
        settings.connect_timeout = std::chrono::seconds(30);
        settings.total_timeout = std::chrono::seconds(60);
    }
    // Serves `archive`, published with the digest of `published` (the archive itself by default).
    void serve(const std::string& archive, std::optional<std::string> published = std::nullopt) {
        // Passing other bytes as `published` gives a checksum that does not fit the served
        // archive, as if it had been altered on the way.
        auto digest = sha256_of(published.value_or(archive), m.dir.path() / "digest.tmp");
        server.answer("/mirrors/node/v22.14.0/node-v22.14.0-linux-x64.tar.gz",
                      CannedAnswer::with(200, archive));
        // The entry for another platform comes first with a made-up digest, so an installer that
        // took the first line instead of matching the file name would fail.
        server.answer("/mirrors/node/v22.14.0/SHASUMS256.txt",
                      CannedAnswer::with(200, std::string(64, 'a') + "  node-v22.14.0-darwin-x64.tar.gz\n" +
                                                  digest + "  node-v22.14.0-linux-x64.tar.gz\n"));
    }
    std::expected<DetectedTool, NodeError> install() {
        // The temporary context lives until the blocking install returns. Each call gets a new
        // one, so no state passes between installs except through the disk.
        return install_nodejs_blocking(settings, *m.ctx());
    }
    // Whatever the checkers would count as the user's own Node.js.
    std::expected<DetectedTool, NodeError> local_node() { return NodeChecker(m.ctx()).check_local(); }
    // `name --version` from ~/.local/bin as the user's terminal runs it (that directory first on
    // PATH): its output, or nothing when it does not run.
    std::optional<std::string> run_installed(const std::string& name) {
        auto ctx = m.ctx();
        // npm's script finds its interpreter through PATH. Without this prefix it would run the
        // machine's own node, or none.
        ctx->env["PATH"] = (local / "bin").string() + ":" + ctx->env["PATH"];
        auto run = run_probe(*ctx, (local / "bin" / name).string(), {"--version"});
        if (!run.success)
            return std::nullopt;
        return run.out;
    }
    // Lists the entries of ~/.local that begin with ".node-", the installer's working names. After
    // any finished install, good or bad, the tests expect none.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // Iterating over a missing directory would throw, and an install that failed early may not
        // have created it.
        if (fs::exists(local))
            for (const auto& e : fs::directory_iterator(local))
                if (e.path().filename().string().starts_with(".node-"))
                    names.push_back(e.path().filename().string());
        return names;
    }
};

TEST(NodeInstall, ChecksumMatchInstallsWhereTheCheckerLooks) {
    Mirror mirror;
    mirror.serve(tar_gz(node_tree("echo v22.14.0\n")));
    // Files of the user's ~/.local that the archive does not hold stay.
    write_file(mirror.local / "bin/env", "# user's own\n");
    // Sits inside npm's own directory, unlike the user's file above, so it tells replacing that
    // directory apart from merging into it.
    write_file(mirror.local / "lib/node_modules/npm/stale.js", "old npm file\n");

    auto got = mirror.install();
    ASSERT_TRUE(got) << got.error().display();
    auto node = (mirror.local / "bin/node").string();
    EXPECT_EQ(*got, DetectedTool::found("22.14.0", node, "local"));
    // The checker finds the same version, path and source by itself, so a later check will agree
    // with what the install reported.
    EXPECT_EQ(mirror.local_node(), *got);
    EXPECT_EQ(read_file(mirror.local / "bin/env"), "# user's own\n");
    EXPECT_EQ(read_file(mirror.local / "include/node/node.h"), "#define NODE 22\n");
    EXPECT_EQ(fs::read_symlink(mirror.local / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    // `exists` follows the link, so this proves that its target is there; the line above compares
    // only the text stored in the link.
    EXPECT_TRUE(fs::exists(mirror.local / "bin/npm"));
    // npm's directory is replaced whole, not merged into the old one.
    EXPECT_FALSE(fs::exists(mirror.local / "lib/node_modules/npm/stale.js"));
    EXPECT_EQ(fs::status(node).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The downloaded archive is removed after a success.
    EXPECT_FALSE(fs::exists(mirror.local / kNodeDownloadFile));
    EXPECT_TRUE(mirror.leftovers().empty());
}

// The tree without the entry `rel` (below the top directory).
std::vector<Entry> without(const std::string& rel) {
    auto tree = node_tree("echo v22.14.0\n");
    // Only the entry with exactly this path goes. For bin/npx that is the link, while the script
    // it points to stays in the archive.
    std::erase_if(tree, [&](const Entry& e) { return e.path == kTop + rel; });
    return tree;
}

TEST(NodeInstall, RefusedArchivesLeaveNothingCountedAsInstalled) {
    const std::string good = tar_gz(node_tree("echo v22.14.0\n"));
    auto dotdot = node_tree("echo v22.14.0\n");
    // Placed after the top directory, bin/ and bin/node, so unpacking has already written good
    // entries when it meets the bad one and has to clean them up.
    dotdot.insert(dotdot.begin() + 3, {kTop + "../../escaped", "pwned\n"});
    struct Case {
        const char* what;
        std::string archive;
        std::optional<std::string> published;
        std::string error_prefix;
    };
    // The rows fail at successive stages. Where no other bytes are published, the checksum fits
    // the archive as served: the truncated one passes that check and fails in unpacking.
    const std::vector<Case> cases = {
        {"checksum mismatch", good, std::string("other bytes"), "下载失败: SHA-256 校验失败: 期望 "},
        {"truncated archive", good.substr(0, good.size() / 2), std::nullopt, "IO 错误: "},
        {"entry with ..", tar_gz(dotdot), std::nullopt, "IO 错误: 归档条目路径不安全: "},
        {"node that does not run", tar_gz(node_tree("exit 3\n")), std::nullopt,
         "执行命令失败: node --version failed"},
        {"no node in the archive", tar_gz({{kTop + "README.md", "hi\n"}}), std::nullopt,
         "Node.js 未找到"},
        {"npm that does not run", tar_gz(node_tree("echo v22.14.0\n", "echo broken >&2; exit 1\n")),
         std::nullopt, "安装失败: "},
        {"no npx in the archive", tar_gz(without("bin/npx")), std::nullopt, "安装失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each case, so that one failure cannot hide what another leaves behind.
        Mirror mirror;
        mirror.serve(c.archive, c.published);
        auto got = mirror.install();
        ASSERT_FALSE(got);
        // Only the start is compared, because what follows can hold digests, paths or system
        // messages.
        EXPECT_THAT(got.error().display(), StartsWith(c.error_prefix));
        EXPECT_EQ(mirror.local_node(), std::unexpected(NodeError::make(NodeError::Kind::NotFound)));
        // The home had no lib before, so a failure found after files were moved must also remove
        // the directories made for them.
        EXPECT_FALSE(fs::exists(mirror.local / "lib"));
        // Unpacked in ~/.local, the bad entry would climb from the archive's top directory to
        // ~/escaped. With the top directory stripped it would reach one level above the home,
        // which the next check covers.
        EXPECT_FALSE(fs::exists(mirror.m.home / "escaped"));
        EXPECT_FALSE(fs::exists(mirror.m.dir.path() / "escaped"));
        EXPECT_TRUE(mirror.leftovers().empty());
    }
}

TEST(NodeInstall, AFailedInstallKeepsThePreviousNode) {
    Mirror mirror;
    // The earlier install is 22.1.0, so the version tells which node is in place at each step.
    dep_test::write_script(mirror.local / "bin/node", "echo v22.1.0\n");
    write_file(mirror.local / "lib/node_modules/npm/package.json", "old");
    mirror.serve(tar_gz(node_tree("exit 1\n")));
    // Here the archive's node itself fails, and both the old binary and the old npm directory must
    // survive.
    ASSERT_FALSE(mirror.install());
    EXPECT_EQ(mirror.local_node()->version, "22.1.0");
    EXPECT_EQ(read_file(mirror.local / "lib/node_modules/npm/package.json"), "old");

    // An npm that does not run where it lands is found after the move, which is then undone.
    mirror.serve(tar_gz(node_tree("echo v22.14.0\n", "exit 1\n")));
    auto refused = mirror.install();
    ASSERT_FALSE(refused);
    // The message names the final path under ~/.local, which shows that npm was tried where it
    // landed. The script wrote nothing to stderr, so no complaint follows.
    EXPECT_EQ(refused.error().display(),
              "安装失败: " + (mirror.local / "bin/npm").string() + " --version 失败");
    EXPECT_EQ(mirror.local_node()->version, "22.1.0");
    EXPECT_EQ(read_file(mirror.local / "lib/node_modules/npm/package.json"), "old");
    // The previous install had no bin/npm, so undoing means removing the new link, not just
    // restoring what was replaced.
    EXPECT_FALSE(fs::exists(mirror.local / "bin/npm"));
    EXPECT_TRUE(mirror.leftovers().empty());

    // A good archive then replaces it.
    mirror.serve(tar_gz(node_tree("echo v22.14.0\n")));
    // The two failed attempts in this home do not stand in the way of a good one.
    ASSERT_TRUE(mirror.install());
    EXPECT_EQ(mirror.local_node()->version, "22.14.0");
}

// npm's complaint reaches the page cut to 512 bytes: masked before the cut, which could leave
// a password without its '@' or its name.
TEST(NodeInstall, AToolsComplaintIsMaskedBeforeItIsCut) {
    for (const auto& c : base::test::credentials_across(512)) {
        // Compares the part of the label before '|'. If there is none, `find` returns npos and
        // `substr` yields the whole label.
        if (!c.label.substr(0, c.label.find('|')).ends_with("Pw7Qz4Xk9"))
            continue;  // one cut inside the password of each form
        SCOPED_TRACE(c.label);
        Mirror mirror;
        // The text goes into single quotes in the shell script, so it must not contain one. The
        // script prints it to stderr and fails, which is how it gets into the error message.
        mirror.serve(
            tar_gz(node_tree("echo v22.14.0\n", "printf '%s\\n' '" + c.text + "' >&2; exit 1\n")));
        auto refused = mirror.install();
        ASSERT_FALSE(refused);
        // Shows that the complaint did reach the message; without this, the next check would pass
        // on an empty one.
        EXPECT_THAT(refused.error().display(), HasSubstr("--version 失败: xxx"));
        // Looks for a part of the password and not just the whole, since a cut in the middle would
        // leave a fragment that a full match misses.
        EXPECT_FALSE(base::test::shows_part_of(refused.error().display(), base::test::kCutPassword))
            << refused.error().display();
    }
}

TEST(NodeInstall, TheUsersLinkedDirectoriesAreFollowedNeverReplaced) {
    auto tree = node_tree("echo v22.14.0\n");
    // The basic tree has nothing under share, so the third case needs this entry to have something
    // land behind its link.
    tree.push_back({kTop + "share/doc/node/README.md", "docs\n"});
    const std::string archive = tar_gz(tree);
    struct Case {
        const char* what;
        std::string linked;  // the directory of ~/.local that is a link to ~/elsewhere
        std::string own_file;  // a file of the user's inside the linked directory
        std::string node_file;  // a file of the Node.js tree that lands there
    };
    const std::vector<Case> cases = {
        {"bin", "bin", "tool", "node"},
        {"lib", "lib", "mylib.so", "node_modules/npm/package.json"},
        {"share (every XDG data directory)", "share", "other-app/data.db", "doc/node/README.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mirror mirror;
        mirror.serve(archive);
        const fs::path elsewhere = mirror.m.home / "elsewhere";
        // This also creates the linked directory, so the link made below leads to a real one.
        write_file(elsewhere / c.own_file, "mine\n");
        fs::create_directories(mirror.local);
        fs::create_directory_symlink(elsewhere, mirror.local / c.linked);

        auto got = mirror.install();
        ASSERT_TRUE(got) << got.error().display();
        // A plain rename over the link would replace it with a directory and cut the user off from
        // the files behind it. The link must stay, with the Node.js files arriving beside the
        // user's own.
        EXPECT_TRUE(fs::is_symlink(mirror.local / c.linked));
        EXPECT_EQ(fs::read_symlink(mirror.local / c.linked), elsewhere);
        EXPECT_EQ(read_file(elsewhere / c.own_file), "mine\n");
        EXPECT_TRUE(fs::exists(elsewhere / c.node_file));
        EXPECT_EQ(mirror.local_node()->version, "22.14.0");
        EXPECT_TRUE(mirror.leftovers().empty());
    }

    // A link that leads to no directory is refused, and stays as it was.
    Mirror mirror;
    mirror.serve(archive);
    fs::create_directories(mirror.local);
    // The target is never created, so the link dangles. The installer must neither replace it nor
    // create the directory it names.
    fs::create_symlink(mirror.m.home / "gone", mirror.local / "bin");
    auto refused = mirror.install();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(), HasSubstr("不是目录"));
    EXPECT_EQ(fs::read_symlink(mirror.local / "bin"), mirror.m.home / "gone");
    // A refusal over bin must not leave the other directories half installed.
    EXPECT_FALSE(fs::exists(mirror.local / "lib"));
    EXPECT_TRUE(mirror.leftovers().empty());
}

TEST(NodeInstall, NpmAndNpxRunFromWhereTheyLand) {
    const std::string archive = tar_gz(node_tree("echo v22.14.0\n"));
    struct Case {
        const char* what;
        std::vector<std::string> linked;  // directories of ~/.local that are links to ~/dot<name>
    };
    const std::vector<Case> cases = {
        {"nothing linked", {}},
        {"bin linked", {"bin"}},
        {"lib linked", {"lib"}},
        {"bin and lib linked", {"bin", "lib"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mirror mirror;
        mirror.serve(archive);
        fs::create_directories(mirror.local);
        for (const auto& name : c.linked) {
            fs::create_directories(mirror.m.home / ("dot" + name));
            // The system resolves a relative link from the real directory that holds it. With bin
            // linked to ~/dotbin, the archive's `../lib/...` would lead to ~/lib, which does not
            // exist, so the link has to be adjusted to where it lands.
            fs::create_directory_symlink(mirror.m.home / ("dot" + name), mirror.local / name);
        }

        auto got = mirror.install();
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(mirror.run_installed("node"), "v22.14.0\n");
        // Running npm exercises the whole chain: its link, the script in lib, the lookup of node
        // on PATH and the installed node.
        EXPECT_EQ(mirror.run_installed("npm"), "10.9.2\n");
        EXPECT_EQ(mirror.run_installed("npx"), "10.9.2\n");
        // Still relative links, so the home directory can move.
        EXPECT_TRUE(fs::read_symlink(mirror.local / "bin/npm").is_relative());
        for (const auto& name : c.linked)
            EXPECT_TRUE(fs::is_symlink(mirror.local / name));
        EXPECT_TRUE(mirror.leftovers().empty());
    }
}

TEST(NodeInstall, MirrorErrorsAreDownloadFailures) {
    {
        // An error page is taken as the archive; the checksum refuses it and it stays on disk.
        Mirror mirror;
        mirror.serve(tar_gz(node_tree("echo v22.14.0\n")));
        // Replaces only the archive's answer; the published checksum still belongs to the good
        // archive.
        mirror.server.answer("/mirrors/node/v22.14.0/node-v22.14.0-linux-x64.tar.gz",
                             CannedAnswer::with(404, "Not Found"));
        auto got = mirror.install();
        EXPECT_THAT(got.error().display(), StartsWith("下载失败: SHA-256 校验失败"));
        // Unlike after a success, the download is kept, here with the error page as its content.
        EXPECT_EQ(read_file(mirror.local / kNodeDownloadFile), "Not Found");
    }
    {
        Mirror mirror;
        // The checksum file is not served at all. The archive is fetched before it, so the
        // download is on disk when the install fails.
        mirror.server.answer("/mirrors/node/v22.14.0/node-v22.14.0-linux-x64.tar.gz",
                             CannedAnswer::unsized(tar_gz(node_tree("echo v22.14.0\n"))));
        auto got = mirror.install();
        EXPECT_THAT(got.error().display(), StartsWith("下载失败: 无法获取 SHASUMS256.txt: "));
        EXPECT_TRUE(fs::exists(mirror.local / kNodeDownloadFile));
    }
    {
        Mirror mirror;
        // Relies on nothing listening on this loopback port, so the connection itself fails.
        mirror.settings.mirror = "http://127.0.0.1:1";
        EXPECT_THAT(mirror.install().error().display(), StartsWith("下载失败: "));
    }
}

TEST(NodeInstall, ThroughTheManagerTheEntryShowsTheOutcome) {
    Mirror mirror;
    base::Runtime rt(2);
    DependencyManagerOptions options;
    options.probe = mirror.m.ctx();
    // Uses the same context as the manager, so npm is looked up in the stub machine's PATH and
    // home.
    options.npm_tools = std::make_shared<NpmCliToolManager>(std::nullopt, options.probe);
    options.node = mirror.settings;
    DependencyManager manager(rt, options);

    mirror.serve(tar_gz(node_tree("echo v22.14.0\n")), std::string("tampered"));
    auto failed = base::test::run_on(rt, manager.install("nodejs"));
    ASSERT_FALSE(failed);
    // The returned error wraps the Node.js error in one more prefix, while the entry's status text
    // below holds it without that prefix.
    EXPECT_THAT(failed.error().display(), StartsWith("安装失败: 下载失败: SHA-256 校验失败"));
    EXPECT_EQ(manager.query_version("nodejs")->status.kind(), DependencyStatus::Kind::Error);
    EXPECT_THAT(manager.query_version("nodejs")->status.text(), StartsWith("下载失败: "));

    mirror.serve(tar_gz(node_tree("echo v22.14.0\n")));
    // A second install through the same manager clears the error and fills in the version, so a
    // failed entry can be retried.
    ASSERT_TRUE(base::test::run_on(rt, manager.install("nodejs")));
    EXPECT_EQ(manager.query_version("nodejs")->version, "22.14.0");
    EXPECT_EQ(manager.query_version("nodejs")->status, DependencyStatus(DependencyStatus::Kind::Ok));
}

TEST(NodeInstall, SettingsNameTheArchiveOfThisSystem) {
    auto s = NodeInstallSettings::for_this_system();
    EXPECT_EQ(s.platform, "linux");
    // The value depends on the machine running the test, so it is only required to be present.
    EXPECT_FALSE(s.arch.empty());
    // The URLs are put together when asked for, so changing the fields afterwards takes effect.
    s.platform = "darwin";
    s.arch = "x64";
    EXPECT_EQ(s.download_url(),
              "https://npmmirror.com/mirrors/node/v22.14.0/node-v22.14.0-darwin-x64.tar.gz");
    // One checksum file serves the whole release, so its URL contains neither the platform nor the
    // architecture.
    EXPECT_EQ(s.checksums_url(), "https://npmmirror.com/mirrors/node/v22.14.0/SHASUMS256.txt");
}

}  // namespace
}  // namespace mirel_agent_core
