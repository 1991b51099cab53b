/*
 * Starts the application, runs its event loop and takes it down again. bin_main prepares PATH and
 * hands over to run, which sets up TLS and logging before it creates the runtime, the window slot
 * and the application core. The core is built against GuiSlot, and the factory's window system is
 * put into that slot afterwards. Once the loop returns, the services are stopped while the runtime
 * still works, then the settings are saved, the runtime is stopped and the log is closed last.
 */
#include "zudad-ozizu-zavavu/app/run.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log/log.hpp"
#include "mirel-agent-core/src/utils/child_env.hpp"
#include "zudad-ozizu-zavavu/startup/login_shell.hpp"
#include "zudad-ozizu-zavavu/app/shutdown.hpp"
#include "zudad-ozizu-zavavu/store/store.hpp"

namespace zudad {

namespace {

constexpr const char* kRunLog = "zudad::app::run";

// The application core exists before the window system that the factory builds for it, so the
// core reaches the window system through this stand-in.
class GuiSlot final : public Gui {
  public:
    void install(std::unique_ptr<Gui> gui) { gui_ = std::move(gui); }
    // Until install has run, calls go to the headless fallback, so the core never meets a null
    // window system.
    Gui& target() { return gui_ ? *gui_ : fallback_; }

    int run_event_loop() override { return target().run_event_loop(); }
    void request_exit(int code) override { target().request_exit(code); }
    void show_main_window() override { target().show_main_window(); }
    void hide_main_window() override { target().hide_main_window(); }
    boost::asio::awaitable<base::Result<>> update_tray_menu() override {
        co_return co_await target().update_tray_menu();
    }
    // Before install the answer is a plain false, without asking the fallback.
    bool has_tray_icon() const override { return gui_ ? gui_->has_tray_icon() : false; }
    bool has_default_window_icon() const override {
        return gui_ ? gui_->has_default_window_icon() : false;
    }
    boost::asio::awaitable<std::optional<std::string>> pick_folder() override {
        co_return co_await target().pick_folder();
    }
    base::Result<> open_path(const std::string& path) override { return target().open_path(path); }

  private:
    std::unique_ptr<Gui> gui_;
    HeadlessGui fallback_;
};

std::once_flag tls_once;

}  // namespace

void install_tls_crypto_provider() {
    std::call_once(tls_once, [] {
        // Reported on standard error because run calls this before the logger exists.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            std::fprintf(stderr, "installing the TLS crypto provider failed\n");
            std::abort();
        }
    });
}

base::Result<> init_app_logging(std::FILE* console) {
    base::log::LogOptions options;
    options.log_dir = mirel_agent_core::app_log_dir();
    options.console_stream = console;
    return base::log::init_logging(std::move(options));
}

GuiFactory headless_gui_factory() {
    return [](Application& app) -> std::unique_ptr<Gui> {
        // Registered here, before the task is spawned, so that a signal arriving before the task
        // first runs is already caught.
        auto signals = listen_for_exit_signals(app.core().rt.executor());
        app.core().rt.spawn(signal_cleanup_task(app.core(), std::move(signals)));
        return std::make_unique<HeadlessGui>();
    };
}

int run(GuiFactory make_gui) {
    const ConsoleSink console = standard_console();
    report_path_fix(repair_path_from_login_shell(console), console);
    install_tls_crypto_provider();
    (void)init_app_logging();  // a failure is on standard error; the run goes on without a log

    int code = 0;
    {
        base::Runtime rt(base::Runtime::default_loops());
        // Declared between the runtime and the application on purpose: destruction runs in
        // reverse, so the core goes before the slot and the runtime it refers to.
        GuiSlot gui;
        Application app(rt, AppDirs::from_environment(), gui);
        MLOG_INFO(kRunLog, "[Setup] 应用核心已就绪: {} 个 IPC 命令",
                  app.dispatcher().names().size());
        gui.install(make_gui(app));
        MLOG_INFO(kRunLog, "[Setup] 进入事件循环");
        code = gui.run_event_loop();
        // Must come before rt.stop(): it blocks on a coroutine that the runtime's threads have to
        // carry out.
        handle_exit_event(app.core());
        SettingsStore::flush_all();
        rt.stop();
    }
    MLOG_INFO(kRunLog, "[Exit] 应用退出，退出码 {}", code);
    // Placed after the block, so anything the destructors log still reaches the logger.
    base::log::shutdown_logging();
    return code;
}

int bin_main(GuiFactory make_gui) {
    (void)import_login_shell_path();
    // Runs after the import, whose failure is ignored and leaves the inherited PATH. The repair in
    // run later puts the login shell's entries ahead of the ones set here.
    set_process_path(mirel_agent_core::build_child_path());
    return run(std::move(make_gui));
}

}  // namespace zudad
