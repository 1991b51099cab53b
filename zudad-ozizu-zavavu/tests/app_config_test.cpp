// Static configuration: the asset server's fallbacks and policy, the page's access rules and the
// opener's scope.
#include "zudad-ozizu-zavavu/config/app_config.hpp"

#include <gtest/gtest.h>

#include "zudad-ozizu-zavavu/config/embedded_assets.hpp"

namespace zudad::config {
namespace {

TEST(EmbeddedAssets, EveryPathFallsBackToAPageAndScriptsAreHashed) {
    const auto& assets = embedded_asset_map();
    auto page = serve_asset(assets, "/index.html");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_NE(page->bytes.find("<div id=\"root\""), std::string::npos);
    for (std::string_view path : {"/", "", "/settings", "/no/such/file.js", "/index.html?x=1#y"}) {
        auto r = serve_asset(assets, path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->path, "/index.html") << path;
        EXPECT_EQ(r->bytes, page->bytes) << path;
    }
    // Every script file is in the policy by its hash; inline scripts are not allowed.
    ASSERT_FALSE(assets.script_hashes.empty());
    auto csp = content_security_policy(assets);
    for (auto h : assets.script_hashes) {
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'") && h.size() == 53) << h;
        EXPECT_NE(csp.find(h), std::string::npos);
    }
    auto scripts = csp.substr(csp.find("script-src"));
    scripts = scripts.substr(0, scripts.find(';'));
    EXPECT_EQ(scripts.find("unsafe"), std::string::npos) << scripts;
}

TEST(EmbeddedAssets, DirectoryIndexAndHtmlSuffixAndTypes) {
    // A small map built by hand: "/docs" answers "/docs.html", "/guide" its index.
    static const unsigned char empty_brotli[] = {0x06};  // an empty Brotli stream
    const EmbeddedAsset entries[] = {
        {"/index.html", empty_brotli, 0},
        {"/docs.html", empty_brotli, 0},
        {"/guide/index.html", empty_brotli, 0},
        {"/assets/a.css", empty_brotli, 0},
    };
    EmbeddedAssets map{entries, {}};
    struct Case {
        std::string_view request, entry, type;
    };
    for (const Case& c : {Case{"/docs", "/docs.html", "text/html"},
                          Case{"/guide", "/guide/index.html", "text/html"},
                          Case{"/guide/", "/guide/index.html", "text/html"},
                          Case{"/assets/a.css", "/assets/a.css", "text/css"},
                          Case{"/assets/b.css", "/index.html", "text/html"}}) {
        auto r = serve_asset(map, c.request);
        ASSERT_TRUE(r) << c.request << ": " << r.error().message;
        EXPECT_EQ(r->path, c.entry) << c.request;
        EXPECT_EQ(r->mime_type, c.type) << c.request;
    }
    const EmbeddedAsset corrupt[] = {{"/index.html", entries[0].data, 10}};
    EXPECT_FALSE(serve_asset(EmbeddedAssets{corrupt, {}}, "/"));
}

TEST(AppConfig, PageAccessRules) {
    struct Case {
        std::string_view command, label;
        bool embedded, allowed;
    };
    for (const Case& c : {
             Case{"plugin:store|load", "main", true, true},
             Case{"plugin:updater|check", "main", true, true},
             Case{"plugin:window|inner_size", "main", true, true},
             Case{"plugin:app|version", "main", true, true},
             Case{"plugin:secret|get", "main", true, true},
             Case{"plugin:platform|post_json", "main", true, true},
             Case{"plugin:window|set_size", "main", true, false},
             Case{"plugin:shell|execute", "main", true, false},
             Case{"plugin:opener|open_path", "main", true, false},
             Case{"plugin:store", "main", true, false},
             Case{"plugin:store|load", "second", true, false},
             Case{"plugin:store|load", "main", false, false},
             Case{"services_restart_all", "second", false, true},  // own commands skip the rules
         }) {
        EXPECT_EQ(page_may_call(c.command, c.label, c.embedded), c.allowed)
            << c.command << " " << c.label << " " << c.embedded;
    }
    for (auto url : {"https://example.com", "HTTP://x", "mailto:a@b", "tel:123"})
        EXPECT_TRUE(opener_url_allowed(url)) << url;
    for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "", "https:/x"})
        EXPECT_FALSE(opener_url_allowed(url)) << url;
}

TEST(AppConfig, IdentityWindowAndUpdater) {
    const auto& c = app_config();
    EXPECT_EQ(kProductName, "Mirel Agent");
    EXPECT_EQ(kVersion, "0.1.60");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Mirel Agent");
    EXPECT_EQ(c.window.width, 960);
    EXPECT_EQ(c.window.height, 640);
    ASSERT_EQ(c.updater.endpoints.size(), 2u);
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/latest/latest.json"));
    EXPECT_TRUE(c.updater.endpoints[1].ends_with("releases/latest/download/latest.json"));
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    EXPECT_EQ(default_window_icon_rgba().size(), 4096u);
}

// The menu icons are the window icon's picture at other sizes: each pixel of the 32 px icon is the
// colour of the 4 x 4 block it covers at 128 px, but for a few pixels on the shapes' edges (the
// two sizes sample slightly different points).
TEST(AppConfig, LargerIconsDrawTheSamePicture) {
    const auto& small = default_window_icon_rgba();
    EXPECT_TRUE(std::equal(small.begin(), small.end(), window_icon_rgba(kIconSize).begin()));
    const auto large = window_icon_rgba(128);
    ASSERT_EQ(large.size(), 128u * 128 * 4);
    std::size_t opaque = 0, differing = 0;
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const auto* s = &small[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            const auto* l = &large[static_cast<std::size_t>(((y * 4 + 2) * 128 + x * 4 + 2) * 4)];
            differing += !std::equal(s, s + 4, l);
            opaque += s[3] != 0;
        }
    }
    EXPECT_GT(opaque, 300u);  // a tile, not an empty picture
    EXPECT_LE(differing, 32u);
}

}  // namespace
}  // namespace zudad::config
