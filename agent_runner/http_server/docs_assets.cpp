/*
 * Hands out a fixed table of files linked into the binary, pairing each file's bytes with its name
 * and content type. A macro declares the array and size of each file, and callers get a span of
 * views, so no bytes are copied.
 */
#include "agent_runner/http_server/docs_assets.hpp"

#include <array>
#include <cstddef>

namespace agent_runner::http_server {

namespace embedded {
// The length needs its own symbol: an array declared without a bound has no sizeof, and PNG data
// can hold zero bytes.
#define MIREL_EMBEDDED(symbol)  \
    extern const char symbol[]; \
    extern const std::size_t symbol##_size;
MIREL_EMBEDDED(docs_index_html)
MIREL_EMBEDDED(docs_swagger_initializer_js)
MIREL_EMBEDDED(swagger_ui_css)
MIREL_EMBEDDED(index_css)
MIREL_EMBEDDED(swagger_ui_bundle_js)
MIREL_EMBEDDED(favicon_32x32_png)
MIREL_EMBEDDED(favicon_16x16_png)
MIREL_EMBEDDED(LICENSE)
MIREL_EMBEDDED(NOTICE)
#undef MIREL_EMBEDDED
}  // namespace embedded

std::span<const EmbeddedAsset> docs_assets() {
    using namespace embedded;
    // Static because the returned span points into it. The count must match the list: a tenth
    // entry would not compile, while a missing one would leave a blank asset at the end.
    static const std::array<EmbeddedAsset, 9> assets{{
        {"index.html", "text/html; charset=utf-8", {docs_index_html, docs_index_html_size}},
        {"swagger-initializer.js",
         "text/javascript; charset=utf-8",
         {docs_swagger_initializer_js, docs_swagger_initializer_js_size}},
        {"swagger-ui.css", "text/css; charset=utf-8", {swagger_ui_css, swagger_ui_css_size}},
        {"index.css", "text/css; charset=utf-8", {index_css, index_css_size}},
        {"swagger-ui-bundle.js",
         "text/javascript; charset=utf-8",
         {swagger_ui_bundle_js, swagger_ui_bundle_js_size}},
        {"favicon-32x32.png", "image/png", {favicon_32x32_png, favicon_32x32_png_size}},
        {"favicon-16x16.png", "image/png", {favicon_16x16_png, favicon_16x16_png_size}},
        {"LICENSE", "text/plain; charset=utf-8", {LICENSE, LICENSE_size}},
        {"NOTICE", "text/plain; charset=utf-8", {NOTICE, NOTICE_size}},
    }};
    return assets;
}

}  // namespace agent_runner::http_server
