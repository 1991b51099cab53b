#include "base/util/given_secrets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/util/secret_text.hpp"
#include "base/util/text.hpp"

namespace base {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits, then letters, then at most two digits: "8080", "python3", "x86", "256color", "v1".
// Keys mix them more: "Pw9x7", "16C7e42F", "a1b2".
bool plain_part(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && is_digit(part[i]))
        ++i;
    while (i < part.size() && is_alpha(part[i]))
        ++i;
    const std::size_t letters_end = i;
    while (i < part.size() && is_digit(part[i]))
        ++i;
    return i == part.size() && i - letters_end <= 2;
}

// Calls `f` with each piece of `text` between any of `separators` (empty pieces too) until it
// answers false; whether it never did.
template <class F>
bool all_pieces(std::string_view text, std::string_view separators, F&& f) {
    for (std::size_t start = 0;;) {
        const auto end = text.find_first_of(separators, start);
        if (!f(text.substr(start, end == std::string_view::npos ? end : end - start)))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// Parts joined by '.', '_' or '-', each plain: "en_US.UTF-8", "npm-remote", "1.2.3".
bool plain_word(std::string_view word) {
    if (word.empty() || word.front() == '-' || word.front() == '.')
        return false;
    const bool word_chars = std::all_of(word.begin(), word.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '-';
    });
    return word_chars && all_pieces(word, "._-", plain_part);
}

bool signed_number(std::string_view value) {
    if (!value.empty() && (value.front() == '-' || value.front() == '+'))
        value.remove_prefix(1);
    return !value.empty() && is_digit(value.front()) && plain_word(value);
}

// A path that starts where paths start: any name is allowed (macOS puts spaces in them), but
// not what a shell would read as more than a path.
bool rooted_path(std::string_view value) {
    const bool rooted = value.starts_with('/') || value.starts_with("~/") || value == "~" ||
                        value.starts_with("./") || value.starts_with("../");
    if (!rooted)
        return false;
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f)
            return false;
        if (std::string_view("\"'`$;&|<>*?#=\\").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// "@scope" of a package in a path or a name.
bool scope_word(std::string_view word) {
    return word.size() > 1 && word.front() == '@' && plain_word(word.substr(1));
}

// "dist/index.js", "@scope/pkg": segments that are words.
bool relative_path(std::string_view value) {
    if (value.find('/') == std::string_view::npos)
        return false;
    bool first = true;
    return all_pieces(value, "/", [&first](std::string_view segment) {
        const bool scope = std::exchange(first, false) && scope_word(segment);
        return segment.empty() || segment == "." || segment == ".." || plain_word(segment) || scope;
    });
}

bool version_spec(std::string_view v) {
    if (v.empty())
        return false;
    for (const char c : v) {
        if (!is_alpha(c) && !is_digit(c) &&
            std::string_view(".^~<>=+_-*|").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// "pkg", "@scope/pkg", either with "@version"; "pkg==1.0" and the other pip comparisons.
bool package_name(std::string_view value) {
    // A single '=' is an assignment, not a comparison.
    if (const auto cmp = value.find_first_of("=<>~!"); cmp != std::string_view::npos && cmp > 0) {
        const bool comparison = value[cmp] != '=' || value.substr(cmp).starts_with("==");
        return comparison && plain_word(value.substr(0, cmp)) && version_spec(value.substr(cmp));
    }
    const auto at = value.rfind('@');
    std::string_view name = value;
    if (at != std::string_view::npos && at > 0) {
        if (!version_spec(value.substr(at + 1)))
            return false;
        name = value.substr(0, at);
    }
    if (name.starts_with('@')) {
        const auto slash = name.find('/');
        return slash != std::string_view::npos && scope_word(name.substr(0, slash)) &&
               plain_word(name.substr(slash + 1));
    }
    return plain_word(name);
}

bool plain_item(std::string_view item) {
    return plain_word(item) || signed_number(item) || rooted_path(item) || relative_path(item) ||
           package_name(item);
}

// Where the path of an address starts and ends; {npos, npos} for one without a path. The
// authority ends where URL parsers end it, at the first '/', '?' or '#' after "://"; without a
// scheme ("user:pw@host/path") after the last '@'.
std::pair<std::size_t, std::size_t> path_span(std::string_view value) {
    constexpr auto none = std::pair{std::string_view::npos, std::string_view::npos};
    if (!reads_as_address(value))
        return none;
    const auto scheme = value.find("://");
    const std::size_t authority =
        scheme != std::string_view::npos ? scheme + 3 : value.rfind('@') + 1;
    const auto start = value.find_first_of("/?#", authority);
    if (start == std::string_view::npos || value[start] != '/')
        return none;
    auto end = value.find_first_of("?#", start);
    if (end == std::string_view::npos)
        end = value.size();
    return {start, end};
}

bool plain_segment(std::string_view segment) {
    return segment.empty() || plain_word(segment) || scope_word(segment) ||
           (segment.starts_with('~') && plain_word(segment.substr(1)));
}

void append(std::vector<std::string>& out, std::vector<std::string> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
}

}  // namespace

bool is_plain_value(std::string_view value) {
    if (value.empty() || plain_item(value))
        return true;
    // "host:port", "/usr/bin:/bin", "a,b": each item plain. An address is not a list.
    if (value.find("://") != std::string_view::npos || value.find('@') != std::string_view::npos)
        return false;
    bool any = false;
    return all_pieces(value, ":,",
                      [&any](std::string_view item) {
                          any = any || !item.empty();
                          return item.empty() || plain_item(item);
                      }) &&
           any;
}

std::vector<std::string> address_path_tokens(std::string_view value) {
    std::vector<std::string> out;
    const auto [start, end] = path_span(value);
    if (start == std::string_view::npos)
        return out;
    all_pieces(value.substr(start + 1, end - start - 1), "/", [&out](std::string_view segment) {
        if (!plain_segment(segment))
            out.emplace_back(segment);
        return true;
    });
    return out;
}

std::string mask_address_path_tokens(std::string_view value) {
    const auto [start, end] = path_span(value);
    if (start == std::string_view::npos)
        return std::string(value);
    std::string out(value.substr(0, start));
    all_pieces(value.substr(start + 1, end - start - 1), "/", [&out](std::string_view segment) {
        out += '/';
        out += plain_segment(segment) ? segment : std::string_view("***");
        return true;
    });
    out += value.substr(end);
    return out;
}

std::vector<std::string> address_parts(std::string_view value) {
    auto out = address_secrets(value);
    append(out, address_path_tokens(value));
    return out;
}

std::vector<std::string> connection_string_secrets(std::string_view value) {
    std::vector<std::string> out;
    // An address's '=' ("https://oauth2:cHc=@host/") makes no pair.
    if (value.find('=') == std::string_view::npos || reads_as_address(value))
        return out;
    all_pieces(value, ";", [&out](std::string_view piece) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            return true;
        const auto name = trim_ascii(piece.substr(0, eq));
        auto secret = trim_ascii(piece.substr(eq + 1));
        if (secret.size() >= 2 && (secret.front() == '"' || secret.front() == '\'') &&
            secret.back() == secret.front())
            secret = secret.substr(1, secret.size() - 2);
        const bool plain_name = std::all_of(name.begin(), name.end(), [](char c) {
            return is_alpha(c) || is_digit(c) || c == ' ' || c == '_' || c == '-' || c == '.';
        });
        if (!name.empty() && plain_name && !secret.empty() && looks_secret_key(name))
            out.emplace_back(secret);
        return true;
    });
    return out;
}

std::string_view scheme_credential(std::string_view value) {
    static constexpr std::array<std::string_view, 12> kSchemes = {
        "bearer", "basic", "token", "bot",    "digest",  "negotiate",
        "ntlm",   "oauth", "jwt",   "apikey", "api-key", "dpop"};
    const auto trimmed = trim_ascii(value);
    const auto space = trimmed.find_first_of(" \t");
    if (space == std::string_view::npos)
        return {};
    const auto word = trimmed.substr(0, space);
    for (const auto scheme : kSchemes) {
        if (iequals_ascii(word, scheme))
            return trim_ascii(trimmed.substr(space));
    }
    return {};
}

std::vector<std::string> named_value_secrets(std::string_view name, std::string_view value,
                                             bool given) {
    std::vector<std::string> out;
    if (value.empty())
        return out;
    const bool address = reads_as_address(value);
    if (looks_secret_key(name) || (given && !address && !is_plain_value(value))) {
        out.emplace_back(value);
        if (const auto credential = scheme_credential(value); !credential.empty())
            out.emplace_back(credential);
    }
    if (address)
        append(out, address_parts(value));
    append(out, connection_string_secrets(value));
    return out;
}

}  // namespace base
