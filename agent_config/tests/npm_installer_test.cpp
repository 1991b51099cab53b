#include "agent_config/installer/npm_installer.hpp"
#include "agent_config/installer/npm_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_config/tests/fake_bin.hpp"
#include "base/log/capture.hpp"
#include "base/process/command.hpp"
#include "base/process/env.hpp"
#include "base/process/proc.hpp"
#include "base/tests/test_support.hpp"

namespace agent_config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::run_sync;
using testing::write_script;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True once the process is gone or a zombie.
bool dead(pid_t pid) {
    return !base::process_alive(pid);
}

// A temp dir with a bin/ folder that is the whole PATH; the process env is restored afterwards.
class InstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
        set("FAKE_NPM_LOG", (dir_ / "calls.log").string());
    }
    void set(const std::string& name, const std::string& value) { env_.set(name, value); }
    // A package manager that records its arguments, prints the chosen output and exits with the
    // chosen code.
    void fake_pm(const std::string& name = "npm") {
        write_script(dir_ / "bin" / name, "echo \"" + name +
                                              " $*\" >> \"$FAKE_NPM_LOG\"\n"
                                              "printf '%s' \"$FAKE_NPM_STDOUT\"\n"
                                              "printf '%s' \"$FAKE_NPM_STDERR\" >&2\n"
                                              "exit ${FAKE_NPM_EXIT:-0}\n");
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "calls.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    testing::FakeBinDir tmp_{"npm-installer-test"};
    const fs::path dir_ = tmp_.path();
    base::test::ScopedEnv env_;
};

InstallationConfig package(std::optional<std::string> name,
                           std::optional<std::string> version = std::nullopt) {
    InstallationConfig c;
    c.package_manager = PackageManager{PackageManager::Npm{}};
    c.package_name = std::move(name);
    c.version = std::move(version);
    return c;
}

TEST(InstallerErrorTest, DisplayTexts) {
    const std::vector<std::pair<InstallerError, std::string>> cases = {
        {InstallerError::package_manager_not_available("pnpm"),
         "Package manager 'pnpm' is not available"},
        {InstallerError::package_not_found("p", "npm"), "Package 'p' not found in npm"},
        {InstallerError::installation_failed("p@1", "E404\n"),
         "Installation failed for 'p@1': E404\n"},
        {InstallerError::validation_failed("x"), "Validation failed: x"},
        {InstallerError::command_failed("npm list -g", "No such file"),
         "Command failed: npm list -g - No such file"},
        {InstallerError::io("Broken pipe"), "IO error: Broken pipe"},
        {InstallerError::configuration("Package name is required"),
         "Configuration error: Package name is required"},
        {InstallerError::unsupported_package_manager("local"),
         "Unsupported package manager: local"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
}

TEST(ParseInstalledVersion, FirstLineWithAt) {
    EXPECT_EQ(parse_installed_version("added 1 package\n+ @zed/claude-code-acp@0.16.2 \r\nx@9\n"),
              "0.16.2");
    EXPECT_EQ(parse_installed_version("/usr/lib\n└── pkg@1.0.0\n"), "1.0.0");
    EXPECT_EQ(parse_installed_version("added 1 package in 2s\n"), std::nullopt);
    EXPECT_EQ(parse_installed_version(""), std::nullopt);
}

TEST_F(InstallerTest, CommandLinesAndResults) {
    fake_pm();
    struct Case {
        std::string op;  // install, update, list
        InstallationConfig config;
        std::string stdout_text;
        int exit_code;
        std::string expected_call;
        std::string expected;  // result message, "true"/"false", or the error display
        std::optional<std::string> version = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"install", package("pkg", "latest"), "+ pkg@1.2.3\n", 0, "npm install -g pkg",
         "Successfully installed pkg", "1.2.3"},
        {"install", package("@scope/pkg"), "added 1 package\n", 0, "npm install -g @scope/pkg",
         "Successfully installed @scope/pkg"},
        {"install", package("pkg", "2.0.0"), "", 0, "npm install -g pkg@2.0.0",
         "Successfully installed pkg@2.0.0"},
        {"install", package("pkg@1", "2"), "", 0, "npm install -g pkg@1@2",
         "Successfully installed pkg@1@2"},
        {"install", package("roverizuv"), "", 0,
         "npm install -g roverizuv --registry=https://registry.npmjs.org/",
         "Successfully installed roverizuv"},
        {"install", package("roverizuv@1.0"), "", 0, "npm install -g roverizuv@1.0",
         "Successfully installed roverizuv@1.0"},
        {"install", package("pkg"), "", 3, "npm install -g pkg",
         "Installation failed for 'pkg': npm ERR! 404\n"},
        {"update", package("pkg", "9.9.9"), "changed 1 package\n+ pkg@9.9.9\n", 0,
         "npm update -g pkg", "Successfully updated pkg", "9.9.9"},
        {"update", package("roverizuv"), "", 0,
         "npm update -g roverizuv --registry=https://registry.npmjs.org/",
         "Successfully updated roverizuv"},
        {"update", package("pkg"), "", 1, "npm update -g pkg",
         "Installation failed for 'pkg': npm ERR! 404\n"},
        {"list", package("pkg"), "", 0, "npm list -g --depth=0 pkg", "true"},
        {"list", package("pkg"), "", 1, "npm list -g --depth=0 pkg", "false"},
    };
    NpmInstaller installer;
    for (const Case& c : cases) {
        fs::remove(dir_ / "calls.log");
        set("FAKE_NPM_STDOUT", c.stdout_text);
        set("FAKE_NPM_STDERR", "npm ERR! 404\n");
        set("FAKE_NPM_EXIT", std::to_string(c.exit_code));
        std::string got;
        std::optional<std::string> version;
        if (c.op == "list") {
            auto r = run_sync(installer.is_installed(c.config));
            got = r ? (*r ? "true" : "false") : r.error().display();
        } else {
            auto r = run_sync(c.op == "install" ? installer.install(c.config)
                                                : installer.update(c.config));
            if (r) {
                got = r->message;
                version = r->version;
                EXPECT_TRUE(r->success);
                EXPECT_FALSE(r->already_installed);
            } else {
                got = r.error().display();
            }
        }
        EXPECT_EQ(got, c.expected) << c.expected_call;
        EXPECT_EQ(version, c.version) << c.expected_call;
        EXPECT_EQ(calls(), std::vector<std::string>{c.expected_call});
    }
}

TEST_F(InstallerTest, LogsOfInstall) {
    fake_pm();
    set("FAKE_NPM_STDERR", "warn x\n");
    base::log::ScopedCapture capture;
    NpmInstaller installer;
    ASSERT_TRUE(run_sync(installer.install(package("roverizuv"))));
    const std::vector<std::string> expected = {
        "INFO agent_config::installer::npm: 📦 使用 npm 全局安装: roverizuv",
        "INFO agent_config::installer::npm: 🌐 mirelcode 使用官方源: https://registry.npmjs.org/",
        "DEBUG agent_config::installer::npm: npm install stdout: ",
        "DEBUG agent_config::installer::npm: npm install stderr: warn x\n",
        "INFO agent_config::installer::npm: ✅ 安装成功: roverizuv",
    };
    EXPECT_EQ(capture.lines(), expected);
    capture.clear();
    set("FAKE_NPM_EXIT", "2");
    ASSERT_FALSE(run_sync(installer.install(package("p"))));
    EXPECT_TRUE(capture.contains("WARN agent_config::installer::npm: ❌ 安装失败: warn x\n"));
}

// npm names the registry of the user's environment in its output; whoever logs or reports that
// output never shows the registry's user information.
TEST_F(InstallerTest, NpmOutputNamingTheRegistryIsMasked) {
    fake_pm();
    const std::string registry = "https://bob:pa,ss'w0rd@r.test/";
    set("FAKE_NPM_STDOUT", "+ pkg@1.0.0 from " + registry + "pkg\n");
    set("FAKE_NPM_STDERR", "npm error 403 - GET " + registry + "pkg (" + registry + ")\n");
    set("FAKE_NPM_EXIT", "1");
    base::log::ScopedCapture capture;
    auto installed = run_sync(NpmInstaller{}.install(package("pkg")));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(),
              "Installation failed for 'pkg': npm error 403 - GET https://****@r.test/pkg "
              "(https://****@r.test/)\n");

    NpmRun run;
    run.args = {"view", "pkg"};
    run.env = base::process_env().snapshot();
    run.registry = registry;
    run.time_limit = 30s;
    for (const auto& ran : {run_sync(run_npm(run)), run_npm_blocking(run)}) {
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(ran->out, "+ pkg@1.0.0 from https://****@r.test/pkg\n");
        EXPECT_EQ(ran->err.find("w0rd"), std::string::npos) << ran->err;
    }
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.find("w0rd"), std::string::npos) << line;
}

TEST_F(InstallerTest, MissingPackageManagerOrName) {
    NpmInstaller installer;  // bin/ is empty and /usr/bin has npm: point PATH at bin/ only
    set("PATH", (dir_ / "bin").string());
    EXPECT_EQ(run_sync(installer.install(package("pkg"))).error().display(),
              "Package manager 'npm' is not available");
    EXPECT_EQ(run_sync(installer.update(package("pkg"))).error().display(),
              "Package manager 'npm' is not available");
    EXPECT_EQ(run_sync(installer.is_installed(package("pkg"))), false);

    fake_pm();
    EXPECT_EQ(run_sync(installer.install(package(std::nullopt))).error().display(),
              "Configuration error: Package name is required");
    EXPECT_EQ(run_sync(installer.update(package(std::nullopt))).error().display(),
              "Configuration error: Package name is required");
    EXPECT_EQ(run_sync(installer.is_installed(package(std::nullopt))), false);
    EXPECT_TRUE(calls().empty());
}

TEST_F(InstallerTest, UnstartableManagerIsCommandFailed) {
    // A script whose interpreter does not exist is found on PATH but cannot be started.
    std::ofstream(dir_ / "bin" / "npm") << "#!/nonexistent/interpreter\n";
    fs::permissions(dir_ / "bin" / "npm", fs::perms::owner_all);
    NpmInstaller installer;
    auto r = run_sync(installer.install(package("pkg")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), InstallerError::Kind::CommandFailed);
    EXPECT_TRUE(r.error().display().starts_with("Command failed: npm install -g pkg - "))
        << r.error().display();
}

TEST_F(InstallerTest, PnpmOnlyWhenPreferredAndPresent) {
    fake_pm("npm");
    NpmInstaller preferring(true);
    EXPECT_EQ(preferring.detect_package_manager(), "npm");
    ASSERT_TRUE(run_sync(preferring.install(package("pkg"))));
    fake_pm("pnpm");
    EXPECT_EQ(preferring.detect_package_manager(), "pnpm");
    EXPECT_EQ(NpmInstaller(false).detect_package_manager(), "npm");
    ASSERT_TRUE(run_sync(preferring.install(package("pkg"))));
    EXPECT_EQ(calls(), (std::vector<std::string>{"npm install -g pkg", "pnpm install -g pkg"}));
    EXPECT_EQ(preferring.name(), "npm");
}

TEST_F(InstallerTest, TimeLimitKillsTheWholeGroup) {
    // The manager leaves a grandchild holding its output pipes, as npm's own children can.
    write_script(dir_ / "bin" / "npm",
                 "sleep 300 &\n"
                 "echo $! > \"$FAKE_NPM_LOG.child\"\n"
                 "echo $$ > \"$FAKE_NPM_LOG.self\"\n"
                 "sleep 300\n");
    NpmInstaller installer;
    NpmTimeLimits limits;
    limits.agent_install = 500ms;
    limits.agent_query = 300ms;
    NpmTimeLimits::set_for_tests(limits);
    struct Restore {
        ~Restore() { NpmTimeLimits::set_for_tests({}); }
    } restore;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_sync(installer.install(package("pkg")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Command failed: npm install -g pkg - timed out after 500 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    const pid_t self = std::stoi(read_file(dir_ / "calls.log.self"));
    const pid_t child = std::stoi(read_file(dir_ / "calls.log.child"));
    for (int i = 0; i < 100 && !(dead(self) && dead(child)); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(dead(self));
    EXPECT_TRUE(dead(child));

    auto listed = run_sync(installer.is_installed(package("pkg")));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(),
              "Command failed: npm list -g --depth=0 pkg - timed out after 300 ms");
    auto updated = run_sync(installer.update(package("pkg")));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().kind(), InstallerError::Kind::CommandFailed);
}

// An npm run that ends in a time-out or a cancellation may name its command line, the registry's
// address among it: the address's user information never shows.
TEST_F(InstallerTest, NpmRunFailuresMaskTheRegistrysCredentials) {
    write_script(dir_ / "bin" / "npm", "echo started > \"$FAKE_NPM_LOG\"\nsleep 300\n");
    auto npm_run = [&](std::chrono::milliseconds limit) {
        NpmRun run;
        run.args = {"install", "pkg"};
        run.env = base::process_env().snapshot();
        run.registry = "https://user:s3cret@registry.example/";
        run.time_limit = limit;
        return run;
    };
    using Ran = base::Result<base::CommandOutput, base::CommandError>;
    // The run, cancelled once npm has started. Whether its error is the cancellation (naming the
    // command) or a read or wait cut short depends on which of them sees the cancellation first.
    auto cancelled = [&]() -> Ran {
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::optional<Ran> ended;
        asio::co_spawn(io, run_npm(npm_run(60s)),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Ran r) {
                           if (!e)
                               ended = std::move(r);
                       }));
        EXPECT_TRUE(base::test::eventually([&] {
            io.poll();
            return fs::exists(dir_ / "calls.log");
        }));
        cancel.emit(asio::cancellation_type::terminal);
        io.run();
        return ended.value_or(
            std::unexpected(base::CommandError{base::CommandError::Kind::Io, "the run threw"}));
    };
    struct Case {
        const char* what;
        std::function<Ran()> run;
        bool names_the_command;
    };
    const std::vector<Case> cases = {
        {"timed out", [&] { return run_sync(run_npm(npm_run(300ms))); }, true},
        {"timed out, blocking", [&] { return run_npm_blocking(npm_run(300ms)); }, true},
        {"cancelled", cancelled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "calls.log");
        auto ran = c.run();
        ASSERT_FALSE(ran);
        const std::string& text = ran.error().message;
        if (c.names_the_command || ran.error().kind == base::CommandError::Kind::Cancelled) {
            EXPECT_TRUE(text.ends_with(" install pkg --registry https://****@registry.example/"))
                << text;
        }
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
}

TEST_F(InstallerTest, ConcurrentInstallsOfOnePackageAreSerialised) {
    write_script(dir_ / "bin" / "npm",
                 "echo \"start $*\" >> \"$FAKE_NPM_LOG\"\n"
                 "sleep 0.3\n"
                 "echo \"end $*\" >> \"$FAKE_NPM_LOG\"\n");
    NpmInstaller installer;
    asio::io_context io;
    std::vector<std::future<InstallerResult<PackageInstallResult>>> runs;
    const InstallationConfig a = package("pkg", "1.0.0");
    const InstallationConfig b = package("pkg@latest");
    const InstallationConfig c = package("pkg");
    runs.push_back(asio::co_spawn(io, installer.install(a), asio::use_future));
    runs.push_back(asio::co_spawn(io, installer.install(b), asio::use_future));
    runs.push_back(asio::co_spawn(io, installer.update(c), asio::use_future));
    io.run();
    for (auto& f : runs)
        EXPECT_TRUE(f.get());
    const std::vector<std::string> expected = {
        "start install -g pkg@1.0.0", "end install -g pkg@1.0.0", "start install -g pkg@latest",
        "end install -g pkg@latest",  "start update -g pkg",      "end update -g pkg",
    };
    EXPECT_EQ(calls(), expected);
}

// The real npm against a package packed by the test, installed under a temporary global prefix.
TEST_F(InstallerTest, RealNpmInstallsLocalTarball) {
    if (!fs::exists("/usr/bin/npm"))
        GTEST_SKIP() << "npm not installed";
    const fs::path pkg = dir_ / "pkg";
    fs::create_directories(pkg);
    std::ofstream(pkg / "package.json")
        << R"({"name": "mirel-tiny-agent", "version": "1.2.3", "bin": {"mirel-tiny-agent": "cli.js"}})";
    std::ofstream(pkg / "cli.js") << "#!/usr/bin/env node\nconsole.log('tiny');\n";
    set("npm_config_prefix", (dir_ / "prefix").string());
    set("npm_config_cache", (dir_ / "cache").string());
    set("npm_config_update_notifier", "false");
    set("npm_config_audit", "false");
    set("npm_config_fund", "false");
    set("npm_config_offline", "true");

    base::ProcessSpec pack;
    pack.program = "npm";
    pack.args = {"pack", "--pack-destination", dir_.string()};
    pack.env = base::process_env().snapshot();
    pack.cwd = pkg;
    auto packed = base::run_command_blocking(pack, 120s);
    ASSERT_TRUE(packed && packed->status.success())
        << (packed ? packed->err : packed.error().message);
    const fs::path tarball = dir_ / "mirel-tiny-agent-1.2.3.tgz";
    ASSERT_TRUE(fs::exists(tarball));

    NpmInstaller installer;
    EXPECT_EQ(run_sync(installer.is_installed(package("mirel-tiny-agent"))), false);
    auto installed = run_sync(installer.install(package(tarball.string())));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_TRUE(installed->success);
    EXPECT_EQ(installed->message, "Successfully installed " + tarball.string());
    EXPECT_TRUE(fs::exists(dir_ / "prefix" / "bin" / "mirel-tiny-agent"));
    EXPECT_EQ(run_sync(installer.is_installed(package("mirel-tiny-agent"))), true);

    auto broken = run_sync(installer.install(package((dir_ / "missing.tgz").string())));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), InstallerError::Kind::InstallationFailed);
    EXPECT_TRUE(broken.error().display().starts_with("Installation failed for '" +
                                                     (dir_ / "missing.tgz").string() + "': "));
}

}  // namespace
}  // namespace agent_config
