/*
 * Rewrites a URL so that a log line can show where a call goes without its user information, its
 * fragment or the values of secret-looking query parameters. mask_url parses the text with
 * parse_loggable_url and rebuilds it from the parsed parts, shortening the host and hiding query
 * values on the way. The parser takes off scheme and fragment, then parse_authority cuts out host
 * and port, and parse_host picks the IPv6, IPv4, domain or opaque form. A host or port that cannot
 * be parsed makes the whole URL fail, which mask_url turns into "***".
 */
#include "shared_types/model/mask_url.hpp"

#include "base/util/hex.hpp"
#include "base/util/utf8.hpp"
#include "shared_types/model/secret_mask.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace shared_types {
namespace {

// ---- small text helpers ----------------------------------------------------------------------

bool is_c0_or_space(unsigned char c) {
    return c <= 0x20;
}
bool is_alpha(char c) {
    // The cast is needed because the ctype functions are undefined for negative values, which a
    // plain char holding a UTF-8 byte may have.
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
char lower(char c) {
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
    // through untouched.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

using base::hex_value;
using base::percent_decode;

// Percent-encodes bytes in `set` and every byte outside printable ASCII.
template <class Pred>
std::string percent_encode(std::string_view s, Pred in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Reading bytes as unsigned keeps those from 0x80 up positive, so they meet the c > 0x7E test
    // and index kHex correctly: the two bytes of "é" become %C3%A9. '%' is printable and in none
    // of the sets below, so escapes already in the text are not encoded twice.
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E || in_set(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool in_path_set(unsigned char c) {
    return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
           c == '{' || c == '}';
}
bool in_query_set(unsigned char c) {
    return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
    // The apostrophe is escaped for special schemes only: "it's" becomes "it%27s" in an http query
    // but stays as written under an unknown scheme.
    return in_query_set(c) || c == '\'';
}

// RFC 3492 encoding of one label with non-ASCII code points ("xn--" prefix added by the caller).
std::optional<std::string> punycode_encode(const std::u32string& input) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    // Computes the next bias from the delta just written. The first delta also carries the jump up
    // from 0x80 and is usually large, so it is divided by 700 instead of 2.
    auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };

    std::string out;
    // ASCII characters are copied first, in order, and b counts them. The hyphen separates them
    // from the encoded rest, so "bücher" starts as "bcher-" and ends as "bcher-kva".
    for (char32_t c : input) {
        if (c < 0x80)
            out += static_cast<char>(c);
    }
    const std::uint32_t b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    if (b > 0)
        out += '-';
    std::uint32_t n = 0x80, delta = 0, bias = 72;
    while (h < input.size()) {
        // Each round takes the smallest code point not handled yet. One at or above n must exist
        // while h is below the input size.
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input) {
            if (c >= n && c < m)
                m = c;
        }
        // Tests by division that the multiplication and addition below cannot wrap 32 bits. A
        // label that would overflow is refused, not encoded wrongly.
        if ((m - n) > (0xFFFFFFFF - delta) / (h + 1))
            return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n)
                ++delta;
            if (c == n) {
                // Writes delta as digits, each with a threshold t that follows the bias; a digit
                // below its threshold ends the number. For a lone "ü" delta is 0xFC - 0x80 = 124:
                // 1 + 123 % 35 = 19 gives 't', the remaining q = 3 gives 'd' and the final 0 gives
                // 'a', so the result is "tda".
                std::uint32_t q = delta;
                for (std::uint32_t k = base;; k += base) {
                    const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                    if (q < t)
                        break;
                    out += digit(t + (q - t) % (base - t));
                    q = (q - t) / (base - t);
                }
                out += digit(q);
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

// ---- hosts -------------------------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view in) {
    // index is the next piece to fill; compress is the index just after the "::", or -1 if none
    // was seen. The "::" takes up one piece itself, so it stands for at least one zero.
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reading past the end yields '\0', which is no hex digit, colon or dot, so the lookahead
    // needs no bounds checks of its own.
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        compress = ++index;
    }
    while (p < in.size()) {
        if (index == 8)
            return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1)
                return std::nullopt;
            ++p;
            compress = ++index;
            continue;
        }
        std::uint32_t value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (index > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_digit(at(p)))
                    return std::nullopt;
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A part may be 0 but may not start with 0, so "01" is refused here and
                        // not read as octal.
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(
                    pieces[static_cast<std::size_t>(index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++index;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size())
                return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
        ++index;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, last one first, which leaves the zeros in
        // the gap. "1::2" fills pieces 0 and 2 and ends with index 3 and compress 2, so one swap
        // puts the 2 into piece 7.
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(index)],
                      pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return std::nullopt;
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0)
            continue;
        ignore0 = false;
        if (i == best) {
            // After the first piece one colon is enough, because the piece before has already
            // written the other: 1, six zeros and 2 give "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const auto v = pieces[static_cast<std::size_t>(i)];
        std::string hex;
        // Drops leading zeros but writes the last digit in any case, so 0x0102 becomes "102" and 0
        // becomes "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const char d = kHex[(v >> shift) & 0xF];
            if (!hex.empty() || d != '0' || shift == 0)
                hex += d;
        }
        out += hex;
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// One part of an IPv4 address: decimal, 0x hex or 0 octal. nullopt if not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" counts as zero. A lone "0" keeps radix 10, since the octal branch needs a second
    // character.
    if (s.empty())
        return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) {
            d = hex_value(c);
        } else if (radix != 16 && is_digit(c) && (c - '0') < radix) {
            d = c - '0';
        } else {
            return std::nullopt;
        }
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap of 2^40 - 1 lies above the largest limit in parse_ipv4, 2^32, and one more digit
        // from there cannot overflow 64 bits, however long the input is.
        if (v > 0xFFFFFFFFFFull)
            v = 0xFFFFFFFFFFull;  // saturate; anything this large fails
    }
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    // An empty text gives one empty part, so callers may use back() without a check. The views
    // point into s, which must outlive them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string_view::npos ? s.npos : pos - start));
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    // One trailing dot is ignored here and in parse_ipv4 alike, so "1.2.3.4." still counts as an
    // address.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           lower(last[1]) == 'x';
}

// nullopt: failure. Called only for hosts that end in a number.
std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // The last part fills all the bytes that the parts before it leave. "127.1" has two parts, so
    // the 1 only has to be below 2^24, and 127 * 2^24 + 1 prints as 127.0.0.1. With one to four
    // parts the shift stays between 8 and 32.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

bool is_forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Domain to ASCII: lower-case ASCII, "xn--" labels for non-ASCII ones. Full Unicode mapping
// (case folding of non-ASCII letters, NFC) is not done; such hosts keep their code points.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    bool first = true;
    for (auto label : split(domain, '.')) {
        if (!first)
            out += '.';
        first = false;
        const bool ascii = std::all_of(label.begin(), label.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            out += to_lower(label);
            continue;
        }
        auto cps = base::decode_utf8(label);
        if (!cps)
            return std::nullopt;
        // punycode_encode copies ASCII characters as they are, so capitals in a mixed label must
        // be lowered first: "Bücher" and "bücher" both give "xn--bcher-kva".
        for (auto& c : *cps) {
            if (c < 0x80)
                c = static_cast<char32_t>(lower(static_cast<char>(c)));
        }
        auto encoded = punycode_encode(*cps);
        if (!encoded)
            return std::nullopt;
        out += "xn--" + *encoded;
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails this test too, so the substr below has at least two characters to work
        // on.
        if (input.back() != ']')
            return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input) {
            if (is_forbidden_host_char(c))
                return std::nullopt;
        }
        // Hosts of other schemes stay opaque: they are not decoded, lower-cased or read as
        // numbers; only control and non-ASCII bytes are escaped.
        return percent_encode(input, [](unsigned char) { return false; });
    }
    // Decoding comes before the checks so that an escaped character is judged as itself:
    // "ex%61mple.com" becomes "example.com", while "a%2Fb" yields a '/' and is refused.
    const std::string decoded = percent_decode(input);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty())
        return std::nullopt;
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_char(c))
            return std::nullopt;
    }
    if (ends_in_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// ---- the URL -----------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    // file has no default port, yet it follows the special rules for backslashes, hosts and
    // queries.
    return default_port(scheme).has_value() || scheme == "file";
}

bool is_single_dot(std::string_view s) {
    return s == "." || to_lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
    // Escaped dots count as dots, in upper or lower case, so "/a/%2E%2e/b" shortens to "/b" just
    // as "/a/../b" does.
    const auto l = to_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string normalise_path(std::string_view raw, bool special) {
    std::string path(raw);
    if (special)
        std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty())
        return special ? "/" : "";
    std::vector<std::string> segments;
    const auto parts = split(std::string_view(path).substr(1), '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (is_double_dot(parts[i])) {
            // At the root there is nothing to remove, so the ".." is ignored. As the last part it
            // leaves an empty segment, which writes the closing slash: "/a/b/.." gives "/a/".
            if (!segments.empty())
                segments.pop_back();
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(parts[i])) {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(percent_encode(parts[i], in_path_set));
        }
    }
    std::string out;
    for (const auto& s : segments)
        out += "/" + s;
    return out.empty() ? "/" : out;
}

bool looks_secret(std::string_view name) {
    // The name is decoded for the test only, so that "api%5Fkey" is judged as "api_key"; the log
    // line keeps the name as it was written.
    return looks_secret_key(percent_decode(name));
}

std::string mask_query(std::string_view query) {
    std::string out;
    bool first = true;
    // Pairs are split while still escaped, so a "%26" inside a value does not start a new pair.
    for (auto pair : split(query, '&')) {
        if (!first)
            out += '&';
        first = false;
        const auto eq = pair.find('=');
        // The first '=' splits the pair, so a value that contains more of them is hidden whole. A
        // parameter without '=' has no value and is copied.
        if (eq != std::string_view::npos && looks_secret(pair.substr(0, eq))) {
            out += pair.substr(0, eq);
            out += "=***";
        } else {
            out += pair;
        }
    }
    return out;
}

std::string mask_host(const std::string& host) {
    const std::size_t n = host.size();  // ASCII after parsing: characters are bytes
    if (n <= 6 || host == "localhost")
        return host;
    // "api.test" has 8 characters and becomes "api***est"; "example.com" has 11 and becomes
    // "exa***le.com". Shorter hosts have returned above, so the two kept ends never overlap.
    const std::size_t tail = n <= 10 ? 3 : 6;
    return host.substr(0, 3) + "***" + host.substr(n - tail);
}

template <class IsSlash>
bool parse_authority(std::string_view& rest, LoggableUrl& url, bool special, IsSlash is_slash) {
    // Takes the authority off the front of rest and leaves path and query to the caller. '#' needs
    // no test because the caller has already removed the fragment.
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?')
        ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' counts, so a password that holds one itself goes as well: "u:p@q@host" leaves
    // "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    bool in_brackets = false;
    // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" splits at the colon after
    // the ']'.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            in_brackets = true;
        if (authority[i] == ']')
            in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            break;
        }
    }
    // Special schemes other than file need a host. The rest may go without one, but then a port is
    // refused.
    if (host_text.empty()) {
        if (special && url.scheme != "file")
            return false;
        if (!port_text.empty())
            return false;
    } else {
        auto host = parse_host(host_text, special);
        if (!host)
            return false;
        url.host = std::move(*host);
        if (url.scheme == "file" && url.host == "localhost")
            url.host.clear();
    }
    if (!port_text.empty()) {
        if (url.scheme == "file")
            return false;
        // Checking the range after each digit keeps the sum from overflowing on long input.
        // Leading zeros are accepted: "0443" is 443.
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c))
                return false;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535)
                return false;
        }
        // An empty optional differs from any number, so a scheme without a default port keeps the
        // one given: 443 is dropped for https but kept for an unknown scheme.
        if (default_port(url.scheme) != port)
            url.port = static_cast<std::uint16_t>(port);
    }

    return true;
}

}  // namespace

std::optional<LoggableUrl> parse_loggable_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    // The views taken below point into this string, so it must live until the parts have been
    // copied into url.
    std::string in;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            in += c;
    }

    // "example.com/x" has no colon and is no URL. "localhost:80" does parse, but with "localhost"
    // as its scheme and no host, so mask_url shows "***" for it.
    const auto colon = in.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(in[0]))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = in[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    LoggableUrl url;
    url.scheme = to_lower(std::string_view(in).substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(in).substr(colon + 1);

    // Fragment is never kept.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);

    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = true;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
    } else {
        has_authority = false;  // no host; for file URLs the host is empty too
    }
    if (has_authority && !parse_authority(rest, url, special, is_slash))
        return std::nullopt;

    const auto q = rest.find('?');
    const auto path = rest.substr(0, q);
    url.path = has_authority || special || path.starts_with('/')
                   ? normalise_path(path, special)
                   : percent_encode(path, [](unsigned char) { return false; });
    if (q != std::string_view::npos) {
        url.query = special ? percent_encode(rest.substr(q + 1), in_special_query_set)
                            : percent_encode(rest.substr(q + 1), in_query_set);
    }
    return url;
}

std::string mask_url(std::string_view text) {
    const auto url = parse_loggable_url(text);
    if (!url || url->host.empty())
        return "***";
    // The line is built from the parsed parts and not from the text, so user information and
    // fragment, for which LoggableUrl has no field, cannot slip in.
    std::string out = url->scheme + "://" + mask_host(url->host);
    if (url->port)
        out += ":" + std::to_string(*url->port);
    out += url->path;
    if (url->query)
        out += "?" + mask_query(*url->query);
    return out;
}

}  // namespace shared_types
