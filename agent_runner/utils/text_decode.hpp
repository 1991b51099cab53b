#pragma once
// Decoding of fetched text the way browsers do it: charset labels and decoders of the WHATWG
// Encoding Standard (through glibc iconv), a byte-order mark overriding the label, invalid bytes
// replaced rather than refused.
#include <optional>
#include <string>
#include <string_view>

namespace agent_runner {

// The encoding's canonical name ("UTF-8", "GBK", "windows-1252", ...) for a charset label,
// matched without case and surrounding ASCII whitespace; nullopt for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value (quotes removed), nullopt when there is none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// UTF-8 text of `bytes`: a leading BOM (UTF-8, UTF-16LE/BE) decides and is dropped; otherwise the
// labelled encoding, UTF-8 when the label is absent or unknown. Invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset_label);

}  // namespace agent_runner
