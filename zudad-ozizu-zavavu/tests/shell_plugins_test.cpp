// The page's stand-in plugins through the dispatcher: opener scope, process exit and restart,
// the platform call's rules and limits, the secret store's in-memory fallback, the updater's
// answers.
#include "zudad-ozizu-zavavu/plugins/shell_plugins.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_runner/tests/attachment_test_server.hpp"
#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"
#include "zudad-ozizu-zavavu/plugins/secret_store.hpp"
#include "zudad-ozizu-zavavu/plugins/updater.hpp"

namespace zudad {
namespace {
using agent_runner::test::CannedAnswer;
using agent_runner::test::LoopbackHttpServer;

// No session bus here: the secret store must fall back to memory.
const bool kNoSessionBus = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirel-test-bus", 1);
    return true;
}();

class ShellPluginsTest : public ::testing::Test {
  protected:
    ShellPluginsTest()
        : rt_(2, 2), dispatcher_(rt_), secrets_("com.mirel.zudad-ozizu-zavavu.test"),
          updater_(rt_, updater_settings()) {
        register_shell_plugins(dispatcher_, {rt_, gui_, secrets_, updater_,
                                             [this](std::string e, nlohmann::ordered_json p) {
                                                 std::lock_guard lock(mu_);
                                                 events_.emplace_back(std::move(e), std::move(p));
                                             }});
    }
    UpdaterSettings updater_settings() {
        UpdaterSettings s;
        s.endpoints = {server_.url("/latest.json")};
        s.current_version = "0.1.60";
        return s;
    }
    Dispatcher::Answer call(const std::string& cmd, nlohmann::json args) {
        return base::test::run_on(rt_, dispatcher_.invoke(cmd, std::move(args)));
    }

    LoopbackHttpServer server_;
    base::Runtime rt_;
    Dispatcher dispatcher_;
    HeadlessGui gui_;
    SecretStore secrets_;
    Updater updater_;
    std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

TEST_F(ShellPluginsTest, OpenerOpensOnlyItsScope) {
    for (auto url : {"https://example.com/docs", "mailto:a@b.c"})
        EXPECT_TRUE(call("plugin:opener|open_url", {{"url", url}})) << url;
    for (auto [url, shown] : {std::pair{"file:///etc/passwd", "file:///etc/passwd"},
                              {"javascript:alert(1)", "javascript:alert(1)"},
                              {"ftp://bob:q(1)x;y@files.example/", "ftp://****@files.example/"}}) {
        auto r = call("plugin:opener|open_url", {{"url", url}});
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message, std::string("Not allowed to open url ") + shown);
    }
    EXPECT_EQ(gui_.opened_paths(),
              (std::vector<std::string>{"https://example.com/docs", "mailto:a@b.c"}));
    auto missing = call("plugin:opener|open_url", nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "invalid args `url` for command `plugin:opener|open_url`: command "
              "plugin:opener|open_url missing required key url");
}

TEST_F(ShellPluginsTest, ProcessExitAndRestartEndTheLoop) {
    EXPECT_TRUE(call("plugin:process|exit", {{"code", 3}}));
    EXPECT_EQ(gui_.exit_requested(), 3);
    EXPECT_FALSE(restart_requested());
    HeadlessGui second;
    Dispatcher d(rt_);
    register_shell_plugins(d, {rt_, second, secrets_, updater_, {}});
    EXPECT_TRUE(base::test::run_on(rt_, d.invoke("plugin:process|restart", nlohmann::json::object())));
    EXPECT_EQ(second.exit_requested(), 0);
    EXPECT_TRUE(restart_requested());
}

TEST_F(ShellPluginsTest, PlatformPostJson) {
    // The platform's members in an order of its own: the page gets them as they came.
    server_.answer("/api/sandbox/config/reg",
                   CannedAnswer::with(200, R"({"data":{"configKey":"k","clientKey":"c"},"code":"0000"})"));
    server_.answer("/text", CannedAnswer::with(502, "bad gateway"));
    server_.answer("/huge", CannedAnswer::with(200, std::string((1 << 20) + 1, ' ')));
    auto base = server_.url("");
    auto ok = call("plugin:platform|post_json",
                   {{"baseUrl", base + "/"}, {"path", "/api/sandbox/config/reg"}, {"body", {{"a", 1}}}});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->dump(),
              R"({"status":200,"body":{"data":{"configKey":"k","clientKey":"c"},"code":"0000"}})");
    auto text = call("plugin:platform|post_json", {{"baseUrl", base}, {"path", "/text"}, {"body", nullptr}});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->dump(), R"({"status":502,"body":null})");
    auto huge = call("plugin:platform|post_json", {{"baseUrl", base}, {"path", "/huge"}, {"body", {}}});
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message.find("应答超过大小上限"), std::string::npos);
    // Refused addresses come back in the answer without their user information.
    const std::pair<std::string, std::string> refused[] = {
        {"http://platform.example.com", "http://platform.example.com/x"},
        {"https://bob:pa,ss'w0rd@platform.example.com", "https://****@platform.example.com/x"},
    };
    for (const auto& [address, shown] : refused) {
        auto r = call("plugin:platform|post_json", {{"baseUrl", address}, {"path", "/x"}, {"body", {}}});
        ASSERT_FALSE(r) << address;
        EXPECT_EQ(r.error().message, "地址不安全（仅允许 https 或本机 http）: " + shown);
    }
}

TEST_F(ShellPluginsTest, SecretsFallBackToMemoryWithAWarning) {
    base::log::ScopedCapture capture;
    EXPECT_TRUE(secrets_.in_memory());
    auto none = call("plugin:secret|get", {{"account", "auth_code"}});
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, nullptr);
    ASSERT_TRUE(call("plugin:secret|set", {{"account", "auth_code"}, {"secret", "123456"}}));
    EXPECT_EQ(*call("plugin:secret|get", {{"account", "auth_code"}}), "123456");
    ASSERT_TRUE(call("plugin:secret|delete", {{"account", "auth_code"}}));
    EXPECT_EQ(*call("plugin:secret|get", {{"account", "auth_code"}}), nullptr);
    // The warning came when the store was built (before this capture); a new store says it again.
    SecretStore other("com.mirel.zudad-ozizu-zavavu.test");
    bool warned = false;
    for (const auto& line : capture.lines())
        warned |= line.starts_with("WARN zudad::plugins::secret: [Secret] ⚠️ 系统密钥服务不可用");
    EXPECT_TRUE(warned);
}

TEST_F(ShellPluginsTest, UpdaterCheckAnswersNullWithoutANewerVersion) {
    server_.answer("/latest.json", CannedAnswer::with(200, R"({"version":"0.1.60","platforms":{"linux-x86_64":{"url":"https://x/p","signature":""}}})"));
    auto r = call("plugin:updater|check", nlohmann::json::object());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, nullptr);
    auto install = call("plugin:updater|download_and_install", nlohmann::json::object());
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().message, "没有可用的更新");
    std::lock_guard lock(mu_);
    EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace zudad
