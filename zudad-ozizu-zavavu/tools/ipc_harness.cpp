// The application core without a window, driven over standard input and output, for tests of
// the IPC commands and the web UI's full-stack test. Built with the tests, never installed.
//
//   stdin:  one request a line   {"cmd": "services_status_all", "args": {}, "id": 7}
//   stdout: one line per answer  {"ok": true, "value": …, "id": 7} / {"ok": false, "error": "…"}
//           one line per event   {"event": "service_status_change", "payload": […]}
//
// "id" is optional and echoed. Answers of task commands come in the order they finish. The
// directories come from HOME and the XDG variables exactly as the application finds them; log
// records go to the daily files and to standard error. At the end of the input the harness waits
// for the pending answers, runs the application's exit path (every service stopped) and exits 0.
//
// Besides the application's commands it serves the store, app, secret, opener, process, updater
// and platform plugin commands.
//
// It runs only in a test sandbox (MIREL_TEST_SANDBOX set to an absolute directory): its exit path
// stops every service, and outside a sandbox that stop would reach this user's own file server
// and the DevTools MCP servers of this user's installation. Without one it refuses to start
// (exit 2).
//
// Options: --pick-folder PATH   the folder dialog answers PATH (it answers "cancelled" without).
//          --list-commands      prints the command table as one line, [{"name", "mode", "args"}, …]
//                               in registration order, and exits: nothing is started, read,
//                               written or stopped (no log file, no exit path), so it needs no
//                               sandbox.
//
// `plugin:process|restart` ends the reading after its answer, runs the exit path and starts the
// harness again in the same process (exec of the same file, same arguments and standard streams),
// as the application does; requests written before that answer arrived may be lost.
//
// For tests of the update path (this program is never packed for release), the updater's
// endpoints and key can be replaced: MIREL_TEST_UPDATE_ENDPOINT (one manifest address) and
// MIREL_TEST_UPDATE_PUBKEY (base64 of the public-key file, as in the configuration).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "zudad-ozizu-zavavu/app/application.hpp"
#include "zudad-ozizu-zavavu/context/identity.hpp"
#include "zudad-ozizu-zavavu/app/run.hpp"
#include "zudad-ozizu-zavavu/app/shutdown.hpp"
#include "zudad-ozizu-zavavu/store/store.hpp"
#include "zudad-ozizu-zavavu/plugins/secret_store.hpp"
#include "zudad-ozizu-zavavu/plugins/shell_plugins.hpp"
#include "zudad-ozizu-zavavu/plugins/updater.hpp"

namespace {

// Answers and events are written with their records' keys in order, as the page receives them.
using Json = nlohmann::ordered_json;
constexpr std::size_t kMaxLine = 16u << 20;

class Output {
  public:
    void line(const Json& j) {
        const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        std::lock_guard lock(mu_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mu_;
};

// Counts calls whose answer has not been written yet.
class Pending {
  public:
    void add() {
        std::lock_guard lock(mu_);
        ++n_;
    }
    void done() {
        std::lock_guard lock(mu_);
        if (--n_ == 0)
            cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return n_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

// One line of standard input without its line feed; nullopt at the end. A line longer than the
// limit is read to its end and answered as too long.
std::optional<std::string> read_line(bool& too_long) {
    std::string line;
    too_long = false;
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n')
            return line;
        if (line.size() < kMaxLine)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
    if (!any)
        return std::nullopt;
    return line;
}

// The configured updater, with the test's endpoint and key when they are given.
zudad::UpdaterSettings updater_settings() {
    auto settings = zudad::UpdaterSettings::from_config();
    if (const char* endpoint = std::getenv("MIREL_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint)
        settings.endpoints = {endpoint};
    if (const char* key = std::getenv("MIREL_TEST_UPDATE_PUBKEY"); key && *key)
        settings.pubkey = key;
    return settings;
}

// The window system's plugins as the shell registers them (secrets fall back to memory without
// a Secret Service).
struct ShellPlugins {
    template <class... SecretOptions>
    ShellPlugins(base::Runtime& rt, zudad::Application& app, zudad::HeadlessGui& gui,
                 SecretOptions... secret_options)
        : secrets(std::string(zudad::kBundleIdentifier), secret_options...),
          updater(rt, updater_settings()) {
        zudad::register_shell_plugins(
            app.dispatcher(), {rt, gui, secrets, updater, [&app](std::string event, Json payload) {
                                   (void)app.context().emit(event, payload);
                               }});
    }
    zudad::SecretStore secrets;
    zudad::Updater updater;
};

// --list-commands: the table of an application over no directories, registered and printed;
// nothing runs.
int list_commands() {
    zudad::HeadlessGui gui;
    base::Runtime rt(1);
    {
        zudad::Application app(rt, zudad::AppDirs{}, gui);
        ShellPlugins plugins(rt, app, gui, zudad::SecretStore::MemoryOnly{});
        const zudad::Dispatcher& d = app.dispatcher();
        Json table = Json::array();
        for (const auto& name : d.names()) {
            const bool task = d.mode(name) == zudad::CommandMode::Task;
            table.push_back(Json{{"name", name},
                                 {"mode", task ? "task" : "inline"},
                                 {"args", *d.arg_keys(name)}});
        }
        Output().line(table);
    }
    rt.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    mirel_agent_core::drop_inherited_sidecar_mark();  // before any thread
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--list-commands") == 0)
            return list_commands();
    if (!mirel_agent_core::test_sandbox_dir()) {
        std::fprintf(stderr,
                     "ipc_harness: runs only in a test sandbox: set MIREL_TEST_SANDBOX to an "
                     "absolute directory (its exit path stops every service)\n");
        return 2;
    }
    zudad::remember_launch(argc, argv);
    zudad::HeadlessGui gui;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pick-folder") == 0 && i + 1 < argc)
            gui.set_folder_choice(std::string(argv[++i]));
    }
    zudad::install_tls_crypto_provider();
    (void)zudad::init_app_logging(stderr);

    Output out;
    Pending pending;
    {
        base::Runtime rt(base::Runtime::default_loops());
        zudad::Application app(rt, zudad::AppDirs::from_environment(), gui);
        app.context().set_page_sink([&out](std::string_view event, const Json& payload) {
            out.line(Json{{"event", event}, {"payload", payload}});
            return base::Result<>{};
        });
        ShellPlugins plugins(rt, app, gui);

        bool too_long = false;
        while (auto line = read_line(too_long)) {
            if (line->find_first_not_of(" \t\r") == std::string::npos)
                continue;
            auto request = too_long ? std::nullopt : shared_types::json::parse_bounded(*line);
            if (!request || !request->is_object() || !request->contains("cmd") ||
                !(*request)["cmd"].is_string()) {
                out.line(Json{{"ok", false},
                              {"error", too_long ? "invalid request: line too long"
                                                 : "invalid request: expected {\"cmd\": string, "
                                                   "\"args\": object}"}});
                continue;
            }
            Json id = request->value("id", nlohmann::json());
            std::string cmd = (*request)["cmd"].get<std::string>();
            Json args = request->value("args", nlohmann::json::object());
            pending.add();
            app.dispatcher().dispatch(
                zudad::Args(std::move(cmd), std::move(args)),
                [&out, &pending, id](zudad::Dispatcher::Answer answer) {
                    Json reply = answer ? Json{{"ok", true}, {"value", *answer}}
                                        : Json{{"ok", false}, {"error", answer.error().message}};
                    if (!id.is_null())
                        reply["id"] = id;
                    out.line(reply);
                    pending.done();
                });
            // The restart is answered inline, during dispatch: nothing more is read.
            if (zudad::restart_requested())
                break;
        }
        pending.wait_idle();
        zudad::handle_exit_event(app.core());
        zudad::SettingsStore::flush_all();
        rt.stop();
    }
    base::log::shutdown_logging();
    if (zudad::restart_requested()) {
        auto why = zudad::relaunch();
        std::fprintf(stderr, "restart failed: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
