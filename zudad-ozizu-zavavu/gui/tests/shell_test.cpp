// The shell against a real WebKitGTK window under Xvfb: the page from our scheme on screen, the
// bridge's round trip and rejections, events, pages of other origins, close and signals.
#include "zudad-ozizu-zavavu/gui/shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <thread>

#include "base/log/capture.hpp"
#include "zudad-ozizu-zavavu/gui/tests/gui_test_support.hpp"

namespace zudad::gui {
namespace {

using testing::call_js;
using testing::wait_loaded;
using testing::wait_until;

// As a Vite build writes it: relative addresses, module script and stylesheet with crossorigin.
const std::string kIndex =
    "<!doctype html><html><head><title>t</title>"
    "<script type=\"module\" crossorigin src=\"./page.js\"></script>"
    "<link rel=\"stylesheet\" crossorigin href=\"./page.css\">"
    "</head><body><div id=\"root\">page</div><script>window.__inline = true;</script>"
    "</body></html>";
// Without a margin and at full height the colour fills the view. The screen check wants more than
// 120000 pixels of it, about a fifth of a 960 by 640 window.
const std::string kCss = "html,body{margin:0;height:100%;background:#2a7ae2;}";
const std::string kJs = "window.__loaded = true;";

// The process id in app_id keeps test processes that run side by side apart. The options hold only
// a pointer to the asset map, so the TestAssets must outlive the shell.
ShellOptions options_for(const testing::TestAssets& assets) {
    ShellOptions o;
    o.app_id = "com.mirel.test.shell" + std::to_string(::getpid());
    o.single_instance = false;
    o.assets = &assets.map();
    return o;
}

// Runs the shell; `body` runs once the window exists, then the loop ends.
int run_shell(ShellOptions options, ShellHooks hooks, const std::function<void(GtkShell&)>& body) {
    // The hook has to exist before the shell does, so it captures this variable by reference and
    // reads it only once run() is going, after it has been set.
    GtkShell* self = nullptr;
    // Replaces an on_ready the caller may have set. A failed ASSERT in body returns from body
    // alone, so the exit request below still ends the loop.
    hooks.on_ready = [&] {
        body(*self);
        self->request_exit(0);
    };
    GtkShell shell(std::move(options), std::move(hooks));
    self = &shell;
    return shell.run();
}

TEST(Shell, ShowsTheEmbeddedPageUnderItsPolicy) {
    testing::TestAssets assets({{"/index.html", kIndex}, {"/page.css", kCss}, {"/page.js", kJs}});
    run_shell(options_for(assets), {}, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_loaded(shell.web_view()));
        EXPECT_STREQ(gtk_window_get_title(shell.window()), "Mirel Agent");
        int w = 0, h = 0;
        gtk_window_get_size(shell.window(), &w, &h);
        // options_for sets no size or title, so these are the shell's own defaults.
        EXPECT_EQ(w, 960);
        EXPECT_EQ(h, 640);
        EXPECT_TRUE(gtk_window_get_resizable(shell.window()));
        // The module script runs (own origin, hashed); the inline one is refused by the policy.
        ASSERT_TRUE(wait_until([&] {
            // A nested wait: call_js runs the main loop itself inside the predicate. A failed call
            // counts as not ready and is tried again.
            auto r = call_js(shell.web_view(), "return window.__loaded === true;");
            return r && *r == true;
        }));
        // An inline script runs during parsing and a module after it. Since the module's mark is
        // already there, a false here is final and not just early. The comparison also turns a
        // missing variable into false.
        auto inline_ran = call_js(shell.web_view(), "return window.__inline === true;");
        ASSERT_TRUE(inline_ran);
        EXPECT_EQ(*inline_ran, false);
        // An unknown path is answered with the page itself.
        auto text = call_js(shell.web_view(),
                            "const r = await fetch('/no/such/route'); return await r.text();");
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_NE(text->get<std::string>().find("id=\"root\""), std::string::npos);
        // On screen: a large area of the page's background colour.
        EXPECT_TRUE(wait_until([] { return testing::count_screen_pixels(0x2a7ae2) > 400 * 300; }));
    });
}

TEST(Shell, InvokeRoundTripsAndRejectsWithThePlainText) {
    testing::TestAssets assets({{"/index.html", kIndex}, {"/page.js", kJs}});
    // Declared outside the run so the threads can be joined after the loop has ended; destroying a
    // std::thread that is still joinable terminates the process.
    std::vector<std::thread> workers;
    ShellHooks hooks;
    hooks.invoke = [&](const std::string& cmd, nlohmann::json args, Reply reply) {
        // reply and args are captured by value because this hook returns before the thread uses
        // them.
        if (cmd == "echo") {
            // Answered from another thread, as the runtime does.
            workers.emplace_back([reply, args] { reply(nlohmann::json{{"got", args}}); });
        } else if (cmd == "plugin:store|load") {
            reply(nlohmann::json(7));
        } else if (cmd == "record") {
            // A record whose keys are not in alphabetical order.
            reply(nlohmann::ordered_json{{"service_type", "McpProxy"}, {"state", "Running"}, {"pid", 9}});
        } else {
            reply(base::fail("invalid args `port` for command `{}`: invalid type: string \"x\", "
                             "expected u16", cmd));
        }
    };
    run_shell(options_for(assets), hooks, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_loaded(shell.web_view()));
        auto echo = call_js(shell.web_view(),
                            "return await window.__MIREL_IPC__.invoke('echo', {a: [1, '二'], b: null});");
        ASSERT_TRUE(echo) << echo.error().message;
        // The nested array, the non-ASCII character and the null must survive the way in and the
        // way back.
        EXPECT_EQ(*echo, nlohmann::json::parse(R"({"got":{"a":[1,"二"],"b":null}})"));

        // Expects a cmd constant placed in front of it. It reports the type of the caught value as
        // well as its text, since the page must get a plain string and not an Error object.
        const char* rejected = R"(
            try { await window.__MIREL_IPC__.invoke(cmd, {port: 'x'}); return 'resolved'; }
            catch (e) { return {type: typeof e, text: e}; })";
        struct Case {
            std::string command;
            std::string text;
        };
        // The hook's last branch would answer an unlisted command with "invalid args". The "not
        // allowed" text of the two plugin commands therefore shows that they were refused before
        // reaching the hook, while the first case did reach it.
        for (const Case& c : {
                 Case{"network_port_check", "invalid args `port` for command `network_port_check`: "
                                            "invalid type: string \"x\", expected u16"},
                 Case{"plugin:shell|execute", "plugin:shell|execute not allowed"},
                 Case{"plugin:window|set_size", "plugin:window|set_size not allowed"},
             }) {
            // dump() quotes and escapes the command, which makes it a valid script literal.
            auto r = call_js(shell.web_view(), "const cmd = " + nlohmann::json(c.command).dump() +
                                                   ";" + rejected);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ((*r)["type"], "string") << c.command;
            EXPECT_EQ((*r)["text"], c.text) << c.command;
        }
        auto granted = call_js(shell.web_view(),
                               "return await window.__MIREL_IPC__.invoke('plugin:store|load', "
                               "{path: 'mirel_store.bin'});");
        ASSERT_TRUE(granted) << granted.error().message;
        EXPECT_EQ(*granted, 7);
        // The page receives a record's keys in the record's order.
        auto keys = call_js(shell.web_view(),
                            "return Object.keys(await window.__MIREL_IPC__.invoke('record', {}));");
        ASSERT_TRUE(keys) << keys.error().message;
        // Alphabetical order would give pid, service_type, state, so this fails if the reply
        // passes through a sorted JSON object.
        EXPECT_EQ(*keys, nlohmann::json({"service_type", "state", "pid"}));
    });
    for (auto& t : workers)
        t.join();
}

TEST(Shell, EventsFromTheBackendReachListeners) {
    testing::TestAssets assets({{"/index.html", kIndex}, {"/page.js", kJs}});
    run_shell(options_for(assets), {}, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_loaded(shell.web_view()));
        // Registers two listeners for one event and removes the first, so that a single emit shows
        // both delivery and removal. This has to be finished before the emit.
        auto setup = call_js(shell.web_view(), R"(
            window.__a = []; window.__b = [];
            const ipc = window.__MIREL_IPC__;
            const a = ipc.listen('service_status_change', (e) => window.__a.push(e));
            ipc.listen('service_status_change', (e) => window.__b.push(e));
            ipc.unlisten('service_status_change', a);
            return true;)");
        ASSERT_TRUE(setup) << setup.error().message;
        // From another thread, as the runtime emits.
        std::thread([&] {
            // The join blocks the GTK thread, so emit must return without waiting for the main
            // loop; delivery follows once the loop runs again.
            shell.emit("service_status_change",
                       nlohmann::ordered_json::array({{{"state", "Running"}, {"pid", nullptr}}}));
        }).join();
        ASSERT_TRUE(wait_until([&] {
            auto r = call_js(shell.web_view(), "return window.__b.length;");
            return r && *r == 1;
        }));
        auto seen = call_js(shell.web_view(), "return [window.__a, window.__b[0]];");
        ASSERT_TRUE(seen);
        // Read only after the second listener has its event, so the empty list means the first was
        // really removed and not merely slow.
        EXPECT_EQ((*seen)[0], nlohmann::json::array());
        // nlohmann::json compares objects without regard to key order, so the order is checked
        // separately in the page below.
        EXPECT_EQ((*seen)[1], nlohmann::json::parse(
                                  R"({"event":"service_status_change","payload":[{"state":"Running","pid":null}]})"));
        auto keys = call_js(shell.web_view(), "return Object.keys(window.__b[0].payload[0]);");
        ASSERT_TRUE(keys);
        EXPECT_EQ(*keys, nlohmann::json({"state", "pid"})) << "an event's records keep their order";
    });
}

TEST(Shell, PagesOfOtherOriginsCannotInvoke) {
    // Even with a policy that would let a foreign frame load, the frame is refused before any
    // request leaves, and so is a top-level navigation; the native handler is out of reach of
    // page scripts (only the relay's isolated world has it).
    testing::LoopbackHttp http(std::map<std::string, std::string>{
        {"/frame", "<script>fetch('/ran')</script>"}, {"/away", "away"}});
    // The port is known only once the server listens, so the page and the policy are built from it
    // afterwards.
    std::string origin = "http://127.0.0.1:" + std::to_string(http.port());
    std::string index = "<!doctype html><html><head></head><body><iframe src=\"" + origin +
                        "/frame\"></iframe><script type=\"module\" src=\"/page.js\"></script>"
                        "</body></html>";
    testing::TestAssets assets({{"/index.html", index}, {"/page.js", kJs}});
    auto options = options_for(assets);
    // The policy names the foreign origin in frame-src, so a blocked frame is the work of the
    // shell's navigation check and not of CSP.
    options.csp = "default-src 'self' mirel:; frame-src 'self' mirel: " + origin;
    std::vector<std::string> calls;
    ShellHooks hooks;
    hooks.invoke = [&](std::string cmd, nlohmann::json, Reply reply) {
        calls.push_back(cmd);
        reply(nlohmann::json(nullptr));
    };
    base::log::ScopedCapture capture;
    // A refusal shows only in the log, so this waits for the warning with the exact URL. The
    // capture is created before the shell runs, or an early refusal would be missed.
    auto refused = [&](const std::string& url) {
        return wait_until([&] {
            return capture.contains("WARN zudad::gui::shell: [Window] 已阻止离开应用页面的导航: " + url);
        });
    };
    run_shell(options, hooks, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_loaded(shell.web_view()));
        EXPECT_TRUE(refused(origin + "/frame"));
        // typeof gives "undefined" whether the handler or one of the objects leading to it is
        // missing. The second entry proves that the bridge itself is there.
        auto reach = call_js(shell.web_view(), R"(
            return [typeof (window.webkit && window.webkit.messageHandlers &&
                            window.webkit.messageHandlers.mirel_ipc),
                    typeof window.__MIREL_IPC__.invoke];)");
        ASSERT_TRUE(reach) << reach.error().message;
        EXPECT_EQ(*reach, nlohmann::json::parse(R"(["undefined","function"])"));
        auto own = call_js(shell.web_view(),
                           "return await window.__MIREL_IPC__.invoke('from_page', {});");
        ASSERT_TRUE(own) << own.error().message;
        // The whole list is compared: one call from the page itself and none from elsewhere.
        EXPECT_EQ(calls, std::vector<std::string>{"from_page"});

        // The result is ignored because only the refusal that follows matters.
        call_js(shell.web_view(), "location.href = '" + origin + "/away'; return true;");
        EXPECT_TRUE(refused(origin + "/away"));
        EXPECT_TRUE(std::string_view(webkit_web_view_get_uri(shell.web_view())).starts_with("mirel://"));
        // An empty list covers /frame, /ran and /away at once: no request left for the foreign
        // origin.
        EXPECT_EQ(http.requests(), std::vector<std::string>{});
    });
}

// Builds the shell directly instead of through run_shell, because here the signal hook must end
// the loop and not the end of on_ready.
TEST(Shell, CloseHidesAndTheFirstSignalIsHandledOnce) {
    testing::TestAssets assets({{"/index.html", kIndex}, {"/page.js", kJs}});
    int closes = 0, signals = 0, exits = 0;
    GtkShell* self = nullptr;
    ShellHooks hooks;
    hooks.on_close_requested = [&] { ++closes; };
    hooks.on_signal = [&](int sig) {
        ++signals;
        // Both signals are raised before control returns to the main loop, so either may be the
        // one reported.
        EXPECT_TRUE(sig == SIGTERM || sig == SIGINT);
        self->request_exit(0);
    };
    hooks.on_exit = [&] { ++exits; };
    hooks.on_ready = [&] {
        ASSERT_TRUE(wait_loaded(self->web_view()));
        gtk_window_close(self->window());
        // gtk_window_close only queues the close, so the window is still visible until the loop
        // has run.
        EXPECT_TRUE(wait_until([&] { return !self->main_visible(); }));
        EXPECT_EQ(closes, 1);
        self->show_main();
        EXPECT_TRUE(wait_until([&] { return self->main_visible(); }));
        ::raise(SIGTERM);
        ::raise(SIGINT);
    };
    GtkShell shell(options_for(assets), hooks);
    self = &shell;
    EXPECT_EQ(shell.run(), 0);
    // Two signals were raised but one call is expected: the second must not start another
    // shutdown.
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace zudad::gui
