// The desktop handlers on GTK with the real service manager: the tray menu and its actions, the
// window close, SIGTERM; every stop bounded.
#include "zudad-ozizu-zavavu/gui/gtk_gui.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/process/env.hpp"
#include "base/process/proc.hpp"
#include "base/tests/async_test_util.hpp"
#include "mirel-agent-core/tests/test_sandbox.hpp"
#include "zudad-ozizu-zavavu/gui/tests/gui_test_support.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad::gui {
namespace {
namespace fs = std::filesystem;
using testing::wait_until;

// The login item and every directory of this test stay under its own folder.
const fs::path kRoot = [] {
    char templ[] = "/tmp/mirel-desktop-test-XXXXXX";
    fs::path root = ::mkdtemp(templ);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The table the application reads may have been filled before this ran.
    (void)base::process_env().set("XDG_CONFIG_HOME", (root / "config").string());
    static const std::string* removed_at_exit = new std::string(root.string());
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(*removed_at_exit, ec);
    });
    return root;
}();

bool process_alive(std::uint32_t pid) {
    return base::process_alive(static_cast<pid_t>(pid));
}

// A stand-in service: a real child in the LAN proxy's slot.
boost::asio::awaitable<std::uint32_t> start_standin(ServiceManagerState& state,
                                                    boost::asio::any_io_executor ex) {
    auto manager = co_await state.manager.lock();
    auto slot = manager->lanproxy_process();
    auto held = co_await slot->lock();
    base::ProcessSpec process_spec;
    process_spec.program = "/bin/sleep";
    process_spec.args = {"300"};
    auto child = mirel_agent_core::SidecarChild::spawn(ex, std::move(process_spec));
    std::uint32_t pid = child ? child->pid().value_or(0) : 0;
    if (child)
        *held = std::move(*child);
    co_return pid;
}

boost::asio::awaitable<bool> any_running(ServiceManagerState& state) {
    auto manager = co_await state.manager.lock();
    auto list = co_await manager->status_all();
    bool running = false;
    for (const auto& info : list)
        running |= info.state.kind == mirel_agent_core::ServiceState::Kind::Running;
    co_return running;
}

// Holds the manager lock until `release` is cancelled.
boost::asio::awaitable<void> hold_lock(ServiceManagerState& state, base::CancellationToken held,
                                       base::CancellationToken release) {
    auto manager = co_await state.manager.lock();
    held.cancel();
    co_await release.cancelled();
}

struct Desktop {
    explicit Desktop(ShutdownLimits limits = {})
        : dirs(fs::path(kRoot) / std::to_string(++counter)), ctx(rt, AppDirs::under(dirs)),
          state(ServiceManagerState::with_startup_defaults(rt, agent_runner::RunnerContext::create())), dispatcher(rt),
          gui(options(), limits) {
        gui.attach({rt, ctx, *state, dispatcher, [this] { return restart(); }});
    }
    // The tray's "重启服务": what the test sets, else a failure.
    boost::asio::awaitable<base::Result<>> restart() {
        if (!restart_all)
            co_return base::fail("restart not available");
        co_return co_await restart_all();
    }
    static ShellOptions options() {
        ShellOptions o;
        o.app_id = "com.mirel.test.desktop" + std::to_string(::getpid());
        o.single_instance = false;
        return o;
    }
    // Runs `body` on the main thread once the window and tray exist; answers the exit code.
    int run(std::function<void()> body) {
        struct Box {
            Desktop* self;
            std::function<void()> body;
        };
        auto* box = new Box{this, std::move(body)};
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<Box> b(static_cast<Box*>(data));
                EXPECT_TRUE(wait_until([&] { return b->self->gui.shell().window() != nullptr; }));
                b->body();
                return G_SOURCE_REMOVE;
            },
            box);
        return gui.run_event_loop();
    }
    // Runs a coroutine on the runtime while the main loop keeps turning.
    template <class T>
    T await(boost::asio::awaitable<T> op) {
        auto f = boost::asio::co_spawn(rt.make_strand(), std::move(op), boost::asio::use_future);
        EXPECT_TRUE(wait_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return f.get();
    }
    bool logged(const std::string& line) {
        return wait_until([&] { return capture.contains(line); });
    }

    static inline int counter = 0;
    std::function<boost::asio::awaitable<base::Result<>>()> restart_all;
    fs::path dirs;
    base::log::ScopedCapture capture;
    base::Runtime rt{2, 2};
    AppContext ctx;
    std::shared_ptr<ServiceManagerState> state;
    Dispatcher dispatcher;
    GtkGui gui;
};

std::vector<TrayEntry> expected_menu(bool stop_enabled, bool autolaunch) {
    return tray_menu_entries({stop_enabled, autolaunch});
}

TEST(Desktop, TrayMenuFollowsTheServicesAndItsQuitEndsTheApplication) {
    Desktop d;
    std::uint32_t pid = 0;
    int code = d.run([&] {
        ASSERT_TRUE(d.gui.tray());
        EXPECT_TRUE(d.gui.has_tray_icon());
        EXPECT_TRUE(d.logged("INFO zudad::gui::tray: [Tray] 系统托盘已创建"));
        EXPECT_TRUE(d.capture.contains("INFO zudad::gui::setup: [Setup] 开始解析 CLI 参数..."));
        EXPECT_TRUE(d.capture.contains("INFO zudad::gui::setup: [Setup] CLI 插件未启用，命令行参数功能受限"));
        // At start-up "停止服务" is enabled although nothing runs.
        EXPECT_EQ(d.gui.tray()->entries(), expected_menu(true, false));
        EXPECT_TRUE(fs::exists(d.dirs / "cache" / "mirel-tray-icon.png") ||
                    !fs::is_empty(d.ctx.app_cache_dir().value()));

        ASSERT_TRUE(d.await(d.gui.update_tray_menu()));
        EXPECT_EQ(d.gui.tray()->entries(), expected_menu(false, false));
        pid = d.await(start_standin(*d.state, d.rt.executor()));
        ASSERT_NE(pid, 0u);
        ASSERT_TRUE(d.await(d.gui.update_tray_menu()));
        EXPECT_EQ(d.gui.tray()->entries(), expected_menu(true, false));

        // "停止服务": the services stop and the menu follows.
        d.gui.tray()->activate("services_stop");
        EXPECT_TRUE(d.logged("INFO zudad::gui::tray: [Tray] 所有服务已停止"));
        EXPECT_TRUE(wait_until([&] { return d.gui.tray()->entries() == expected_menu(false, false); }));
        EXPECT_FALSE(process_alive(pid));

        // A holder that keeps the lock past 500 ms: the rebuild does not wait for it.
        base::CancellationToken held, release;
        d.rt.spawn(hold_lock(*d.state, held, release));
        ASSERT_TRUE(wait_until([&] { return held.is_cancelled(); }));
        ASSERT_TRUE(d.await(d.gui.update_tray_menu()));
        EXPECT_TRUE(d.capture.contains("WARN zudad::gui::tray: [Tray] 获取服务状态超时，默认禁用停止服务"));
        release.cancel();

        // "开机自启动" toggles the login item and its check mark.
        d.gui.tray()->activate("autolaunch");
        EXPECT_TRUE(d.logged("INFO zudad::gui::tray: [Tray] 开机自启动已启用"));
        EXPECT_TRUE(wait_until([&] { return d.gui.tray()->entries() == expected_menu(false, true); }));
        d.gui.tray()->activate("autolaunch");
        EXPECT_TRUE(d.logged("INFO zudad::gui::tray: [Tray] 开机自启动已禁用"));

        d.gui.tray()->activate("nonexistent");
        d.gui.tray()->activate("quit");
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(d.capture.contains("INFO zudad::gui::tray: [Tray] 应用退出"));
    // From now on no restart starts anything; the exit's own stop follows the loop (run()).
    EXPECT_TRUE(d.state->stops.exiting());
}

// Stops everything (a restart's first phase), then fails as a restart without sign-in does.
boost::asio::awaitable<base::Result<>> restart_that_fails(Desktop& d) {
    {
        auto manager = co_await d.state->manager.lock();
        (void)co_await manager->stop_all();
    }
    co_return base::fail("配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置");
}

TEST(Desktop, AFailedTrayActionStillLeavesTheMenuTelling) {
    Desktop d;
    d.restart_all = [&d] { return restart_that_fails(d); };
    d.run([&] {
        // A failed restart: its first phase stopped the running service, so "停止服务" is off.
        auto pid = d.await(start_standin(*d.state, d.rt.executor()));
        ASSERT_TRUE(d.await(d.gui.update_tray_menu()));
        ASSERT_EQ(d.gui.tray()->entries(), expected_menu(true, false));
        d.gui.tray()->activate("services_restart");
        EXPECT_TRUE(d.logged("ERROR zudad::gui::tray: [Tray] 重启服务失败: 配置缺失: lanproxy.server_host "
                             "(lanproxy服务器地址) - 请先登录以获取服务器配置"));
        EXPECT_FALSE(process_alive(pid));
        EXPECT_TRUE(wait_until([&] { return d.gui.tray()->entries() == expected_menu(false, false); }));

        // A failed "开机自启动": the clicked check mark goes back to the login item's real state.
        const fs::path autostart = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart";
        fs::remove_all(autostart);
        fs::create_directories(autostart.parent_path());
        std::ofstream(autostart) << "not a folder";
        ASSERT_TRUE(fs::is_regular_file(autostart));
        d.gui.tray()->activate("autolaunch");
        EXPECT_TRUE(wait_until([&] {
            for (const auto& l : d.capture.lines())
                if (l.starts_with("ERROR zudad::gui::tray: [Tray] 切换开机自启动失败: ")) return true;
            return false;
        }));
        EXPECT_TRUE(wait_until([&] { return d.gui.tray()->entries() == expected_menu(false, false); }));
        fs::remove(autostart);
        d.gui.request_exit(0);
    });
}

TEST(Desktop, CloseStopsTheServicesAndHidesWithinItsLimit) {
    Desktop d(ShutdownLimits{std::chrono::milliseconds(1000)});
    std::atomic<int> reports{0};
    std::atomic<bool> all_stopped{false};
    d.ctx.listen("service_status_change", [&](std::string_view, const auto& payload) {
        bool stopped = payload.size() == 4;
        for (const auto& entry : payload) stopped = stopped && entry["state"] == "Stopped";
        all_stopped = stopped;
        ++reports;
    });
    d.run([&] {
        auto pid = d.await(start_standin(*d.state, d.rt.executor()));
        auto seen = d.state->stops.current();
        gtk_window_close(d.gui.shell().window());
        EXPECT_TRUE(wait_until([&] { return !d.gui.shell().main_visible(); }));
        // The page learns of the stop at once, as after its own "停止全部".
        EXPECT_EQ(reports.load(), 1);
        EXPECT_TRUE(all_stopped.load());
        EXPECT_TRUE(d.capture.contains("INFO zudad::gui::window: [Window] 收到 CloseRequested 事件，停止所有服务并隐藏到托盘"));
        EXPECT_TRUE(d.capture.contains("INFO zudad::gui::window: [Window] 窗口已隐藏到托盘"));
        EXPECT_FALSE(process_alive(pid));
        EXPECT_FALSE(d.await(any_running(*d.state)));
        EXPECT_TRUE(d.state->stops.interrupted(seen));  // a restart under way ends at its next step
        EXPECT_FALSE(d.state->stops.exiting());

        // The tray shows the window again; the services stay stopped.
        d.gui.tray()->activate("show");
        EXPECT_TRUE(wait_until([&] { return d.gui.shell().main_visible(); }));

        // A holder that never lets go: the close still hides once its limit has passed.
        base::CancellationToken held, release;
        d.rt.spawn(hold_lock(*d.state, held, release));
        ASSERT_TRUE(wait_until([&] { return held.is_cancelled(); }));
        auto started = std::chrono::steady_clock::now();
        gtk_window_close(d.gui.shell().window());
        EXPECT_TRUE(wait_until([&] { return !d.gui.shell().main_visible(); }));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_TRUE(d.capture.contains("WARN zudad::gui::window: [Window] ⚠️ 停止服务超时，继续执行"));
        release.cancel();
        d.gui.request_exit(0);
    });
}

TEST(Desktop, SigtermStopsTheServicesOnceAndExitsZero) {
    Desktop d;
    std::uint32_t pid = 0;
    int code = d.run([&] {
        pid = d.await(start_standin(*d.state, d.rt.executor()));
        ::raise(SIGTERM);
        ::raise(SIGINT);
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(process_alive(pid));
    std::vector<std::string> signal_lines;
    for (const auto& l : d.capture.lines())
        if (l.find("[Signal]") != std::string::npos)
            signal_lines.push_back(l);
    ASSERT_EQ(signal_lines.size(), 2u);
    EXPECT_TRUE(signal_lines[0] == "INFO zudad::gui::signal: [Signal] 收到 SIGTERM 信号，正在清理子进程..." ||
                signal_lines[0] == "INFO zudad::gui::signal: [Signal] 收到 SIGINT 信号，正在清理子进程...");
    EXPECT_EQ(signal_lines[1], "INFO zudad::gui::signal: [Signal] 子进程已清理，应用即将退出");
    EXPECT_TRUE(d.state->stops.exiting());
}

}  // namespace
}  // namespace zudad::gui
