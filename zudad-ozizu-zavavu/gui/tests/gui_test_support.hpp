#pragma once
// Helpers of the GUI tests: an asset map built from strings, waiting on the GTK main loop for a
// condition (never a fixed sleep), calling page script, a loopback HTTP server.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/tests/loopback_listener.hpp"
#include "zudad-ozizu-zavavu/config/embedded_assets.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace zudad::gui::testing {

class TestAssets {
  public:
    // files: path ("/index.html") -> content; script files get their CSP hash.
    explicit TestAssets(std::map<std::string, std::string> files);
    const config::EmbeddedAssets& map() const { return assets_; }

  private:
    std::vector<std::string> paths_, packed_, hashes_;
    std::vector<config::EmbeddedAsset> entries_;
    std::vector<std::string_view> hash_views_;
    config::EmbeddedAssets assets_;
};

// Iterates the default main context until pred() holds or the limit passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until the view has finished loading its current page.
bool wait_loaded(WebKitWebView* view);

// Runs an async function body in the page's world and answers its JSON result.
base::Result<nlohmann::json> call_js(WebKitWebView* view, const std::string& body);

// A root-window screenshot: the number of pixels of exactly this colour.
std::size_t count_screen_pixels(unsigned rgb);

// Loopback HTTP/1.0 server on an ephemeral port: answers `pages` by path, records every request
// line's target.
class LoopbackHttp {
  public:
    explicit LoopbackHttp(std::map<std::string, std::string> pages);
    ~LoopbackHttp();
    int port() const { return listener_.port(); }
    std::vector<std::string> requests() const;
    bool saw(std::string_view prefix) const;

  private:
    void serve();
    std::map<std::string, std::string> pages_;
    proc_test::LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace zudad::gui::testing
