/*
 * Packs strings into embedded assets, runs the default GTK main context until a condition holds,
 * calls page script, counts screen pixels and serves pages over loopback HTTP. The waiting
 * function is the centre: the page helpers block in it while it dispatches the callbacks they
 * depend on, so they belong on the thread that runs that context. The HTTP server works on its own
 * thread and shares its growing request list with callers under a mutex.
 */
#include "zudad-ozizu-zavavu/gui/tests/gui_test_support.hpp"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace zudad::gui::testing {

// Fills the owning vectors first and takes pointers in a second pass. The entries and hash views
// point into packed_ and hashes_; a vector growing later could move a short string's characters
// and leave them dangling.
TestAssets::TestAssets(std::map<std::string, std::string> files) {
    if (::sodium_init() < 0)
        std::abort();
    for (auto& [path, content] : files) {
        std::size_t size = ::BrotliEncoderMaxCompressedSize(content.size()) + 64;
        std::string out(size, '\0');
        ::BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                reinterpret_cast<const uint8_t*>(content.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data()));
        out.resize(size);
        paths_.push_back(path);
        packed_.push_back(std::move(out));
        // The hash covers the plain content, not the packed bytes, because CSP checks the script
        // text the browser runs.
        if (path.ends_with(".js")) {
            unsigned char d[crypto_hash_sha256_BYTES];
            ::crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(content.data()),
                                 content.size());
            // A 32-byte digest becomes 44 base64 characters plus the terminator, so 64 is enough.
            char b64[64];
            ::sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
            hashes_.push_back(std::string("'sha256-") + b64 + "'");
        }
    }
    std::size_t i = 0;
    // The map iterates in the same key order as before, so index i finds this file's packed bytes.
    for (auto& [path, content] : files) {
        entries_.push_back({paths_[i],
                            {reinterpret_cast<const unsigned char*>(packed_[i].data()),
                             packed_[i].size()},
                            content.size()});
        ++i;
    }
    for (auto& h : hashes_)
        hash_views_.push_back(h);
    assets_ = {entries_, hash_views_};
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A periodic wake-up so that conditions set by other threads are seen.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    // pred is tested before the clock, so a condition met by the last iteration still counts after
    // the deadline. TRUE makes the iteration sleep until a source is ready, at most about one
    // tick.
    while (!(ok = pred()) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return ok;
}

bool wait_loaded(WebKitWebView* view) {
    return wait_until([view] {
        // A view that has not started any load also reports that it is not loading, hence the URI
        // check.
        return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
    });
}

// Makes the asynchronous call look synchronous: the callback fills state while wait_until runs the
// loop. The body must use return to give a value and may use await.
base::Result<nlohmann::json> call_js(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        std::string json;
        std::string error;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                s->error = error ? error->message : "script failed";
                if (error)
                    g_error_free(error);
            } else {
                // undefined has no JSON form, so a body without a return answers null instead of
                // failing.
                if (jsc_value_is_undefined(value)) {
                    s->json = "null";
                } else {
                    char* text = jsc_value_to_json(value, 0);
                    s->json = text ? text : "null";
                    g_free(text);
                }
                g_object_unref(value);
            }
            s->done = true;
        },
        &state);
    if (!wait_until([&] { return state.done; }))
        return base::fail("script did not finish");
    if (!state.error.empty())
        return base::fail(state.error);
    return nlohmann::json::parse(state.json);
}

std::size_t count_screen_pixels(unsigned rgb) {
    GdkWindow* root = gdk_get_default_root_window();
    int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (!shot)
        return 0;
    int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    std::size_t count = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows can be padded, so y steps by stride, not w * n. With 3 channels, pixel (2,1)
            // starts at stride + 6; bytes 2a 7a e2 match 0x2a7ae2.
            const guchar* p = px + y * stride + x * n;
            if (((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]) == rgb)
                ++count;
        }
    g_object_unref(shot);
    return count;
}

LoopbackHttp::LoopbackHttp(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    // Started in the body, when the members serve() uses are already constructed.
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttp::~LoopbackHttp() {
    // An idle server sees the flag within one 50 ms poll; the join keeps the members alive until
    // serve() has returned.
    stop_ = true;
    thread_.join();
}

std::vector<std::string> LoopbackHttp::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool LoopbackHttp::saw(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& r : requests_)
        if (r.starts_with(prefix))
            return true;
    return false;
}

void LoopbackHttp::serve() {
    while (!stop_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0)
                break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        // "GET /frame?x=1 HTTP/1.1" has spaces at 3 and 14, which gives the 10 characters
        // "/frame?x=1". Without a space the target is empty and is still recorded.
        auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(mu_);
            // Recorded before the answer goes out, so a client that has its response is already in
            // the list.
            requests_.push_back(target);
        }
        // The query is dropped for the lookup only; requests_ keeps the full target.
        std::string path = target.substr(0, target.find('?'));
        auto it = pages_.find(path);
        std::string body = it == pages_.end() ? "" : it->second;
        std::string head = std::string(it == pages_.end() ? "HTTP/1.0 404 Not Found"
                                                          : "HTTP/1.0 200 OK") +
                           "\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        std::string out = head + body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

}  // namespace zudad::gui::testing
