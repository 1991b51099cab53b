/*
 * Checks how the application finds its bundled tools and builds the environment its child
 * processes get. Each test lays out a small directory tree in a temporary directory and passes in
 * its own variable table, so the results do not depend on the variables of the machine.
 * sync_runtime_env writes the runtime path, the saved original PATH and the package mirrors into
 * that table; the child path functions then build the PATH for children from such a table. The
 * lookup tests add and remove files step by step, so their order matters: each expected result
 * depends on what the steps before left on disk.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/bundle/runtime_env.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;
using mirel_agent_core::build_child_path;

// Makes a file that counts as an installed program, along with its parent directories. The default
// body is a script that just succeeds; the version tests pass their own.
void touch_exe(const fs::path& p, const std::string& body = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
}

// Keeps the order of logging, so back() on the result is the message of the latest lookup.
std::vector<std::string> messages(const base::log::ScopedCapture& c) {
    std::vector<std::string> out;
    for (auto& r : c.records())
        out.push_back(r.message);
    return out;
}

class RuntimeLookups : public ::testing::Test {
  protected:
    RuntimeLookups() {
        dirs_ = AppDirs::under(dir_.path());
        // Only the directory of this path is created, not the program itself. The lookups use the
        // path to find the files that lie beside the executable.
        dirs_.executable = dir_.path() / "app" / "zudad-ozizu-zavavu";
        fs::create_directories(dir_.path() / "app");
    }
    // The bundled node and uv lie in a further "resources" directory inside this one, which is why
    // the expected paths contain the name twice. Sidecars lie in "binaries" or directly here.
    fs::path res() const { return dir_.path() / "resources"; }

    proc_test::TempDir dir_;
    base::Runtime rt_{1};
    AppDirs dirs_;
    base::EnvTable env_{base::EnvMap{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}}};
};

TEST_F(RuntimeLookups, SyncIsIdempotentAndKeepsUserSettings) {
    AppContext ctx(rt_, dirs_, env_);
    // The order decides which program wins: bundled node, then uv, then the executable's
    // directory. This test does not create the node and uv directories, yet both are expected in
    // the list.
    const std::string runtime = (res() / "resources" / "node" / "bin").string() + ":" +
                                (res() / "resources" / "uv" / "bin").string() + ":" +
                                (dir_.path() / "app").string();
    ASSERT_TRUE(sync_runtime_env(ctx));
    EXPECT_EQ(env_.get("MIREL_APP_RUNTIME_PATH"), runtime);
    // The PATH from before the change is kept in a variable of its own. Later calls need it to
    // rebuild PATH without adding the runtime directories again.
    EXPECT_EQ(env_.get("MIREL_ORIGINAL_PATH"), "/usr/bin:/bin");
    EXPECT_EQ(env_.get("PATH"), runtime + ":/usr/bin:/bin");
    EXPECT_EQ(env_.get("npm_config_registry"), std::string(kDefaultNpmRegistry));
    EXPECT_EQ(env_.get("MCP_PROXY_NPM_REGISTRY"), std::string(kDefaultNpmRegistry));
    EXPECT_EQ(env_.get("PIP_INDEX_URL"), std::string(kDefaultPypiIndex));
    // There is no node sidecar on disk yet, so the variable must stay unset and not hold a path
    // that leads nowhere.
    EXPECT_FALSE(env_.get("MIREL_NODE_EXE"));
    const auto first = env_.snapshot();

    // Again, also after another component changed PATH, and twice at once.
    ASSERT_TRUE(env_.set("PATH", "/changed"));
    // Both calls start from PATH=/changed but must rebuild it from the saved original, so
    // "/changed" disappears and the runtime part occurs once. The snapshot is compared after the
    // join, when neither is still writing.
    std::thread other([&] { (void)sync_runtime_env(ctx); });
    ASSERT_TRUE(sync_runtime_env(ctx));
    other.join();
    EXPECT_EQ(env_.snapshot(), first);

    // An application-private npm install and the Node.js sidecar join in.
    fs::create_directories(dir_.path() / "data" / "node_modules" / ".bin");
    touch_exe(res() / "binaries" / "node-runtime");
    ASSERT_TRUE(sync_runtime_env(ctx));
    // The private npm directory goes behind the three bundled ones, so a bundled tool of the same
    // name still wins. It is added only now that it exists.
    EXPECT_EQ(env_.get("MIREL_APP_RUNTIME_PATH"),
              runtime + ":" + (dir_.path() / "data" / "node_modules" / ".bin").string());
    EXPECT_EQ(env_.get("MIREL_NODE_EXE"), (res() / "binaries" / "node-runtime").string());
    EXPECT_EQ(env_.get("MIREL_ORIGINAL_PATH"), "/usr/bin:/bin");
}

TEST_F(RuntimeLookups, FirstSyncsAtOnceSaveThePathFromBeforeEither) {
    // Several components start their first child at once: the PATH saved as the original is
    // always the one from before any synchronisation, never one that already holds the runtime.
    constexpr int kRounds = 300;
    // A race shows up only now and then, so four threads are tried against each other in 300
    // rounds.
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        // A new table for each round: once the original PATH is saved, later calls no longer go
        // through the first-time step that this test is about.
        base::EnvTable env(base::EnvMap{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}});
        AppContext ctx(rt_, dirs_, env);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                // Each thread reports in and then spins until all four have done so. This brings
                // the calls much closer together than starting the threads alone would.
                ++ready;
                while (ready.load() < kThreads) {
                }
                (void)sync_runtime_env(ctx);
            });
        for (auto& t : threads) t.join();
        // If one thread read PATH after another had already extended it, the runtime directories
        // would be saved as part of the original, and PATH below would contain them twice.
        ASSERT_EQ(env.get("MIREL_ORIGINAL_PATH"), "/usr/bin:/bin") << "round " << round;
        ASSERT_EQ(env.get("PATH"), *env.get("MIREL_APP_RUNTIME_PATH") + ":/usr/bin:/bin");
    }
}

TEST_F(RuntimeLookups, MirrorsFollowTheUsersVariables) {
    struct Case {
        base::EnvMap given;
        // Names only the variables of interest; others may be set as well without failing the
        // case.
        base::EnvMap expected;  // "" = unset
    };
    // A user's own npm or uv setting is kept and not copied to the other variables. A setting for
    // the proxy alone is passed on: the npm one to npm_config_registry, the PyPI one to both
    // UV_INDEX_URL and PIP_INDEX_URL. Each case sets one family and checks that family only.
    const std::vector<Case> cases = {
        {{{"npm_config_registry", "https://mine"}},
         {{"npm_config_registry", "https://mine"}, {"MCP_PROXY_NPM_REGISTRY", ""}}},
        {{{"MCP_PROXY_NPM_REGISTRY", "https://proxy-reg"}},
         {{"npm_config_registry", "https://proxy-reg"}, {"MCP_PROXY_NPM_REGISTRY", "https://proxy-reg"}}},
        {{{"MCP_PROXY_PYPI_INDEX_URL", "https://pi/simple/"}},
         {{"UV_INDEX_URL", "https://pi/simple/"}, {"PIP_INDEX_URL", "https://pi/simple/"}}},
        {{{"UV_INDEX_URL", "https://uv/"}},
         {{"UV_INDEX_URL", "https://uv/"}, {"PIP_INDEX_URL", ""}, {"MCP_PROXY_PYPI_INDEX_URL", ""}}},
    };
    for (auto& c : cases) {
        base::EnvMap vars = c.given;
        vars["PATH"] = "/bin";
        base::EnvTable env(vars);
        AppContext ctx(rt_, dirs_, env);
        ASSERT_TRUE(sync_runtime_env(ctx));
        for (auto& [name, value] : c.expected) {
            SCOPED_TRACE(name);
            if (value.empty())
                EXPECT_FALSE(env.get(name));
            else
                EXPECT_EQ(env.get(name), value);
        }
    }
    // Without a resource directory nothing changes.
    AppDirs broken = dirs_;
    // The failure has to come before the first write. The table must still hold just PATH
    // afterwards, with no saved original and no mirrors.
    broken.resource.reset();
    base::EnvTable env(base::EnvMap{{"PATH", "/bin"}});
    AppContext ctx(rt_, broken, env);
    auto failed = sync_runtime_env(ctx);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("获取资源目录失败: "));
    EXPECT_EQ(env.snapshot(), (base::EnvMap{{"PATH", "/bin"}}));
}

TEST_F(RuntimeLookups, ChildPathAndPassthrough) {
    const auto tools = dir_.path() / "tools";
    touch_exe(tools / "python3");
    touch_exe(tools / "git");
    touch_exe(dir_.path() / "rt" / "node");
    // The runtime path is untidy on purpose. Its entries are trimmed, the blank one is dropped and
    // the second /a is ignored, which leaves /a, /b and the rt directory. LANG ends in a byte that
    // is not valid UTF-8.
    base::EnvTable env(base::EnvMap{
        {"PATH", tools.string() + ":" + (dir_.path() / "rt").string()},
        {"MIREL_APP_RUNTIME_PATH", " /a : :/b: /a " + std::string(":") + (dir_.path() / "rt").string()},
        {"HOME", "/h"},
        {"LANG", std::string("bad\xff")},
        {"MIREL_LOG", "debug"},
        {"OTHER", "x"}});
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, "mirel_agent_core::utils");
    // Runtime entries come first, then the tools directory, which is added because python3 and git
    // are found there through PATH. The rt directory is in PATH too but must not appear twice.
    std::string expected = "/a:/b:" + (dir_.path() / "rt").string() + ":" + tools.string();
    // The system directories are appended only where they exist, so the expected text is put
    // together from the same check on this machine.
    for (auto tail : {"/bin", "/usr/bin", "/usr/local/bin"})
        if (fs::exists(tail))
            expected += std::string(":") + tail;
    EXPECT_EQ(build_child_path(env), expected);
    // node's directory is a runtime directory already: only the tools directory is logged.
    EXPECT_EQ(messages(capture), std::vector<std::string>{"[Env] 已添加 " + tools.string() + " 目录到 PATH"});

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Only some variables are handed on: PATH, OTHER and the undecodable LANG are left out. The
    // runtime path is passed as it was given, with its blanks and duplicates, not in the tidied
    // form used above.
    EXPECT_EQ(mirel_agent_core::collect_passthrough_env(env),
              (Pairs{{"HOME", "/h"},
                     {"MIREL_APP_RUNTIME_PATH", *env.get("MIREL_APP_RUNTIME_PATH")},
                     {"MIREL_LOG", "debug"}}));

    // With no variables at all, the system directories alone remain, without a leading colon.
    base::EnvTable empty;
    std::string fixed;
    for (auto tail : {"/bin", "/usr/bin", "/usr/local/bin"})
        if (fs::exists(tail))
            fixed += (fixed.empty() ? "" : ":") + std::string(tail);
    EXPECT_EQ(build_child_path(empty), fixed);
}

TEST_F(RuntimeLookups, NpmPathNeverEndsInTheWorkingDirectory) {
    // Unlike the path that sync_runtime_env writes, this one has just the node and uv directories
    // and leaves out the executable's own.
    const std::string runtime = (res() / "resources" / "node" / "bin").string() + ":" +
                                (res() / "resources" / "uv" / "bin").string();
    // An empty entry in PATH means the current directory, so a trailing colon would let npm run
    // programs from wherever it was started. An empty PATH and an unset one must both give the
    // runtime directories and nothing after them.
    for (const auto& [path, expected] :
         std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"/usr/bin:/bin", runtime + ":/usr/bin:/bin"}, {"", runtime}, {std::nullopt, runtime}}) {
        base::EnvTable env(base::EnvMap{{"HOME", "/home/u"}});
        if (path)
            (void)env.set("PATH", *path);
        AppContext ctx(rt_, dirs_, env);
        EXPECT_EQ(child_path_env(ctx), expected) << path.value_or("(unset)");
    }
}

TEST_F(RuntimeLookups, LogDirectory) {
    // HOME serves as the fallback, with .local/share added. When XDG_DATA_HOME is set it takes
    // precedence, and HOME plays no part.
    EXPECT_EQ(mirel_agent_core::app_log_dir(env_), fs::path("/home/u/.local/share/mirel-agent/logs"));
    base::EnvTable xdg(base::EnvMap{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}});
    EXPECT_EQ(mirel_agent_core::app_log_dir(xdg), fs::path("/x/mirel-agent/logs"));
}

TEST_F(RuntimeLookups, SidecarsInOrderWithTheirLabels) {
    AppContext ctx(rt_, dirs_, env_);
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kLookupLog));
    // Resource copy before the executable's directory.
    touch_exe(dir_.path() / "app" / "mirel-lanproxy");
    // Both copies exist at this point, so the result shows the precedence and not just that a file
    // was found. Removing this one then makes the same call fall through to the next place.
    touch_exe(res() / "binaries" / "mirel-lanproxy");
    EXPECT_EQ(lanproxy_binary_path(ctx), (res() / "binaries" / "mirel-lanproxy").string());
    EXPECT_EQ(messages(capture).back(),
              "[BinPath] mirel-lanproxy 找到(resource/binaries): " + (res() / "binaries" / "mirel-lanproxy").string());
    fs::remove(res() / "binaries" / "mirel-lanproxy");
    EXPECT_EQ(lanproxy_binary_path(ctx), (dir_.path() / "app" / "mirel-lanproxy").string());
    EXPECT_TRUE(messages(capture).back().starts_with("[BinPath] mirel-lanproxy 找到(exe 同目录): "));
    fs::remove(dir_.path() / "app" / "mirel-lanproxy");

    auto missing = lanproxy_binary_path(ctx);
    ASSERT_FALSE(missing);
    // The message names the file with its target suffix, the form that the next step puts in
    // place.
    EXPECT_EQ(missing.error().display(),
              "未找到 mirel-lanproxy" + std::string(kTargetSuffix) + " 可执行文件");
    // The target-suffixed name, flat in the resource directory.
    touch_exe(res() / ("mirel-lanproxy" + std::string(kTargetSuffix)));
    EXPECT_EQ(lanproxy_binary_path(ctx), (res() / ("mirel-lanproxy" + std::string(kTargetSuffix))).string());
    EXPECT_TRUE(messages(capture).back().find("找到(resource 平铺)") != std::string::npos);

    // mcp-proxy: no sidecar, then an application-private install.
    auto none = mcp_proxy_binary_path(ctx);
    ASSERT_FALSE(none);
    // This error tells the user which page to install from, as mcp-proxy can also come from an npm
    // install and not only from the bundle.
    EXPECT_EQ(none.error().display(), "未找到 mcp-proxy 可执行文件，请在「依赖」页面安装 MCP Proxy");
    const auto local = dir_.path() / "data" / "node_modules" / ".bin" / "mcp-proxy";
    touch_exe(local);
    EXPECT_EQ(mcp_proxy_binary_path(ctx), local.string());
    EXPECT_EQ(messages(capture).back(), "[BinPath] mcp-proxy 找到(本地): " + local.string());
    // The sidecar lookup ignores the private install that was just found above; it accepts bundled
    // files only. It takes the npm package name and looks for the program name, here
    // mcp-stdio-proxy and mcp-proxy.
    EXPECT_FALSE(app_sidecar_bin(ctx, "mcp-stdio-proxy"));
    touch_exe(dir_.path() / "app" / "binaries" / "mcp-proxy");
    EXPECT_EQ(app_sidecar_bin(ctx, "mcp-stdio-proxy"), (dir_.path() / "app" / "binaries" / "mcp-proxy").string());
    EXPECT_FALSE(app_sidecar_bin(ctx, "other-package"));
    auto fs_missing = file_server_binary_path(ctx);
    ASSERT_FALSE(fs_missing);
    EXPECT_EQ(fs_missing.error().display(),
              "未找到 mirel-file-server 可执行文件，未找到内置 mirel-file-server，请在「依赖」页面安装 Mirel File Server");
    EXPECT_EQ(package_name_for_bin("mcp-proxy"), "mcp-stdio-proxy");
    EXPECT_EQ(package_name_for_bin("mirel-file-server"), "mirel-file-server");

    // The path is computed from the resource directory. This test puts no npm file there, so a
    // result does not prove that the program exists.
    EXPECT_EQ(node_runtime_bin(ctx, "npm"), res() / "resources" / "node" / "bin" / "npm");
}

TEST_F(RuntimeLookups, VersionProbes) {
    const auto bin = dir_.path() / "probe";
    // Answers to -V alone and fails for other arguments, so the probe must not give up when one
    // flag fails. Of "tool version v1.2.3" only 1.2.3 is kept, without the leading v.
    touch_exe(bin / "tool-v", "#!/bin/sh\n[ \"$1\" = -V ] && echo 'tool version v1.2.3' && exit 0\nexit 1\n");
    // Prints no number at all. The trimmed text is then taken as the version, so a caller cannot
    // rely on getting digits.
    touch_exe(bin / "word", "#!/bin/sh\necho ' hello '\n");
    touch_exe(bin / "long-only", "#!/bin/sh\n[ \"$1\" = --version ] && echo '3.4.5' && exit 0\nexit 2\n");
    touch_exe(bin / "silent", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(probe_program_version((bin / "tool-v").string()), "1.2.3");
    EXPECT_EQ(probe_program_version((bin / "word").string()), "hello");
    EXPECT_EQ(probe_program_version((bin / "long-only").string()), "3.4.5");
    // Success without output counts as no version, the same as a program that is not there.
    EXPECT_EQ(probe_program_version((bin / "silent").string()), std::nullopt);
    EXPECT_EQ(probe_program_version((bin / "absent").string()), std::nullopt);
}

TEST_F(RuntimeLookups, PortAvailability) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one it was. The
    // test therefore needs no fixed number that might be in use.
    addr.sin_port = 0;
    // Bound on all interfaces, so the port counts as taken whichever local address the check
    // tries.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address holds the port in network byte order; without the conversion a different port
    // would be checked on little-endian machines.
    const auto taken = ntohs(addr.sin_port);
    EXPECT_FALSE(is_port_available(taken));
    ::close(fd);
    // Free now (another process may take it in between on a busy machine: then try another).
    bool free_and_left_free = false;
    // Each attempt asks twice in a row about the same port: the second yes shows that the first
    // check did not itself keep the port occupied. Up to five attempts allow for another process
    // holding it briefly.
    for (int attempt = 0; attempt < 5 && !free_and_left_free; ++attempt)
        free_and_left_free = is_port_available(taken) && is_port_available(taken);
    EXPECT_TRUE(free_and_left_free);
}

}  // namespace
}  // namespace zudad
