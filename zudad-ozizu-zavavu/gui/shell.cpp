/*
 * Runs the GTK application and its window, whose web view loads pages from an asset map under our
 * own URI scheme, and carries calls and events between page and core. run() starts the loop; the
 * first activation builds the window and calls on_ready, later ones call on_reopen. A page call
 * arrives in on_message(), passes the checks in handle_call() and is answered from the main
 * thread; emit() goes the other way by evaluating a script. Methods that other threads may call
 * reach GTK through run_on_main(), and finish_exit() takes the window down and ends the loop.
 */
#include "zudad-ozizu-zavavu/gui/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include "base/log/log.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "zudad-ozizu-zavavu/gui/bridge_js.hpp"

namespace zudad::gui {
namespace {

constexpr const char* kShellLog = "zudad::gui::shell";
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// Takes back ownership of the boxed function, so it is freed after its one run; G_SOURCE_REMOVE
// keeps GLib from calling again with the freed pointer.
gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

bool is_our_uri(std::string_view uri) {
    return uri.size() > config::kUriScheme.size() && uri.starts_with(config::kUriScheme) &&
           uri[config::kUriScheme.size()] == ':';
}

// Puts the policy ahead of anything else in the head. Only the bare lower-case tag (6 characters,
// hence the + 6) is recognised; other pages come back unchanged and rely on the response header.
// The policy is not escaped, so it must not contain a double quote.
std::string with_csp_meta(std::string html, const std::string& csp) {
    auto head = html.find("<head>");
    if (head == std::string::npos)
        return html;
    html.insert(head + 6, "<meta http-equiv=\"Content-Security-Policy\" content=\"" + csp + "\">");
    return html;
}

}  // namespace

// Gives the application and false when this process is the first, null and true when another
// instance was activated instead, and null and false when registration failed, which is only
// printed.
InstanceClaim claim_instance(const std::string& app_id) {
    std::shared_ptr<GtkApplication> app(
        gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS),
        [](GtkApplication* a) { g_object_unref(a); });
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app.get()), nullptr, &error)) {
        std::fprintf(stderr, "single-instance registration failed: %s\n",
                     error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        return {nullptr, false};
    }
    if (!g_application_get_is_remote(G_APPLICATION(app.get())))
        return {std::move(app), false};
    // Sends the activation to the running instance and waits until it has left.
    char arg0[] = "zudad-ozizu-zavavu";
    char* argv[] = {arg0, nullptr};
    (void)g_application_run(G_APPLICATION(app.get()), 1, argv);
    return {nullptr, true};
}

// On the thread that runs the loop, fn executes before this returns; while the loop runs, other
// threads queue it instead. Callers must not count on either order. run_posted() frees the heap
// copy.
void run_on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, boxed, nullptr);
}

struct GtkShell::Impl {
    ShellOptions options;
    ShellHooks hooks;
    const config::EmbeddedAssets* assets = nullptr;
    std::string csp;
    std::shared_ptr<GtkApplication> app;
    // Borrowed: GTK owns the window, and the window holds the view. Both are null before the first
    // activation and after finish_exit(), which posted jobs test for.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    int exit_code = 0;
    bool exit_requested = false;
    bool signalled = false;
    std::vector<guint> signal_sources;

    static void on_activate(GtkApplication*, gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_title(GObject* view, GParamSpec*, gpointer);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_unix_signal(gpointer self_and_signal);

    void create_window();
    void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);
    void finish_exit();
};

void GtkShell::Impl::on_activate(GtkApplication*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // An existing window is what tells a second launch from the first. Below, the window is
    // created before on_ready, so that hook can already use it.
    if (impl->window) {
        if (impl->hooks.on_reopen)
            impl->hooks.on_reopen();
        return;
    }
    impl->create_window();
    if (impl->hooks.on_ready)
        impl->hooks.on_ready();
}

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = config::serve_asset(*impl->assets, path ? path : "/");
    if (!served) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Done before the size is taken below, since the inserted tag makes the page longer than the
    // stored asset.
    if (served->mime_type == "text/html")
        served->bytes = with_csp_meta(std::move(served->bytes), impl->csp);
    // g_bytes_new() copies, so the stream stays valid after served goes out of scope while WebKit
    // is still reading.
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
    std::string type = served->mime_type;
    if (type.starts_with("text/"))
        type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", impl->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The header list replaces the type given above, so it carries the type as well.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The response takes over the headers, so they are not released below with the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The window is hidden here as well as in the hook's own code, so closing works without a hook; a
// second hide changes nothing.
gboolean GtkShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->hooks.on_close_requested)
        impl->hooks.on_close_requested();
    if (impl->window)
        gtk_widget_hide(GTK_WIDGET(impl->window));
    return TRUE;  // never destroyed by the user: closing hides to the tray
}

// Returning FALSE leaves the decision to WebKit's default, which lets the load go on. Our own
// pages and the two about: addresses take that way; other navigations and new windows are refused,
// as is a missing address, which counts as empty.
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_our_uri(u) || u == "about:blank" || u == "about:srcdoc"))
        return FALSE;
    // The user gesture is required so that a script cannot open the browser by itself; such
    // attempts fall to the warning below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
        webkit_navigation_action_is_user_gesture(action) &&
        (u.starts_with("https://") || u.starts_with("http://"))) {
        // A link meant for a new window opens in the user's browser, never inside the app.
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    } else {
        MLOG_WARN(kShellLog, "[Window] 已阻止离开应用页面的导航: {}", base::log::escape_control(u));
    }
    // Reached by both branches: a link handed to the browser must not load in the view too. TRUE
    // tells WebKit that the decision is made.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page puts what it shows in its title once drawn; the window keeps the configured title,
// and the log tells tests of the real window which screen they capture.
void GtkShell::Impl::on_title(GObject* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    MLOG_DEBUG(kShellLog, "[Window] 页面标题: {}", base::log::escape_control(title ? title : ""));
}

gboolean GtkShell::Impl::on_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Impl*>(self)->handle_call(value, reply);
    return TRUE;
}

// The size is tested before parsing, so an oversized text costs no parse, and the command's
// permission before the hook sees it. Each failure rejects the page's promise with its text.
void GtkShell::Impl::handle_call(JSCValue* value, WebKitScriptMessageReply* reply_handle) {
    // The extra reference lets the reply outlive this signal; an early return drops it in fail,
    // the normal way in the posted lambda.
    auto* reply = webkit_script_message_reply_ref(reply_handle);
    auto fail = [reply](const std::string& text) {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
        webkit_script_message_reply_unref(reply);
    };
    // The relay only runs on our scheme; the view's own address is checked here as well.
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    bool from_assets = page && is_our_uri(page);
    if (!from_assets || !jsc_value_is_string(value))
        return fail("IPC is not allowed from this page");
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    if (text.size() > kMaxMessageBytes)
        return fail("IPC message too large");
    auto parsed = shared_types::json::parse_bounded(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
        return fail("invalid IPC message");
    auto& message = *parsed;
    std::string command = message["cmd"].get<std::string>();
    nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
    if (!config::page_may_call(command, options.window.label, from_assets))
        return fail(fmt::format("{} not allowed", command));
    if (!hooks.invoke)
        return fail(fmt::format("Command {} not found", command));
    // The answer may come from any thread; the reply object is used on the main thread only.
    JSCContext* context = jsc_value_get_context(value);
    // Kept for building the answer later, when the incoming value may be gone. The hook has to
    // answer exactly once: a second answer would use released objects, and none would leave the
    // page's promise waiting.
    g_object_ref(context);
    hooks.invoke(std::move(command), std::move(args),
                 [reply, context](base::Result<nlohmann::ordered_json> result) {
                     std::string answer;
                     bool ok = result.has_value();
                     // The answer travels as JSON text, which the relay parses. Invalid UTF-8 is
                     // replaced, where dump() would throw by default, and a NUL is escaped, so
                     // c_str() does not cut the text short.
                     if (ok)
                         answer = result->dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace);
                     else
                         answer = result.error().message;
                     run_on_main([reply, context, ok, answer = std::move(answer)] {
                         if (ok) {
                             JSCValue* v = jsc_value_new_string(context, answer.c_str());
                             webkit_script_message_reply_return_value(reply, v);
                             g_object_unref(v);
                         } else {
                             webkit_script_message_reply_return_error_message(reply,
                                                                              answer.c_str());
                         }
                         webkit_script_message_reply_unref(reply);
                         g_object_unref(context);
                     });
                 });
}

gboolean GtkShell::Impl::on_unix_signal(gpointer data) {
    auto* box = static_cast<std::pair<Impl*, int>*>(data);
    Impl* impl = box->first;
    // Handled once: later SIGINT/SIGTERM are swallowed, so the cleanup runs once and the process
    // still ends with the code the first one asked for.
    if (!impl->signalled) {
        impl->signalled = true;
        if (impl->hooks.on_signal)
            impl->hooks.on_signal(box->second);
        else
            impl->finish_exit();
    }
    // Keeps the source in place; without it, later signals would no longer be swallowed here.
    return G_SOURCE_CONTINUE;
}

// Order matters: the scheme, scripts, message handler and signal handlers are set up before the
// load near the end, so the first page already meets them.
void GtkShell::Impl::create_window() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(config::kUriScheme).c_str(),
                                           on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(config::kUriScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        security, std::string(config::kUriScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string world(kBridgeWorld), handler(kBridgeHandler);
    std::string scheme_pattern = std::string(config::kUriScheme) + "://*/*";
    const char* allow[] = {scheme_pattern.c_str(), nullptr};
    // Connected before the handler name is registered, so no message can arrive without a
    // receiver.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, handler.c_str(), world.c_str());
    WebKitUserScript* page_script = webkit_user_script_new(
        std::string(kPageBridgeJs).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* relay_script = webkit_user_script_new_for_world(
        std::string(kRelayJs).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(relay_script);

    // Both properties can be set only at construction, hence g_object_new(). The view then holds
    // its own references, so the local ones are dropped.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Composited layers (the component kit's animations) stay blank on displays without GL
    // (virtual displays, remote sessions); software drawing shows the page everywhere.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);

    // Belonging to the application keeps its loop alive while the window exists, even hidden in
    // the tray.
    window = GTK_WINDOW(gtk_application_window_new(app.get()));
    gtk_window_set_title(window, std::string(options.window.title).c_str());
    gtk_window_set_default_size(window, options.window.width, options.window.height);
    gtk_window_set_resizable(window, options.window.resizable);
    gtk_window_set_decorated(window, options.window.decorations);
    const auto& icon = config::default_window_icon_rgba();
    // The pixbuf points at the pixels without copying, so the array must stay in place while the
    // icon is in use. A row takes four bytes per pixel.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 config::kIconSize, config::kIconSize,
                                                 config::kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    webkit_web_view_load_uri(view, options.start_url.c_str());
    if (options.window.visible)
        gtk_widget_show_all(GTK_WIDGET(window));
    if (options.window.focus)
        gtk_window_present(window);
}

// Works once: the flag is set before the hook runs, so a request made inside it returns early. The
// hook comes before the window is destroyed and can still use it. Destroying does not emit
// delete-event, so on_close_requested is not called. Clearing the pointers makes jobs that run
// later skip their work.
void GtkShell::Impl::finish_exit() {
    if (exit_requested)
        return;
    exit_requested = true;
    if (hooks.on_exit)
        hooks.on_exit();
    if (window)
        gtk_widget_destroy(GTK_WIDGET(window));
    window = nullptr;
    view = nullptr;
    g_application_quit(G_APPLICATION(app.get()));
}

// Starts nothing in GTK; that waits for run(). The asset map is only pointed to and has to outlive
// the shell. It is set before the policy, which is derived from it when the options give none.
GtkShell::GtkShell(ShellOptions options, ShellHooks hooks) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->hooks = std::move(hooks);
    impl_->assets =
        impl_->options.assets ? impl_->options.assets : &config::embedded_asset_map();
    impl_->csp = impl_->options.csp.empty() ? config::content_security_policy(*impl_->assets)
                                            : impl_->options.csp;
}

// The application may be shared with the caller and live on, so its activate handler, which points
// at this Impl, is removed.
GtkShell::~GtkShell() {
    for (guint id : impl_->signal_sources)
        g_source_remove(id);
    if (impl_->app)
        g_signal_handlers_disconnect_by_data(impl_->app.get(), impl_.get());
}

int GtkShell::run() {
    // An application passed in keeps the registration it already holds. A new one is non-unique
    // when single_instance is off, so several processes can run side by side.
    if (impl_->options.application) {
        impl_->app = impl_->options.application;
    } else {
        auto flags = impl_->options.single_instance ? G_APPLICATION_DEFAULT_FLAGS
                                                    : G_APPLICATION_NON_UNIQUE;
        impl_->app.reset(gtk_application_new(impl_->options.app_id.c_str(), flags),
                         [](GtkApplication* a) { g_object_unref(a); });
    }
    g_signal_connect(impl_->app.get(), "activate", G_CALLBACK(Impl::on_activate), impl_.get());
    // GLib keeps the addresses of these boxes while the sources exist. As statics they are shared
    // by all shells, so only one may run at a time.
    static std::pair<Impl*, int> sigint_box, sigterm_box;
    sigint_box = {impl_.get(), SIGINT};
    sigterm_box = {impl_.get(), SIGTERM};
    impl_->signal_sources.push_back(g_unix_signal_add(SIGINT, Impl::on_unix_signal, &sigint_box));
    impl_->signal_sources.push_back(
        g_unix_signal_add(SIGTERM, Impl::on_unix_signal, &sigterm_box));
    char arg0[] = "zudad-ozizu-zavavu";
    char* argv[] = {arg0, nullptr};
    int status = g_application_run(G_APPLICATION(impl_->app.get()), 1, argv);
    for (guint id : impl_->signal_sources)
        g_source_remove(id);
    impl_->signal_sources.clear();
    // Without a requested exit, for instance when registration failed, GLib's own status is
    // returned.
    return impl_->exit_requested ? impl_->exit_code : status;
}

void GtkShell::post(std::function<void()> fn) {
    run_on_main(std::move(fn));
}

void GtkShell::emit(std::string event, nlohmann::ordered_json payload) {
    // Name and payload are written as JSON, which doubles as script source: name "a" with {"b":1}
    // ends in __dispatch("a",{"b":1}). Bad UTF-8 is replaced in the payload, but in the name it
    // makes dump() throw. The leading test skips pages without the bridge.
    std::string script = "window.__MIREL_IPC__ && window.__MIREL_IPC__.__dispatch(" +
                         nlohmann::json(event).dump() + "," +
                         payload.dump(-1, ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace) +
                         ");";
    Impl* impl = impl_.get();
    run_on_main([impl, script = std::move(script)] {
        // Tested when the job runs, as the window may have gone since; the event is then dropped.
        if (!impl->view)
            return;
        // The null world means the page's own, where the bridge object lives. No callback is
        // given, so a failing script is not reported here.
        webkit_web_view_evaluate_javascript(impl->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

void GtkShell::show_main() {
    Impl* impl = impl_.get();
    // The job holds a raw Impl pointer, so the shell has to outlive jobs posted through it.
    run_on_main([impl] {
        if (!impl->window)
            return;
        gtk_widget_show(GTK_WIDGET(impl->window));
        gtk_window_present(impl->window);
    });
}

void GtkShell::hide_main() {
    Impl* impl = impl_.get();
    run_on_main([impl] {
        if (impl->window)
            gtk_widget_hide(GTK_WIDGET(impl->window));
    });
}

void GtkShell::request_exit(int code) {
    Impl* impl = impl_.get();
    run_on_main([impl, code] {
        // The first request decides: after request_exit(3), a later request_exit(0) changes
        // nothing and run() returns 3.
        if (impl->exit_requested)
            return;
        impl->exit_code = code;
        impl->finish_exit();
    });
}

GtkWindow* GtkShell::window() const {
    return impl_->window;
}
WebKitWebView* GtkShell::web_view() const {
    return impl_->view;
}
bool GtkShell::main_visible() const {
    // The visible flag is also true for a minimised or covered window; hiding it is what clears
    // the flag.
    return impl_->window && gtk_widget_get_visible(GTK_WIDGET(impl_->window));
}

}  // namespace zudad::gui
