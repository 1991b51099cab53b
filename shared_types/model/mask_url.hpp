#pragma once
// Masking of URLs for log lines: the endpoint stays recognisable, credentials do not reach logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shared_types {

// The parts of a URL that a log line keeps, normalised as a WHATWG URL parser (browsers, Node's
// `URL`) gives them: lower-case scheme and host, IDNA host in ASCII form, IP addresses in their
// canonical text, the scheme's default port dropped, "/" as the least path of http(s) URLs.
struct LoggableUrl {
    std::string scheme;                 // without ":"
    std::string host;                   // empty when the URL has none; IPv6 in brackets
    std::optional<std::uint16_t> port;  // only a non-default port
    std::string path;
    std::optional<std::string> query;  // without "?"; present but empty for a bare "?"
};

// nullopt when the text is not a URL.
std::optional<LoggableUrl> parse_loggable_url(std::string_view text);

// scheme://masked-host[:port]path[?query] without user information or fragment; the host keeps
// its first 3 and last 3 (up to 10 characters) or last 6 characters; values of query parameters
// whose name looks secret become "***". "***" for text that is not a URL or has no host.
std::string mask_url(std::string_view url);

}  // namespace shared_types
