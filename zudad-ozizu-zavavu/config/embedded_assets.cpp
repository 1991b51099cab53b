/*
 * Answers page requests from the compiled-in files and builds the policy text for the page.
 * serve_asset reduces the request to a key, tries a series of entry names, and unpacks the entry
 * it finds anew on every request, as nothing is cached. The media type comes from the entry that
 * answered, not from the requested path.
 */
#include "zudad-ozizu-zavavu/config/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zudad::config {
namespace {

// The pointer refers into the caller's entries and is valid only as long as they are. Paths
// compare exactly, case included.
const EmbeddedAsset* find_entry(const EmbeddedAssets& assets, std::string_view path) {
    for (const auto& e : assets.entries)
        if (e.path == path)
            return &e;
    return nullptr;
}

std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, while
    // "/app.min.js" has "js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return path.substr(dot + 1);
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    // Keep the length equal to the number of rows. A spare row would hold empty strings, match a
    // path without extension and return an empty type instead of the default below.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain"},
    }};
    auto ext = extension_of(path);
    for (const auto& [e, type] : kTypes)
        if (e == ext)
            return type;
    return "application/octet-stream";
}

base::Result<std::string> brotli_decompress(std::span<const unsigned char> data,
                                            std::size_t expected_size) {
    std::string out(expected_size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t decoded = expected_size;
    auto rc = ::BrotliDecoderDecompress(data.size(), data.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
    // A successful decode can still be short: 90 bytes where 100 were recorded would leave zeros
    // at the end, so the count is checked too.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size)
        return base::fail("embedded asset does not decompress");
    return out;
}

base::Result<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view path) {
    std::string key(path);
    // The query and fragment are not part of an entry's name: "/app.js?v=2" looks up "/app.js".
    auto q = key.find_first_of("?#");
    if (q != std::string::npos)
        key.resize(q);
    if (key.empty() || key.front() != '/')
        key.insert(key.begin(), '/');
    const EmbeddedAsset* entry = find_entry(assets, key);
    if (!entry)
        entry = find_entry(assets, key + ".html");
    if (!entry) {
        std::string dir = key;
        // "/docs/" becomes "/docs" and then "/docs/index.html"; "/" becomes empty and then
        // "/index.html", without a doubled slash.
        while (!dir.empty() && dir.back() == '/')
            dir.pop_back();
        entry = find_entry(assets, dir + "/index.html");
    }
    // An unknown path gets the start page, not an error. This holds for a missing script or image
    // too, which is then answered as text/html.
    if (!entry)
        entry = find_entry(assets, "/index.html");
    if (!entry)
        return base::fail("no page among the embedded assets");
    auto bytes = brotli_decompress(entry->data, entry->size);
    if (!bytes)
        return std::unexpected(bytes.error());
    // For "/settings" answered by "/settings.html", the entry's path gives text/html where the
    // request would give the default type.
    return ServedAsset{std::string(entry->path), std::string(mime_type_for(entry->path)),
                       std::move(*bytes)};
}

std::string content_security_policy(const EmbeddedAssets& assets) {
    // The scheme is named besides 'self': WebKit does not match 'self' for a custom scheme.
    std::string scripts = "script-src 'self' mirel:";
    // Each hash is added as it stands, so it must already carry its single quotes.
    for (auto h : assets.script_hashes) {
        scripts += ' ';
        scripts += h;
    }
    // Styles stay open to inline rules: the component kit injects its styles at run time.
    return "default-src 'self' mirel:; " + scripts +
           "; style-src 'self' mirel: 'unsafe-inline'; img-src 'self' mirel: data: blob:;"
           " font-src 'self' mirel: data:; connect-src 'self' mirel:; object-src 'none';"
           " base-uri 'self'; frame-src 'self' mirel:; form-action 'self'";
}

}  // namespace zudad::config
