// The application core as run() builds it: the whole command table in its order and modes,
// the inline directory and port commands, the tray status.
#include "zudad-ozizu-zavavu/app/application.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/tests/test_sandbox.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;

class ApplicationTest : public ::testing::Test {
  protected:
    // Goes through the dispatcher by command name, so a test covers the registration as well as
    // the handler.
    Dispatcher::Answer call(std::string cmd, Json args = Json::object()) {
        return base::test::run_on(rt, app.dispatcher().invoke(std::move(cmd), std::move(args)));
    }
    proc_test::TempDir root;
    base::Runtime rt{2};
    HeadlessGui gui;
    Application app{rt, AppDirs::under(root.path()), gui};
};

// The table is compared as a prefix of the registered names, by position and by mode.
TEST_F(ApplicationTest, CommandTableInOrderWithModes) {
    const std::vector<std::pair<std::string, CommandMode>> expected = [] {
        const auto I = CommandMode::Inline, T = CommandMode::Task;
        return std::vector<std::pair<std::string, CommandMode>>{
            {"system_greet", I}, {"check_disk_access", T}, {"permission_check", T},
            {"permission_request", T}, {"permission_open_settings", T}, {"permission_list", T},
            {"permission_monitor_start", T}, {"permission_monitor_stop", T},
            {"dependency_list", T}, {"dependency_summary", T}, {"dependency_install", T},
            {"dependency_install_all", T}, {"dependency_uninstall", T}, {"dependency_check", T},
            {"lanproxy_start", T}, {"lanproxy_stop", T}, {"lanproxy_restart", T},
            {"file_server_start", T}, {"file_server_stop", T}, {"file_server_restart", T},
            {"drovik_start", T}, {"drovik_stop", T}, {"drovik_restart", T},
            {"mcp_proxy_start", T}, {"mcp_proxy_stop", T}, {"mcp_proxy_restart", T},
            {"services_stop_all", T}, {"services_restart_all", T}, {"services_status_all", T},
            {"service_health", T}, {"preflight_check", T}, {"preflight_fix", T},
            {"dependency_npm_install", T}, {"dependency_npm_query_version", T},
            {"dependency_npm_reinstall", T}, {"app_data_dir_get", I}, {"cache_dir_get", I},
            {"config_dir_get", I}, {"network_port_check", I}, {"firewall_guide_get", I},
            {"check_network_cn", T}, {"dependency_local_env_init", T},
            {"dependency_node_detect", T}, {"node_install_auto", T}, {"dependency_uv_detect", T},
            {"uv_install_auto", T}, {"dependency_local_check", T}, {"dependency_local_install", T},
            {"dependency_local_check_latest", T}, {"dependency_shell_installer_check", T},
            {"dependency_shell_installer_install", T}, {"dependency_npm_global_check", T},
            {"dependency_npm_global_install", T}, {"dialog_select_directory", T},
            {"log_dir_get", I}, {"open_log_directory", T}, {"read_logs", T},
            {"autolaunch_set", T}, {"autolaunch_get", T}, {"autolaunch_diagnose", T},
            {"mcp_proxy_status", T}, {"permission_requirements", T}, {"tray_status", I},
        };
    }();
    // Guards the list itself: a row dropped by mistake fails here instead of quietly shortening
    // the loops.
    ASSERT_EQ(expected.size(), 63u);
    const auto& names = app.dispatcher().names();
    // Must stop the test, because the loop below indexes names up to the size of the expected
    // list.
    ASSERT_GE(names.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Positions are printed counting from 1. An inserted command shifts the rows after it, so
        // the first position reported is the one to look at.
        EXPECT_EQ(names[i], expected[i].first) << "position " << i + 1;
        EXPECT_EQ(app.dispatcher().mode(expected[i].first), expected[i].second) << expected[i].first;
    }
    // After the table only plugin commands follow.
    for (std::size_t i = expected.size(); i < names.size(); ++i)
        EXPECT_EQ(names[i].rfind("plugin:", 0), 0u) << names[i];
    // Only presence is checked here, so plugin commands may change order among themselves.
    for (const char* plugin : {"plugin:store|load", "plugin:store|get", "plugin:store|set",
                               "plugin:store|delete", "plugin:store|has", "plugin:store|keys",
                               "plugin:store|values", "plugin:store|entries",
                               "plugin:store|length", "plugin:store|clear", "plugin:store|reset",
                               "plugin:store|reload", "plugin:store|save", "plugin:app|name",
                               "plugin:app|version"})
        EXPECT_TRUE(app.dispatcher().has(plugin)) << plugin;
}

TEST_F(ApplicationTest, DirectoryCommandsCreateOnceAndAnswerThePath) {
    struct Case {
        const char* cmd;
        fs::path dir;
    };
    // Built from the same root as the fixture's application, so these are the very paths its
    // commands answer.
    const auto dirs = AppDirs::under(root.path());
    for (const Case& c : {Case{"app_data_dir_get", *dirs.data}, Case{"cache_dir_get", *dirs.cache},
                          Case{"config_dir_get", *dirs.config}}) {
        SCOPED_TRACE(c.cmd);
        // Removed first, so the first call has to create the directory; the second finds it there
        // and must answer the same.
        fs::remove_all(c.dir);
        EXPECT_EQ(call(c.cmd), Json(c.dir.string()));
        EXPECT_TRUE(fs::is_directory(c.dir));
        EXPECT_EQ(call(c.cmd), Json(c.dir.string()));
    }
    // A file where the directory should be is answered as it is.
    fs::remove_all(*dirs.cache);
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // command runs.
    std::ofstream(*dirs.cache) << "x";
    EXPECT_EQ(call("cache_dir_get"), Json(dirs.cache->string()));
    // A path that cannot be created fails with the system's text.
    fs::remove_all(*dirs.config);
    // The parent has to exist, or the blocking file could not be written.
    fs::create_directories(dirs.config->parent_path());
    std::ofstream(dirs.config->parent_path() / "blocker") << "x";
    AppDirs blocked = dirs;
    // A path below a regular file cannot be created whatever the user's rights, so this fails for
    // root too, which a directory without write permission would not ensure.
    blocked.config = dirs.config->parent_path() / "blocker" / "sub";
    // Shares the runtime and the window object with the fixture and differs only in its
    // directories. call() is tied to the fixture's application, hence run_on directly.
    Application other(rt, blocked, gui);
    auto failed = base::test::run_on(rt, other.dispatcher().invoke("config_dir_get", Json::object()));
    ASSERT_FALSE(failed);
    // The command's own prefix followed by the system's text; 20 is ENOTDIR on Linux.
    EXPECT_EQ(failed.error().message, "创建配置目录失败: Not a directory (os error 20)");
    // No directory is set at all, which gives a fixed text without the prefix.
    AppDirs homeless;
    Application nowhere(rt, homeless, gui);
    EXPECT_EQ(base::test::run_on(rt, nowhere.dispatcher().invoke("cache_dir_get", Json::object()))
                  .error()
                  .message,
              "unknown path");
}

TEST_F(ApplicationTest, PortCheckAndTrayStatus) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then reads
    // back which. No fixed port can clash with another program.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket is still listening, so the port counts as taken. sin_port is in network byte
    // order: 8080 is stored as bytes 1F 90, which a little-endian machine would read as 36895
    // without ntohs.
    EXPECT_EQ(call("network_port_check", {{"port", ntohs(addr.sin_port)}}), Json(false));
    ::close(fd);
    // Port 0 is answered as available.
    EXPECT_EQ(call("network_port_check", {{"port", 0}}), Json(true));

    EXPECT_EQ(call("tray_status"), (Json{{"available", false}, {"reason", "系统托盘图标未创建"}}));
    // Changed after the application was built, so the next answer shows that the status is read at
    // each call, not stored at start.
    gui.set_default_window_icon(true);
    EXPECT_EQ(call("tray_status"), (Json{{"available", true}, {"reason", nullptr}}));
}

}  // namespace
}  // namespace zudad
