/*
 * Binds the GTK shell's hooks to the application core and moves work between the main thread and
 * the runtime. The constructor wires the hooks to Impl, attach() supplies the core, and
 * run_event_loop() drives both; without a host, page calls fail and there is nothing to stop.
 * Closing the window blocks the main thread for the stop, while signals and tray actions other
 * than "show" run as coroutines that come back through request_exit() or run_on_main(). Hooks,
 * tasks and the page sink hold raw pointers to Impl or its shell, which must outlive them.
 */
#include "zudad-ozizu-zavavu/gui/gtk_gui.hpp"

#include <gtk/gtk.h>

#include <csignal>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "zudad-ozizu-zavavu/system/autostart.hpp"
#include "zudad-ozizu-zavavu/app/shutdown.hpp"
#include "zudad-ozizu-zavavu/config/app_config.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"
#include "zudad-ozizu-zavavu/context/app_context.hpp"
#include "zudad-ozizu-zavavu/state/service_manager_state.hpp"

namespace zudad::gui {
namespace {

constexpr const char* kSetup = "zudad::gui::setup";
constexpr const char* kTray = "zudad::gui::tray";
constexpr const char* kWindow = "zudad::gui::window";
constexpr const char* kSignal = "zudad::gui::signal";

// A login item that cannot be created or queried counts as off, so the menu then shows it
// unchecked.
bool login_item_enabled() {
    auto item = create_login_item(config::kProductName);
    if (!item)
        return false;
    auto on = item->is_enabled();
    return on && *on;
}

}  // namespace

// Members die in reverse order: the kept objects first, then the tray and the host, and the shell
// last.
struct GtkGui::Impl {
    GtkGui* self = nullptr;
    ShutdownLimits limits;
    std::unique_ptr<GtkShell> shell;
    std::optional<DesktopHost> host;
    std::unique_ptr<Tray> tray;
    // Atomic because update_tray_menu() may read it off the main thread; the tray pointer itself
    // is touched on the main thread.
    std::atomic<bool> tray_present{false};
    std::vector<std::shared_ptr<void>> kept;

    // Runs the stop on the runtime and blocks the calling (main) thread for it, at most the limit.
    bool stop_blocking(const char* target, const char* tag) {
        if (!host)
            return true;
        auto done = boost::asio::co_spawn(host->rt.make_strand(),
                                          stop_all_services(host->ctx, host->services, limits.lock),
                                          boost::asio::use_future);
        auto limit = limits.lock + limits.stop;
        // The readiness test comes first because get() would block without limit on an unfinished
        // stop. A future from use_future does not wait when destroyed, so after a timeout (20 s +
        // 25 s = 45 s by default) this returns false while the coroutine runs on.
        bool ok = done.wait_for(limit) == std::future_status::ready && done.get();
        if (!ok)
            MLOG_WARN(target, "[{}] ⚠️ 停止服务超时，继续执行", tag);
        return ok;
    }

    void on_ready() {
        // The updater's settings are part of the static configuration; nothing to register here.
        bool autolaunch = login_item_enabled();
        base::Result<std::filesystem::path> icon_dir =
            host ? host->ctx.app_cache_dir() : base::Result<std::filesystem::path>(
                                                   std::filesystem::temp_directory_path());
        // A failed directory lookup is passed on as the tray's error, so one branch below logs
        // both failures. The stop entry starts enabled, as no service status has been read yet.
        auto created = icon_dir ? Tray::create(*icon_dir, [this](std::string_view id) { on_tray_item(id); },
                                               TrayMenuState{true, autolaunch})
                                : base::Result<std::unique_ptr<Tray>>(std::unexpected(icon_dir.error()));
        if (created) {
            tray = std::move(*created);
            tray_present = true;
            MLOG_INFO(kTray, "[Tray] 系统托盘已创建");
        } else {
            MLOG_ERROR(kSetup, "[Setup] 创建系统托盘失败: {}", created.error().message);
        }
        MLOG_INFO(kSetup, "[Setup] 开始解析 CLI 参数...");
        MLOG_INFO(kSetup, "[Setup] CLI 插件未启用，命令行参数功能受限");
    }

    // Blocks the main thread, so the window does not respond during the stop; the result is
    // ignored.
    void on_close_requested() {
        MLOG_INFO(kWindow, "[Window] 收到 CloseRequested 事件，停止所有服务并隐藏到托盘");
        stop_blocking(kWindow, "Window");
        if (shell->window())
            gtk_widget_hide(GTK_WIDGET(shell->window()));
        MLOG_INFO(kWindow, "[Window] 窗口已隐藏到托盘");
    }

    // The exit stop itself (with its "[Exit]" lines) runs once the loop has ended (run()).
    void on_exit() {
        // After a tray quit or a signal this is a second begin_exit(), so that call has to bear
        // repeats.
        if (host)
            host->services.stops.begin_exit();
    }

    void on_reopen() {
        MLOG_INFO(kWindow, "[Dock] Dock 图标被点击，显示主窗口");
        shell->show_main();
    }

    // The stop's result is not looked at, so a timeout does not hold up the exit. request_exit()
    // posts to the main thread and can therefore be called from this task.
    static boost::asio::awaitable<void> signal_cleanup(Impl* impl) {
        if (impl->host)
            co_await stop_all_services(impl->host->ctx, impl->host->services, impl->limits.lock);
        MLOG_INFO(kSignal, "[Signal] 子进程已清理，应用即将退出");
        impl->self->request_exit(0);
    }

    void on_signal(int sig) {
        MLOG_INFO(kSignal, "[Signal] 收到 {} 信号，正在清理子进程...",
                  sig == SIGINT ? "SIGINT" : "SIGTERM");
        if (!host) {
            self->request_exit(0);
            return;
        }
        host->services.stops.begin_exit();
        host->rt.spawn(signal_cleanup(this));
    }

    // Tray actions: "show" at once; the others as tasks, so the main thread never waits here.
    void on_tray_item(std::string_view id) {
        if (id == "show") {
            shell->show_main();
            return;
        }
        // The tasks below use the host unchecked, so none may be spawned before this test. An
        // unknown id is ignored.
        if (!host)
            return;
        if (id == "services_restart")
            host->rt.spawn(tray_restart(this));
        else if (id == "services_stop")
            host->rt.spawn(tray_stop(this));
        else if (id == "autolaunch")
            host->rt.spawn(tray_toggle_autolaunch(this));
        else if (id == "quit")
            host->rt.spawn(tray_quit(this));
    }

    static boost::asio::awaitable<void> rebuild_menu_logged(Impl* impl) {
        auto rebuilt = co_await impl->self->update_tray_menu();
        if (!rebuilt)
            MLOG_ERROR(kTray, "[Tray] 更新托盘菜单失败: {}", rebuilt.error().message);
    }

    // A failed action rebuilds the menu too: a restart that failed after stopping everything
    // leaves other services running than before, and GTK has already flipped a clicked check mark.
    static boost::asio::awaitable<void> tray_restart(Impl* impl) {
        MLOG_INFO(kTray, "[Tray] 重启所有服务...");
        // An empty std::function would throw when called, so a host without a restart ends here.
        if (!impl->host->restart_all) {
            MLOG_ERROR(kTray, "[Tray] 重启服务失败: {}", "restart not available");
            co_return;
        }
        auto restarted = co_await impl->host->restart_all();
        if (restarted)
            MLOG_INFO(kTray, "[Tray] 所有服务已重启");
        else
            MLOG_ERROR(kTray, "[Tray] 重启服务失败: {}", restarted.error().message);
        co_await rebuild_menu_logged(impl);
    }

    static boost::asio::awaitable<void> tray_stop(Impl* impl) {
        // The lock is released inside stop_all_services, before the menu is rebuilt through
        // the main thread.
        bool stopped = co_await stop_all_services(impl->host->ctx, impl->host->services, impl->limits.lock);
        if (!stopped)
            MLOG_WARN(kTray, "[Tray] ⚠️ 停止服务超时，继续执行");
        MLOG_INFO(kTray, "[Tray] 所有服务已停止");
        co_await rebuild_menu_logged(impl);
    }

    static boost::asio::awaitable<void> tray_toggle_autolaunch(Impl* impl) {
        toggle_autolaunch();
        // The rebuild reads the login item afresh, so the check mark follows the real state even
        // when the switch failed.
        co_await rebuild_menu_logged(impl);
    }

    static void toggle_autolaunch() {
        auto item = create_login_item(config::kProductName);
        if (!item) {
            MLOG_ERROR(kTray, "[Tray] 创建开机自启动句柄失败: {}", item.error().message);
            return;
        }
        // A failed query counts as off: was_on is then false and enable() is tried.
        auto enabled = item->is_enabled();
        bool was_on = enabled && *enabled;
        auto changed = was_on ? item->disable() : item->enable();
        if (!changed) {
            MLOG_ERROR(kTray, "[Tray] 切换开机自启动失败: {}", changed.error().message);
            return;
        }
        MLOG_INFO(kTray, "[Tray] 开机自启动已{}", was_on ? "禁用" : "启用");
    }

    static boost::asio::awaitable<void> tray_quit(Impl* impl) {
        // Marks the exit before waiting for the lock, so a restart that holds it can end at its
        // next step and let the stop in.
        impl->host->services.stops.begin_exit();
        bool stopped = co_await stop_all_services(impl->host->ctx, impl->host->services, impl->limits.lock);
        if (!stopped)
            MLOG_WARN(kTray, "[Tray] ⚠️ 停止服务超时，继续执行");
        MLOG_INFO(kTray, "[Tray] 应用退出");
        impl->self->request_exit(0);
    }
};

// The hooks capture the heap-allocated Impl, whose address stays the same, and look up the host at
// call time; so the shell can be built before attach().
GtkGui::GtkGui(ShellOptions options, ShutdownLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->limits = limits;
    Impl* impl = impl_.get();
    ShellHooks hooks;
    hooks.invoke = [impl](std::string command, nlohmann::json args, Reply reply) {
        if (!impl->host) {
            reply(base::fail("Command {} not found", command));
            return;
        }
        impl->host->dispatcher.dispatch(Args(std::move(command), std::move(args)),
                                        [reply](Dispatcher::Answer a) { reply(std::move(a)); });
    };
    hooks.on_ready = [impl] { impl->on_ready(); };
    hooks.on_close_requested = [impl] { impl->on_close_requested(); };
    hooks.on_exit = [impl] { impl->on_exit(); };
    hooks.on_reopen = [impl] { impl->on_reopen(); };
    hooks.on_signal = [impl](int sig) { impl->on_signal(sig); };
    impl_->shell = std::make_unique<GtkShell>(std::move(options), std::move(hooks));
}

// The context can outlive this object, and its sink holds a raw pointer to the shell; clearing it
// keeps events from a dead shell.
GtkGui::~GtkGui() {
    if (impl_->host)
        impl_->host->ctx.set_page_sink({});
}

void GtkGui::attach(DesktopHost host) {
    // Built in place because DesktopHost holds references and cannot be assigned.
    impl_->host.emplace(std::move(host));
    GtkShell* shell = impl_->shell.get();
    impl_->host->ctx.set_page_sink(
        [shell](std::string_view event, const EventPayload& payload) -> base::Result<> {
            // emit() only hands the event to the main thread, so success here does not mean that a
            // listener got it.
            shell->emit(std::string(event), payload);
            return {};
        });
}

void GtkGui::keep_alive(std::shared_ptr<void> object) {
    impl_->kept.push_back(std::move(object));
}

int GtkGui::run_event_loop() {
    int code = impl_->shell->run();
    // No page after the loop: the exit path's status report goes to the backend's listeners only.
    if (impl_->host)
        impl_->host->ctx.set_page_sink({});
    // Still on the main thread, where the tray is used. With tray_present false, a later
    // update_tray_menu() returns early instead of waiting for the main loop.
    impl_->tray.reset();
    impl_->tray_present = false;
    return code;
}

void GtkGui::request_exit(int code) {
    impl_->shell->request_exit(code);
}

void GtkGui::show_main_window() {
    impl_->shell->show_main();
}

void GtkGui::hide_main_window() {
    impl_->shell->hide_main();
}

bool GtkGui::has_tray_icon() const {
    return impl_->tray_present;
}

namespace {

struct MenuJob {
    bool stop_enabled;
    bool autolaunch;
};

}  // namespace

boost::asio::awaitable<base::Result<>> GtkGui::update_tray_menu() {
    Impl* impl = impl_.get();
    bool autolaunch = login_item_enabled();
    // Stays false when there is no host or the lock does not come in time (500 ms by default),
    // which disables the stop entry. One running service is enough to make it true.
    bool any_running = false;
    if (impl->host) {
        auto held = co_await impl->host->services.manager.try_lock_for(impl->limits.tray_status_lock);
        if (held) {
            auto list = co_await (**held).status_all();
            for (const auto& info : list)
                any_running |= info.state.kind == mirel_agent_core::ServiceState::Kind::Running;
        } else {
            MLOG_WARN(kTray, "[Tray] 获取服务状态超时，默认禁用停止服务");
        }
    }  // the lock is released before the main thread is asked for anything
    if (!impl->tray_present)
        co_return base::Result<>{};
    // No structured binding here: g++ 12 mishandles them in coroutines.
    auto channel = base::oneshot<bool>();
    // std::function needs a copyable callable; sharing the sender keeps the lambda copyable, and
    // keeps the sender alive if the job runs after the timeout below.
    auto sender = std::make_shared<base::OneshotSender<bool>>(std::move(channel.first));
    auto& rx = channel.second;
    MenuJob job{any_running, autolaunch};
    run_on_main([impl, sender, job] {
        // Checked again because the loop may have ended since the test above; the confirmation is
        // sent either way, so the waiter is released.
        if (impl->tray)
            impl->tray->set_menu(TrayMenuState{job.stop_enabled, job.autolaunch});
        sender->send(true);
    });
    auto done = co_await base::with_timeout(rx.recv(), std::chrono::seconds(30));
    // The outer result is empty after 30 s, the inner one when the channel yields no value; both
    // are reported as the timeout.
    if (!done || !*done)
        co_return base::fail("托盘菜单更新超时");
    co_return base::Result<>{};
}

boost::asio::awaitable<std::optional<std::string>> GtkGui::pick_folder() {
    Impl* impl = impl_.get();
    auto channel = base::oneshot<std::optional<std::string>>();
    auto sender =
        std::make_shared<base::OneshotSender<std::optional<std::string>>>(std::move(channel.first));
    auto& rx = channel.second;
    run_on_main([impl, sender] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "选择目录", impl->shell->window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
            nullptr);
        // Runs a nested main loop until the user answers, so posted jobs and page messages are
        // still handled meanwhile. The coroutine waits without a time limit.
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (path) {
                chosen = path;
                g_free(path);
            }
        }
        g_object_unref(dialog);
        sender->send(std::move(chosen));
    });
    auto chosen = co_await rx.recv();
    // Outer empty means the channel ended without an answer, inner empty that nothing was chosen;
    // the caller gets nullopt for both.
    co_return chosen ? *chosen : std::nullopt;
}

base::Result<> GtkGui::open_path(const std::string& path) {
    std::string uri = path;
    if (path.starts_with("/")) {
        GFile* file = g_file_new_for_path(path.c_str());
        char* u = g_file_get_uri(file);
        uri = u;
        g_free(u);
        g_object_unref(file);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no program to open it";
        if (error)
            g_error_free(error);
        return base::fail("{}", text);
    }
    return {};
}

GtkShell& GtkGui::shell() {
    return *impl_->shell;
}

// Null before on_ready(), after run_event_loop() and when creating the tray failed.
Tray* GtkGui::tray() {
    return impl_->tray.get();
}

}  // namespace zudad::gui
