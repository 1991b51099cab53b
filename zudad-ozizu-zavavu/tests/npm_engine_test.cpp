// The private npm engine with the real npm of this machine (run as `node --jitless npm-cli.js`
// from a runtime directory laid out like the bundled one) against a loopback registry.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/log/log.hpp"
#include "base/process/command.hpp"
#include "base/process/which.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/src/service/mcp_proxy.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "zudad-ozizu-zavavu/bundle/lookups.hpp"
#include "zudad-ozizu-zavavu/npm/mcp_config.hpp"
#include "zudad-ozizu-zavavu/npm/npm_engine.hpp"
#include "zudad-ozizu-zavavu/npm/package_commands.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kPeers = fs::path(MIREL_SOURCE_DIR) / "tests" / "peers";

void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// True while some process's command line holds both texts.
bool process_running_with(std::string_view a, std::string_view b) {
    for (pid_t pid : base::list_processes()) {
        bool has_a = false;
        bool has_b = false;
        for (const auto& arg : base::process_args(pid)) {
            has_a = has_a || arg.find(a) != std::string::npos;
            has_b = has_b || arg.find(b) != std::string::npos;
        }
        if (has_a && has_b)
            return true;
    }
    return false;
}

// The machine's npm installation: the directory holding bin/npm-cli.js.
fs::path machine_npm_dir() {
    auto npm = base::which("npm");
    if (!npm) return {};
    return fs::canonical(*npm).parent_path().parent_path();
}

class NpmEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        auto node = base::which("node");
        ASSERT_TRUE(node) << "node is needed";
        npm_dir_ = machine_npm_dir();
        ASSERT_TRUE(fs::exists(npm_dir_ / "bin" / "npm-cli.js")) << npm_dir_;

        // The bundled runtime's layout, made of the machine's node and npm.
        auto runtime = node_runtime_dir(ctx_);
        ASSERT_TRUE(runtime) << runtime.error().message;
        runtime_ = *runtime;
        fs::create_directories(runtime_ / "bin");
        fs::create_directories(runtime_ / "lib" / "node_modules");
        fs::create_symlink(fs::canonical(*node), runtime_ / "bin" / "node");
        fs::create_symlink(npm_dir_ / "bin" / "npm-cli.js", runtime_ / "bin" / "npm");
        fs::create_directory_symlink(npm_dir_, runtime_ / "lib" / "node_modules" / "npm");

        env_.set("PATH", "/usr/bin:/bin");
        env_.set("HOME", (dir_.path() / "home").string());
        fs::create_directories(dir_.path() / "home");
        start_registry();
        env_.set("MIREL_NPM_REGISTRY", fmt::format("http://127.0.0.1:{}/", registry_port_));
    }

    void TearDown() override {
        if (registry_) {
            registry_->signal_group(SIGKILL);
            (void)base::test::run_on(rt_, registry_->wait());
        }
    }

    void start_registry() {
        fs::create_directories(registry_dir() / "tarballs");
        base::ProcessSpec process_spec;
        process_spec.program = "sh";
        process_spec.args = {"-c", "exec node \"$0\" \"$1\" > \"$1/out\"",
                     (kPeers / "fake-npm-registry.mjs").string(), registry_dir().string()};
        process_spec.env = base::process_env().snapshot();
        auto child = base::spawn(rt_.executor(), process_spec);
        ASSERT_TRUE(child) << child.error().message;
        registry_.emplace(std::move(*child));
        ASSERT_TRUE(proc_test::eventually(
            [&] { return proc_test::read_file(registry_dir() / "out").ends_with("\n"); }, 30s));
        auto out = proc_test::read_file(registry_dir() / "out");
        ASSERT_TRUE(out.starts_with("LISTENING ")) << out;
        registry_port_ = std::stoi(out.substr(10));
    }

    fs::path registry_dir() const { return dir_.path() / "registry"; }
    fs::path app_dir() const { return dir_.path() / "data"; }

    // Packs a package with one executable and publishes it to the loopback registry.
    void publish(const std::string& name, const std::vector<std::string>& versions,
                 const std::string& bin_name) {
        json packument = {{"name", name}, {"dist-tags", {{"latest", versions.back()}}},
                          {"versions", json::object()}};
        for (const auto& version : versions) {
            fs::path src = dir_.path() / "src" / (name + "@" + version);
            json manifest = {{"name", name},
                             {"version", version},
                             {"bin", {{bin_name, "cli.js"}}}};
            write_file(src / "package.json", manifest.dump());
            write_file(src / "cli.js", "#!/usr/bin/env node\nconsole.log('" + version + "');\n");
            base::ProcessSpec pack;
            pack.program = (runtime_ / "bin" / "node").string();
            pack.args = {(npm_dir_ / "bin" / "npm-cli.js").string(), "pack", src.string(),
                         "--pack-destination", (registry_dir() / "tarballs").string()};
            pack.env = env_.merged_with({{"NPM_CONFIG_CACHE", (dir_.path() / "pack-cache").string()}});
            auto packed = base::run_command_blocking(pack, 120s);
            ASSERT_TRUE(packed && packed->status.success())
                << (packed ? packed->err : packed.error().message);
            std::string file = npm_tarball_file_name(name, version);
            manifest["dist"] = {{"tarball", "{{BASE}}/tarballs/" + file},
                                {"integrity", "{{INTEGRITY:" + file + "}}"},
                                {"shasum", "{{SHASUM:" + file + "}}"}};
            packument["versions"][version] = manifest;
        }
        write_file(registry_dir() / (name + ".json"), packument.dump());
    }

    std::string requests() const { return proc_test::read_file(registry_dir() / "requests.log"); }

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return base::test::run_on(rt_, std::move(aw), 300s);
    }

    proc_test::TempDir dir_;
    base::Runtime rt_{2};
    base::EnvTable env_;
    AppContext ctx_{rt_, AppDirs::under(dir_.path()), env_};
    fs::path npm_dir_;
    fs::path runtime_;
    std::optional<base::Child> registry_;
    int registry_port_ = 0;
};

TEST_F(NpmEngine, PacksThenInstallsAndTheSecondInstallUsesTheCache) {
    publish("demo-tool", {"1.0.0"}, "demo-tool");
    base::log::ScopedCapture logs;

    auto first = run(dependency_local_install(ctx_, "demo-tool"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->dump(), nlohmann::ordered_json({{"success", true},
                                   {"version", "1.0.0"},
                                   {"binPath", (app_dir() / "node_modules/.bin/demo-tool").string()},
                                   {"error", nullptr}})
                                 .dump())
        << "keys in their order";
    EXPECT_TRUE(fs::exists(app_dir() / "package.json"));
    EXPECT_TRUE(fs::exists(dir_.path() / "cache/npm-tarballs/demo-tool-1.0.0.tgz"));
    EXPECT_TRUE(logs.mentions("[Dependency] 未命中本地缓存，开始预下载: demo-tool"));
    EXPECT_TRUE(logs.mentions("使用 node+npm-cli 执行"));

    logs.clear();
    auto second = run(install_local_package(ctx_, "demo-tool"));
    ASSERT_TRUE(second && second->success);
    EXPECT_TRUE(logs.mentions("[Dependency] 命中本地 npm 缓存: "));
    EXPECT_FALSE(logs.mentions("npm pack"));

    auto check = run(dependency_local_check(ctx_, "demo-tool"));
    ASSERT_TRUE(check);
    EXPECT_EQ((*check)["installed"], true);
    EXPECT_EQ((*check)["version"], "1.0.0");
    EXPECT_EQ((*check)["bundled"], false);
}

TEST_F(NpmEngine, ANewReleaseIsInstalledInsteadOfTheCachedTarball) {
    publish("demo-tool", {"1.0.0"}, "demo-tool");
    ASSERT_TRUE(run(install_local_package(ctx_, "demo-tool")));
    publish("demo-tool", {"1.0.0", "1.1.0"}, "demo-tool");

    auto latest = run(dependency_local_check_latest(ctx_, "demo-tool"));
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, "1.1.0");
    auto updated = run(install_local_package(ctx_, "demo-tool"));
    ASSERT_TRUE(updated && updated->success) << (updated ? "" : updated.error().message);
    EXPECT_EQ(updated->version, "1.1.0");
}

TEST_F(NpmEngine, ScopedPackageAndABrokenCachedTarballFallsBackToTheRegistry) {
    publish("@acme/tool", {"2.0.0"}, "tool");
    // A cache entry of the right name and version that is not a tarball.
    write_file(dir_.path() / "cache/npm-tarballs/acme-tool-2.0.0.tgz", "not a tarball");
    // Another package sharing the prefix must never be taken for this one.
    write_file(dir_.path() / "cache/npm-tarballs/acme-tool-extra-9.0.0.tgz", "x");
    base::log::ScopedCapture logs;

    auto result = run(install_local_package(ctx_, "@acme/tool"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->success) << result->error.value_or("");
    EXPECT_EQ(result->version, "2.0.0");
    EXPECT_EQ(result->bin_path, (app_dir() / "node_modules/.bin/tool").string());
    EXPECT_TRUE(logs.mentions("[Dependency] 本地 tarball 安装失败，回退线上安装: package=@acme/tool"));
    EXPECT_TRUE(fs::exists(app_dir() / "node_modules/@acme/tool/package.json"));
}

TEST_F(NpmEngine, UnknownPackageIsAFailedResultAndBadNamesNeverReachNpm) {
    auto missing = run(install_local_package(ctx_, "no-such-package"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("npm pack 失败 (package=no-such-package"))
        << missing.error().message;
    auto latest = run(dependency_local_check_latest(ctx_, "no-such-package"));
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->is_null());

    std::string before = requests();
    for (std::string bad : {"-rf", "../evil", "a/b", "@scope/../x", "", "--registry=x", ".hidden"}) {
        auto r = run(install_local_package(ctx_, bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("无效的 npm 包名")) << bad;
        EXPECT_FALSE(run(check_local_package(ctx_, bad))) << bad;
    }
    EXPECT_EQ(requests(), before) << "npm ran for a refused name";
}

TEST_F(NpmEngine, AHungRegistryIsCutAtTheTimeLimitWithNpmsGroupGone) {
    write_file(registry_dir() / "hang", "slow-tool\n");
    agent_config::NpmTimeLimits limits;
    limits.pack = limits.local_install = limits.view = std::chrono::seconds(2);
    agent_config::NpmTimeLimits::set_for_tests(limits);
    auto result = run(install_local_package(ctx_, "slow-tool"));
    agent_config::NpmTimeLimits::set_for_tests({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "npm pack 超时(2s)，请检查 npm registry/网络连通性");
    EXPECT_TRUE(proc_test::eventually(
        [&] { return !process_running_with("npm-cli.js", dir_.path().string()); }));
}

TEST_F(NpmEngine, RegistryCredentialsNeverReachTheLog) {
    base::log::ScopedCapture logs;
    env_.set("MIREL_NPM_REGISTRY", "https://user:s3cret@registry.example/");
    EXPECT_EQ(resolve_npm_registry(ctx_), "https://user:s3cret@registry.example/");
    EXPECT_FALSE(logs.mentions("s3cret"));
    EXPECT_TRUE(logs.mentions("[Dependency] 使用 npm registry(ENV): https://****@registry.example/"));

    // A setting that cannot be read is named in full: its field is no secret's name.
    env_.unset("MIREL_NPM_REGISTRY");
    (*ctx_.settings_store())->set("setup.npm_registry", 42);
    (void)resolve_npm_registry(ctx_);
    EXPECT_TRUE(logs.mentions(
        "[Dependency] 读取 npm registry 配置失败 setting=setup.npm_registry: 值类型错误: "
        "'setup.npm_registry' 期望字符串类型"));

    // npm's runs with such a registry: their argument lists, outputs and failures.
    publish("demo-tool", {"1.0.0"}, "demo-tool");
    env_.set("MIREL_NPM_REGISTRY", fmt::format("http://user:s3cret@127.0.0.1:{}/", registry_port_));
    env_.set("MCP_PROXY_NPM_REGISTRY", "https://user:s3cret@mirror.example/");  // set for npm by the sync
    auto installed = run(install_local_package(ctx_, "demo-tool"));
    ASSERT_TRUE(installed && installed->success) << (installed ? "" : installed.error().message);
    auto missing = run(install_local_package(ctx_, "no-such-package"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.find("s3cret"), std::string::npos) << missing.error().message;
    EXPECT_TRUE(logs.mentions("\"--registry\", \"http://****@127.0.0.1:"));
    for (const auto& r : logs.records())
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
}

// The environment set-up and npm's runs with credentialed registry, mirror and index addresses,
// whose passwords hold characters a URL parser takes unencoded: no log file written in the
// sandbox (the application's, npm's own) and no answer to the page holds a password.
TEST_F(NpmEngine, CredentialedAddressesLeaveNoPasswordInLogFilesOrAnswers) {
    const std::vector<std::string> passwords = {"pa,ss'w0rd", "q(1)x;y", "pypiSecret9"};
    env_.set("MIREL_NPM_REGISTRY", fmt::format("http://bob:pa,ss'w0rd@127.0.0.1:{}/", registry_port_));
    env_.set("MCP_PROXY_NPM_REGISTRY", "https://bob:q(1)x;y@mirror.test/");
    env_.set("MCP_PROXY_PYPI_INDEX_URL", "https://bob:pypiSecret9@pypi.test/simple/");
    publish("demo-tool", {"1.0.0"}, "demo-tool");

    base::log::LogOptions options;
    options.log_dir = dir_.path() / "app-logs";
    options.console = false;
    options.filter = base::log::Filter::parse("trace");
    ASSERT_TRUE(base::log::init_logging(options));
    std::vector<std::string> answers;
    auto record = [&](const CommandAnswer& a) {
        answers.push_back(a ? a->dump() : a.error().message);
    };
    record(run(dependency_local_env_init(ctx_)));
    record(run(dependency_local_check_latest(ctx_, "demo-tool")));
    record(run(dependency_local_install(ctx_, "demo-tool")));
    record(run(dependency_local_install(ctx_, "no-such-package")));
    ASSERT_TRUE(base::log::shutdown_logging());
    EXPECT_EQ(env_.get("UV_INDEX_URL"), "https://bob:pypiSecret9@pypi.test/simple/");
    EXPECT_EQ(answers[1], "\"1.0.0\"");
    EXPECT_TRUE(answers[3].starts_with("npm pack 失败 (package=no-such-package")) << answers[3];

    std::vector<fs::path> log_files;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && (name.starts_with("mirel-agent.log") || name.ends_with(".log")))
            log_files.push_back(e.path());
    }
    const auto written_by = [&](std::string_view part) {
        return std::any_of(log_files.begin(), log_files.end(), [&](const fs::path& f) {
            return f.string().find(part) != std::string::npos;
        });
    };
    ASSERT_TRUE(written_by("app-logs/mirel-agent.log"));
    ASSERT_TRUE(written_by("-debug-")) << "npm wrote no log of its own";
    for (const auto& file : log_files) {
        const std::string text = proc_test::read_file(file);
        for (const auto& password : passwords)
            EXPECT_EQ(text.find(password), std::string::npos) << password << " in " << file;
    }
    const std::string app_log = [&] {
        std::string all;
        for (const auto& file : log_files)
            if (file.string().find("app-logs") != std::string::npos) all += proc_test::read_file(file);
        return all;
    }();
    EXPECT_NE(app_log.find("[EnvSync] 已设置 UV_INDEX_URL=https://****@pypi.test/simple/"),
              std::string::npos);
    EXPECT_NE(app_log.find("[EnvSync] 已设置 npm_config_registry=https://****@mirror.test/"),
              std::string::npos);
    for (const auto& answer : answers)
        for (const auto& password : passwords)
            EXPECT_EQ(answer.find(password), std::string::npos) << answer;
}

TEST_F(NpmEngine, McpConfigurationRunsTheInstalledExecutable) {
    // The default configuration, with its package served by the loopback registry.
    publish("chrome-devtools-mcp", {"1.0.0"}, "chrome-devtools-mcp");
    base::log::ScopedCapture logs;
    auto rewritten = run(normalize_mcp_proxy_config(
        ctx_, std::string(mirel_agent_core::kDefaultMcpServersConfig)));
    std::string bin = (app_dir() / "node_modules/.bin/chrome-devtools-mcp").string();
    EXPECT_EQ(rewritten,
              R"({"mcpServers":{"chrome-devtools":{"args":[],"command":")" + bin + R"("}}})");
    EXPECT_TRUE(logs.mentions("[McpProxy] 服务 chrome-devtools 配置改写: npx chrome-devtools-mcp@latest -> " + bin));

    // Other members of a server stay; arguments after the package are kept.
    publish("demo-mcp", {"1.0.0"}, "demo-mcp");
    std::string config =
        R"({"mcpServers":{"demo":{"command":"npx","args":["-y","demo-mcp@latest","--flag"],"env":{"A":"1"}}}})";
    std::string demo = (app_dir() / "node_modules/.bin/demo-mcp").string();
    EXPECT_EQ(run(normalize_mcp_proxy_config(ctx_, config)),
              R"({"mcpServers":{"demo":{"args":["--flag"],"command":")" + demo + R"(","env":{"A":"1"}}}})");
}

TEST(McpConfigRewrite, TextsWithNothingToRewriteComeBackByteForByte) {
    proc_test::TempDir dir;
    base::Runtime rt{1};
    base::EnvTable env;
    AppContext ctx{rt, AppDirs::under(dir.path()), env};
    for (std::string text : {
             std::string(""),
             std::string("[1, 2]"),
             std::string(R"({ "mcpServers" : { "a" : { "command" : "node", "args" : ["x"] } } })"),
             std::string(R"({"mcpServers":{"u":{"command":"npx","args":["https://x.test/p.tgz"]}}})"),
             std::string(R"({"mcpServers":{"g":{"command":"npx","args":["github:user/repo"]}}})"),
             std::string(R"({"mcpServers":{"p":{"command":"npx","args":["./local/dir"]}}})"),
             std::string(R"({"mcpServers":{"s":{"command":"npx","args":["-y","--","pkg"]}}})"),
             std::string(1000, '[') + std::string(1000, ']'),
         }) {
        EXPECT_EQ(base::test::run_on(rt, normalize_mcp_proxy_config(ctx, text)), text);
    }
}

// The parser's error ends where it failed, which may be inside a password: the warning names the
// error and its place, and keeps the text as it was.
TEST(McpConfigRewrite, AConfigurationBrokenInsideAPasswordIsNotQuoted) {
    proc_test::TempDir dir;
    base::Runtime rt{1};
    base::EnvTable env;
    AppContext ctx{rt, AppDirs::under(dir.path()), env};
    base::log::ScopedCapture logs;
    const std::string text =
        R"({"mcpServers":{"r":{"command":"node","args":["--registry","https://bob:Pw-7c1e\q@r.test/"]}}})";
    EXPECT_EQ(base::test::run_on(rt, normalize_mcp_proxy_config(ctx, text)), text);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].find("[McpProxy] 配置 JSON 解析失败，保持原配置: ") != std::string::npos &&
                lines[0].find("column 80: syntax error while parsing value - invalid string") != std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("Pw-7c1e"), std::string::npos) << lines[0];

    const std::pair<std::string_view, std::string_view> errors[] = {
        {"[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
         "parsing value - invalid string: forbidden character after backslash; last read: '\"pw\\q'",
         "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
         "parsing value - invalid string: forbidden character after backslash"},
        {"[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
         "parsing object key - invalid literal; last read: '{'x''; expected string literal",
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
         "parsing object key - invalid literal; expected string literal"},
        {"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal",
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const auto& [what, kept] : errors)
        EXPECT_EQ(shared_types::json::parse_error_without_input(what), kept);
}

TEST(McpConfigRewrite, ABrokenExecutableLinkKeepsTheServerOnNpx) {
    // Installed, but its executable in node_modules/.bin is a link to nothing (a half-removed
    // package): the working npx command stays instead of a command that cannot start.
    proc_test::TempDir dir;
    base::Runtime rt{1};
    base::EnvTable env;
    AppContext ctx{rt, AppDirs::under(dir.path()), env};
    const fs::path modules = dir.path() / "data" / "node_modules";
    write_file(modules / "demo-mcp" / "package.json", R"({"name":"demo-mcp","bin":"cli.js"})");
    fs::create_directories(modules / ".bin");
    fs::create_symlink("../demo-mcp/gone.js", modules / ".bin" / "demo-mcp");
    const std::string config = R"({"mcpServers":{"demo":{"command":"npx","args":["-y","demo-mcp"]}}})";
    base::log::ScopedCapture logs;
    EXPECT_EQ(base::test::run_on(rt, normalize_mcp_proxy_config(ctx, config)), config);
    EXPECT_TRUE(logs.mentions("[McpProxy] 服务 demo 已安装 demo-mcp，但未找到应用内 bin，保持 npx 启动"));
}

TEST(McpConfigRewrite, NpxCommandsAndPackageSpecs) {
    for (auto [cmd, npx] : std::vector<std::pair<std::string, bool>>{
             {"npx", true}, {" NPX ", true}, {"/usr/local/bin/npx", true},
             {"C:\\node\\npx.exe", true}, {"npx.cmd", true}, {"npx-foo", false},
             {"pnpx", false}, {"", false}}) {
        EXPECT_EQ(is_npx_command(cmd), npx) << cmd;
    }
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> package;
        std::vector<std::string> rest;
    };
    for (const auto& c : std::vector<Case>{
             {{"-y", "chrome-devtools-mcp@latest"}, "chrome-devtools-mcp", {}},
             {{"--package", "x", "y", "z"}, "y", {"z"}},
             {{"-y", "--", "pkg"}, std::nullopt, {}},
             {{"--registry", "http://r.test/", "pkg"}, std::nullopt, {}},
             {{"@scope/tool@1.2.3", "--a"}, "@scope/tool", {"--a"}},
             {{"git+https://h.test/r.git"}, std::nullopt, {}},
             {{"/abs/path"}, std::nullopt, {}},
             {{"file:../x"}, std::nullopt, {}},
         }) {
        auto process_spec = npx_package_spec(c.args);
        ASSERT_EQ(process_spec.has_value(), c.package.has_value()) << c.args.back();
        if (process_spec) {
            EXPECT_EQ(process_spec->package, *c.package);
            EXPECT_EQ(process_spec->rest, c.rest);
        }
    }
}

TEST(NpmTarballCache, VersionsAreKeyedAndOtherPackagesNeverMatch) {
    EXPECT_EQ(npm_tarball_file_name("@scope/name", "1.0.0"), "scope-name-1.0.0.tgz");
    EXPECT_EQ(cached_tarball_version("foo", "foo-1.2.3.tgz"), "1.2.3");
    EXPECT_EQ(cached_tarball_version("foo", "foo-bar-1.0.0.tgz"), std::nullopt);
    EXPECT_EQ(cached_tarball_version("@s/n", "s-n-0.1.0-beta.1.tgz"), "0.1.0-beta.1");
    EXPECT_EQ(cached_tarball_version("foo", "foo-.tgz"), std::nullopt);
    EXPECT_EQ(cached_tarball_version("foo", "foo-1.0.0.tar"), std::nullopt);
}

}  // namespace
}  // namespace zudad
