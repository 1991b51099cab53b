#pragma once
// Our own small desktop shell on GTK 3 + WebKit2GTK: the GtkApplication event loop (single
// instance: a second launch re-opens the window), the window "main" with its web view, the page
// served from memory through our URI scheme (registered secure, navigation kept on it, served
// with a content-security policy), the bridge between page and backend, and SIGINT/SIGTERM.
//
// Threads: run() owns the main thread. emit(), post(), show_main(), request_exit() may be called
// from any thread; everything else is main-thread only.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/config/app_config.hpp"
#include "zudad-ozizu-zavavu/config/embedded_assets.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebView WebKitWebView;

namespace zudad::gui {

// The application's unique name, claimed before anything else of the process starts (login
// shell, logging, services): either this process is the one instance and keeps the registered
// application for its shell, or another instance runs and was asked to show its window, and this
// process has nothing more to do. Without a session bus every process is its own instance.
struct InstanceClaim {
    std::shared_ptr<GtkApplication> application;  // set for the one instance
    bool handed_over = false;
};
InstanceClaim claim_instance(const std::string& app_id);

struct ShellOptions {
    std::string app_id{config::kIdentifier};
    bool single_instance = true;  // tests run side by side: off there
    // Already registered by claim_instance(); the shell creates its own when empty.
    std::shared_ptr<GtkApplication> application;
    const config::EmbeddedAssets* assets = nullptr;  // nullptr: the build's embedded map
    std::string csp;                                 // empty: from the assets' script hashes
    config::WindowConfig window{};
    std::string start_url{config::kStartUrl};
};

// Answers keep their records' key order up to the page.
using Reply = std::function<void(base::Result<nlohmann::ordered_json>)>;

struct ShellHooks {
    // A page call that passed the access rules, on the main thread; answer through `reply`
    // exactly once, from any thread.
    std::function<void(std::string command, nlohmann::json args, Reply reply)> invoke;
    // The loop is ready and the window exists (setup).
    std::function<void()> on_ready;
    // The close button, on the main thread; the window is hidden when it returns.
    std::function<void()> on_close_requested;
    // The event loop is about to end, on the main thread.
    std::function<void()> on_exit;
    // A second launch of the application.
    std::function<void()> on_reopen;
    // The first SIGINT or SIGTERM, on the main thread (later ones are ignored).
    std::function<void(int signal)> on_signal;
};

class GtkShell {
  public:
    GtkShell(ShellOptions options, ShellHooks hooks);
    ~GtkShell();
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the event loop until request_exit(); answers the requested exit code.
    int run();

    // Thread-safe.
    void post(std::function<void()> fn);
    void emit(std::string event, nlohmann::ordered_json payload);
    void show_main();
    void hide_main();
    void request_exit(int code);

    // Main thread.
    GtkWindow* window() const;
    WebKitWebView* web_view() const;
    bool main_visible() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Runs fn on the default main context (the GTK main thread), at once when called there.
void run_on_main(std::function<void()> fn);

}  // namespace zudad::gui
