/*
 * Reads version texts in two ways and ranks the results. The strict parser cuts a text into build,
 * pre-release and core and rejects it at the first malformed piece, while the lenient reader turns
 * what it can't read into 0 and never fails. Both split on dots with the same helper, and the
 * minimum-version check compares two lenient readings.
 */
#include "base/util/semver.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/util/text.hpp"

namespace base {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ident_chars(std::string_view s) {
    return !s.empty() && s.find_first_not_of(
                             "0123456789abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string_view::npos;
}

// Refuses a leading zero ("01") but takes "0" itself; a number too large for 64 bits fails in
// from_chars.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

// Keeps empty pieces, so "1..2" gives "1", "", "2" and an empty text gives one empty piece; the
// strict callers rely on this to reject stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // Without a further dot the count is huge, and substr clamps it to the rest of the text.
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
    const bool na = all_digits(a);
    const bool nb = all_digits(b);
    if (na && nb) {
        // Numeric identifiers have no leading zeros, so length then text orders them.
        if (a.size() != b.size()) {
            // "9" ranks below "10" by length alone, so digit runs of any length compare without
            // overflow.
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (na != nb) {
        // A numeric identifier ranks below one with letters or hyphens.
        return na ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    auto bad = [&] { return fail("invalid version '{}'", text); };
    std::string_view rest = text;
    SemVer v;
    // The build part must go first, since it may hold hyphens: in "1.0.0+a-b" the '-' starts no
    // pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (const auto id : split_dots(rest.substr(plus + 1))) {
            if (!ident_chars(id))
                return bad();
            v.build.emplace_back(id);
        }
        rest = rest.substr(0, plus);
    }
    // Only the first '-' separates, so "1.0.0-x-y" has the single identifier "x-y".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (const auto id : split_dots(rest.substr(dash + 1))) {
            if (!ident_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
                return bad();
            }
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch)) {
        return bad();
    }
    return v;
}

SemVer SemVer::release_of(std::string_view text) {
    const auto pieces = split_dots(text);
    auto number = [](std::string_view s) -> std::uint64_t {
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole piece must be a number that fits 32 bits; "v1" or a larger number gives 0.
        return ec == std::errc() && end == s.data() + s.size() ? n : 0;
    };
    SemVer v;
    if (pieces.size() > 0)
        v.major = number(trim_ascii(pieces[0]));
    if (pieces.size() > 1)
        v.minor = number(trim_ascii(pieces[1]));
    if (pieces.size() > 2)
        v.patch = number(pieces[2].substr(0, pieces[2].find_first_not_of("0123456789")));
    return v;
}

bool version_at_least(std::string_view version, std::string_view required) {
    return SemVer::release_of(version) >= SemVer::release_of(required);
}

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty())
        out += fmt::format("-{}", fmt::join(pre, "."));
    if (!build.empty())
        out += fmt::format("+{}", fmt::join(build, "."));
    return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0) {
        return c;
    }
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() || b.pre.empty()) {
        // false orders before true, so the side without a pre-release is greater, and two releases
        // are equal.
        return a.pre.empty() <=> b.pre.empty();
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        if (auto c = compare_ident(a.pre[i], b.pre[i]); c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal the longer list wins: "alpha" < "alpha.1".
    return a.pre.size() <=> b.pre.size();
}

}  // namespace base
