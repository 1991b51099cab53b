#pragma once
// Files of the documentation page compiled into the binary (see agent_runner/CMakeLists.txt).
#include <span>
#include <string_view>

namespace agent_runner::http_server {

struct EmbeddedAsset {
    std::string_view name;  // file name below the page path, e.g. "swagger-ui.css"
    std::string_view content_type;
    std::string_view bytes;
};

// The page ("index.html"), its initializer, and the swagger-ui-dist files it loads.
std::span<const EmbeddedAsset> docs_assets();

}  // namespace agent_runner::http_server
