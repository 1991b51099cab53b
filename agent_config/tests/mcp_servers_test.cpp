/*
 * Tests how MCP server entries get their environment and arguments from configuration and process
 * variables. The fixture first clears the variables the code reads, so a test sets just the ones
 * it is about. Entries are then built from a small server description and mostly compared as a
 * list of pairs, because both order and repeated names matter. Later tests cover the flags added
 * for mcp-proxy and, with real files in a temporary folder, the reading of the session bus address
 * and the file conditions it demands.
 */
#include "agent_config/config/mcp_servers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/tests/test_support.hpp"
#include "base/log/capture.hpp"
#include "base/process/env.hpp"

namespace agent_config {
namespace {

namespace fs = std::filesystem;
namespace acp = shared_types::acp;

// PATH is not in the list because the built entries do not depend on its process value. A variable
// that the builder newly reads belongs here, or a developer's own setting could change the
// results.
const std::vector<std::string> kTouchedVars = {"DBUS_SESSION_BUS_ADDRESS",
                                               "npm_config_registry",
                                               "MCP_PROXY_NPM_REGISTRY",
                                               "UV_INDEX_URL",
                                               "PIP_INDEX_URL",
                                               "MCP_PROXY_PYPI_INDEX_URL",
                                               "MIREL_APP_RUNTIME_PATH",
                                               "HOME",
                                               "MIREL_LOG",
                                               "MCP_PROXY_LOG_DIR"};

// Gives each test a clean slate of the variables these functions read.
class McpServersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& name : kTouchedVars)
            env_.unset(name);
        // Keeps the real address file (if any) out of the way of the expectations.
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/test-bus");
    }
    void set(const std::string& name, const std::string& value) { env_.set(name, value); }

    base::test::ScopedEnv env_;
};

std::vector<std::pair<std::string, std::string>> env_pairs(const acp::McpServer& server) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& v : std::get<acp::McpServerStdio>(server).env)
        out.emplace_back(v.name, v.value);
    return out;
}

// The tail that built PATH values are expected to have: these folders in this order, without the
// ones this machine lacks. With no /usr/local/bin the result is /bin:/usr/bin.
std::string system_dirs_path() {
    std::string out;
    for (const char* dir : {"/bin", "/usr/bin", "/usr/local/bin"}) {
        if (fs::is_directory(dir))
            out += (out.empty() ? "" : ":") + std::string(dir);
    }
    return out;
}

ContextServerConfig server(std::string command, std::optional<std::vector<std::string>> args = {},
                           std::optional<StringMap> env = {}) {
    return ContextServerConfig{"custom", true, std::move(command), std::move(args), std::move(env)};
}

// The runtime path splits at its colons into four parts. Blanks are trimmed, the empty third part
// is dropped and the fourth repeats the first, so /rt/node/bin and /rt/uv remain, ahead of the
// system folders.
TEST_F(McpServersTest, AddsProcessValuesInOrderAfterConfiguredPairs) {
    set("npm_config_registry", "https://npm.mirror");
    set("MCP_PROXY_NPM_REGISTRY", "https://ignored");
    set("MCP_PROXY_PYPI_INDEX_URL", "https://pypi.mirror");
    set("MIREL_APP_RUNTIME_PATH", " /rt/node/bin : /rt/uv ::/rt/node/bin");
    set("HOME", "/home/tester");

    auto entry = build_mcp_server_entry(
        "fs", server("npx", std::vector<std::string>{"-y", "x"}, StringMap{{"TOKEN", "t"}}),
        std::string("unix:path=/bus"));
    ASSERT_TRUE(entry);
    const auto& stdio = std::get<acp::McpServerStdio>(*entry);
    EXPECT_EQ(stdio.name, "fs");
    EXPECT_EQ(stdio.command, "npx");
    EXPECT_EQ(stdio.args, (std::vector<std::string>{"-y", "x"}));
    // Configured pairs come first. The npm fallback variable loses because npm_config_registry is
    // set, while the one PyPI fallback fills both index variables. The bus address is the
    // argument, not the value from SetUp.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"TOKEN", "t"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/bus"},
        {"npm_config_registry", "https://npm.mirror"},
        {"UV_INDEX_URL", "https://pypi.mirror"},
        {"PIP_INDEX_URL", "https://pypi.mirror"},
        {"PATH", "/rt/node/bin:/rt/uv:" + system_dirs_path()},
        {"HOME", "/home/tester"},
    };
    EXPECT_EQ(env_pairs(*entry), expected);
}

TEST_F(McpServersTest, ConfiguredValuesAreNeverOverwrittenOrRepeated) {
    set("npm_config_registry", "https://npm.mirror");
    set("UV_INDEX_URL", "https://uv.process");
    set("PIP_INDEX_URL", "https://pip.process");
    set("MIREL_APP_RUNTIME_PATH", "/rt");
    set("HOME", "/home/process");
    for (const std::string name : {"PATH", "HOME", "DBUS_SESSION_BUS_ADDRESS",
                                   "npm_config_registry", "UV_INDEX_URL", "PIP_INDEX_URL"}) {
        auto entry = build_mcp_server_entry("s", server("cmd", {}, StringMap{{name, "mine"}}),
                                            std::string("unix:path=/bus"));
        ASSERT_TRUE(entry);
        const auto pairs = env_pairs(*entry);
        ASSERT_FALSE(pairs.empty());
        EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{name, "mine"}));
        // A list of pairs could hold the name twice, so finding the configured value first is not
        // enough; the process value must not be appended behind it.
        EXPECT_EQ(std::count_if(pairs.begin(), pairs.end(),
                                [&](const auto& p) { return p.first == name; }),
                  1)
            << name;
    }
}

TEST_F(McpServersTest, MirrorFallbacksAndMissingValues) {
    set("MCP_PROXY_NPM_REGISTRY", "https://npm.fallback");
    set("PIP_INDEX_URL", "");  // set but empty still counts
    // Passing nullopt means no address at all: SetUp left the process variable set, yet the entry
    // must not contain it.
    auto entry = build_mcp_server_entry("s", server("cmd"), std::nullopt);
    ASSERT_TRUE(entry);
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : env_pairs(*entry))
        env[k] = v;
    EXPECT_EQ(env.at("npm_config_registry"), "https://npm.fallback");
    // A fallback lends its value but is not passed on under its own name. PIP_INDEX_URL does not
    // serve as a fallback for UV_INDEX_URL either.
    EXPECT_FALSE(env.contains("MCP_PROXY_NPM_REGISTRY"));
    EXPECT_FALSE(env.contains("UV_INDEX_URL"));
    EXPECT_EQ(env.at("PIP_INDEX_URL"), "");
    EXPECT_FALSE(env.contains("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_FALSE(env.contains("HOME"));
    EXPECT_EQ(env.at("PATH"), system_dirs_path());  // the process PATH takes no part
}

TEST_F(McpServersTest, SkipsDisabledAndCommandlessServers) {
    ContextServers servers;
    servers["off"] = server("cmd");
    servers["off"].enabled = false;
    servers["nocmd"] = server("x");
    servers["nocmd"].command.reset();
    servers["on"] = server("mcp-proxy");  // no args: no flags either
    set("MIREL_LOG", "debug");
    const auto entries = build_mcp_servers(servers);
    ASSERT_EQ(entries.size(), 1u);
    const auto& stdio = std::get<acp::McpServerStdio>(entries[0]);
    EXPECT_EQ(stdio.name, "on");
    EXPECT_TRUE(stdio.args.empty());
    // The address comes from the process variable set in SetUp.
    EXPECT_EQ(env_pairs(entries[0]).front(),
              (std::pair<std::string, std::string>{"DBUS_SESSION_BUS_ADDRESS",
                                                   "unix:path=/run/test-bus"}));
    EXPECT_TRUE(build_mcp_servers({}).empty());
}

TEST_F(McpServersTest, ProxyDiagnosticsFlags) {
    struct Case {
        std::string command;
        std::vector<std::string> args;
        // Unset and empty are different inputs here. An empty log folder still adds --log-dir with
        // an empty argument, as the third case shows.
        std::optional<std::string> filter;
        std::optional<std::string> log_dir;
        std::vector<std::string> expected;
        std::string log_line;  // a line expected in the capture, when not empty
    };
    // Flags are added when the command is exactly mcp-proxy, convert occurs among the arguments
    // and the filter gives the agent launch log debug or trace. Debug on the prefix
    // agent_abstraction is enough, and TRACE counts in capitals too. The two flags are decided
    // separately: an existing --log-file stops --log-dir but not --diagnostic.
    const std::vector<Case> cases = {
        {"mcp-proxy",
         {"convert", "--log-file=/tmp/x"},
         "debug",
         "/logs",
         {"convert", "--log-file=/tmp/x", "--diagnostic"},
         "DEBUG agent_config::config::mcp_servers: [MCP] 用户已配置日志参数，跳过 --log-dir 注入"},
        {"mcp-proxy",
         {"convert", "--diagnostic"},
         "TRACE",
         "/logs",
         {"convert", "--diagnostic"},
         "DEBUG agent_config::config::mcp_servers: [MCP] mcp-proxy convert 已有 --diagnostic "
         "参数，跳过注入"},
        {"mcp-proxy",
         {"http://h", "convert"},
         "agent_abstraction=Debug",
         "",
         {"http://h", "convert", "--diagnostic", "--log-dir", ""},
         "INFO agent_config::config::mcp_servers: [MCP] 为 mcp-proxy convert 追加 --log-dir  参数"},
        {"mcp-proxy",
         {"convert", "u"},
         "debug",
         std::nullopt,
         {"convert", "u", "--diagnostic"},
         "INFO agent_config::config::mcp_servers: [MCP] 为 mcp-proxy convert 追加 --diagnostic "
         "参数"},
        {"mcp-proxy",
         {"convert"},
         "info",
         "/logs",
         {"convert"},
         "DEBUG agent_config::config::mcp_servers: [MCP] mcp-proxy convert 检测到，但日志级别非 "
         "debug，跳过诊断参数注入"},
        {"/usr/bin/mcp-proxy", {"convert"}, "debug", "/logs", {"convert"}, ""},
        {"mcp-proxy", {"serve"}, "debug", "/logs", {"serve"}, ""},
        {"mcp-proxy",
         {"convert", "--log-dir", "/mine"},
         "debug",
         "/logs",
         {"convert", "--log-dir", "/mine", "--diagnostic"},
         ""},
    };
    for (const Case& c : cases) {
        env_.unset("MIREL_LOG");
        env_.unset("MCP_PROXY_LOG_DIR");
        if (c.filter)
            set("MIREL_LOG", *c.filter);
        if (c.log_dir)
            set("MCP_PROXY_LOG_DIR", *c.log_dir);
        base::log::ScopedCapture capture;
        EXPECT_EQ(add_mcp_proxy_diagnostics(c.command, c.args), c.expected) << c.command;
        // Cases without an expected line must log nothing when the command or the first argument
        // rules the proxy handling out. The last case has neither reason, so its log is not
        // checked.
        if (!c.log_line.empty()) {
            EXPECT_TRUE(capture.contains(c.log_line)) << c.log_line;
        } else if (c.command != "mcp-proxy" || c.args.front() != "convert") {
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

class DbusFileTest : public McpServersTest {
  protected:
    void SetUp() override {
        McpServersTest::SetUp();
        dir_ = fs::temp_directory_path() / ("dbus-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        McpServersTest::TearDown();
    }
    // The temporary stream closes at the end of its statement, so the text is written before the
    // mode changes. chmod sets the exact bits, independent of the umask, and the counter gives a
    // new name per call.
    fs::path write(const std::string& text, mode_t mode) {
        fs::path p = dir_ / ("env" + std::to_string(counter_++));
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path dir_;
    int counter_ = 0;
};

// The second case loses its carriage return, semicolons and quotes but keeps the = inside the
// value. The third trims blanks and takes the first of two lines. In the fourth, neither line
// starts with the key, because of export and the indent.
TEST_F(DbusFileTest, ParsesTheFirstKeyLine) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"DBUS_SESSION_BUS_ADDRESS='unix:path=/run/bus';\n", "unix:path=/run/bus"},
        {"X=1\r\nDBUS_SESSION_BUS_ADDRESS=\"unix:a=b,c=d\";;\r\n", "unix:a=b,c=d"},
        {"DBUS_SESSION_BUS_ADDRESS=  plain  \nDBUS_SESSION_BUS_ADDRESS=second\n", "plain"},
        {"export DBUS_SESSION_BUS_ADDRESS=x\n  DBUS_SESSION_BUS_ADDRESS=y\n", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS=a=b", "a=b"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_dbus_session_address_from(write(c.text, 0600)), c.expected) << c.text;
    }
}

TEST_F(DbusFileTest, RefusesFilesOthersCouldHaveWritten) {
    const std::string text = "DBUS_SESSION_BUS_ADDRESS=unix:path=/evil\n";
    // Read permission for others is accepted; write permission for the group, as in 0664, or for
    // others, as in 0606, gets the file refused whatever its text.
    EXPECT_EQ(read_dbus_session_address_from(write(text, 0644)), "unix:path=/evil");
    EXPECT_EQ(read_dbus_session_address_from(write(text, 0664)), std::nullopt);
    EXPECT_EQ(read_dbus_session_address_from(write(text, 0606)), std::nullopt);
    const fs::path link = dir_ / "link";
    fs::create_symlink(write(text, 0600), link);
    EXPECT_EQ(read_dbus_session_address_from(link), std::nullopt);
    EXPECT_EQ(read_dbus_session_address_from(dir_ / "missing"), std::nullopt);
    EXPECT_EQ(read_dbus_session_address_from(dir_), std::nullopt);
    // Changing a file's owner needs root, so the part is skipped for other users. Mode 0600 leaves
    // the foreign owner as the one reason to refuse.
    if (::geteuid() == 0) {
        const fs::path foreign = write(text, 0600);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(read_dbus_session_address_from(foreign), std::nullopt);
    }
}

TEST_F(DbusFileTest, EmptyVariableWinsOverFile) {
    set("DBUS_SESSION_BUS_ADDRESS", "");
    // A variable that is set but empty counts as an answer: the result is a present, empty string,
    // not nullopt, and no value from the file replaces it.
    EXPECT_EQ(read_dbus_session_address(), std::string());
}

}  // namespace
}  // namespace agent_config
