#pragma once
// The built web UI, compiled into the executable: one Brotli-compressed entry per file of the
// front end's build directory, keyed by "/" + its relative path, plus the CSP hash text of every
// script file ("'sha256-<base64>'"). The map itself is generated at build time.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zudad::config {

struct EmbeddedAsset {
    std::string_view path;                  // "/index.html"
    std::span<const unsigned char> data;    // Brotli-compressed bytes
    std::size_t size;                       // bytes when decompressed
};

struct EmbeddedAssets {
    std::span<const EmbeddedAsset> entries;
    std::span<const std::string_view> script_hashes;
};

// The generated map of this build (the web UI, or a minimal stand-in page).
const EmbeddedAssets& embedded_asset_map();

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string mime_type;
    std::string bytes;
};

// Finds a page request's entry: the path itself, then with ".html", then with "/index.html",
// finally the page "/index.html"; answers the decompressed bytes and the extension's type.
// Fails only when the map has no page at all or an entry does not decompress.
base::Result<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view path);

// The content-security policy the page is served with: own-origin scripts plus the hashes of the
// embedded script files.
std::string content_security_policy(const EmbeddedAssets& assets);

// Brotli helpers shared by the build tool and the server.
base::Result<std::string> brotli_decompress(std::span<const unsigned char> data,
                                            std::size_t expected_size);

std::string_view mime_type_for(std::string_view path);

}  // namespace zudad::config
