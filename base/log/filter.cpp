/*
 * Parses comma-separated directives into targets with levels and decides from them whether a
 * record is logged. parse() sorts the list by target length, longest first, and enabled() relies
 * on that order because the first match decides. A directive without a target matches every record
 * and sorts last, which makes it the default.
 */
#include "base/log/filter.hpp"

#include <algorithm>
#include <cctype>

#include "base/util/text.hpp"
#include "base/util/utf8.hpp"

namespace base::log {

std::string_view padded_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    // A value none of the cases covers still gives a name of five columns.
    return "?????";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    std::string lower(text);
    // Taking each character as unsigned char keeps bytes from 0x80 up from reaching tolower as
    // negative values, which it does not accept.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace" || lower == "5")
        return LevelFilter::Trace;
    if (lower == "debug" || lower == "4")
        return LevelFilter::Debug;
    if (lower == "info" || lower == "3")
        return LevelFilter::Info;
    if (lower == "warn" || lower == "2")
        return LevelFilter::Warn;
    if (lower == "error" || lower == "1")
        return LevelFilter::Error;
    if (lower == "off" || lower == "0")
        return LevelFilter::Off;
    return std::nullopt;
}

bool target_matches(std::string_view target, std::string_view prefix) noexcept {
    if (!target.starts_with(prefix)) {
        return false;
    }
    // The prefix must end at a whole segment: "net" matches "net" and "net::http" but not
    // "network".
    const std::string_view rest = target.substr(prefix.size());
    return rest.empty() || rest.starts_with("::");
}

namespace {

bool target_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // '[' and '=' are left out, so a target ends where a span selector or level begins. Bytes from
    // 0x80 up are let in to keep UTF-8 names whole.
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || u >= 0x80;
}

struct Parsed {
    std::string target;
    bool has_span = false;
    LevelFilter level = LevelFilter::Trace;
};

// One directive: a bare level, or up to one target and one "[...]" span selector in either
// order, then optionally "=" and a level (a missing level means trace).
std::optional<Parsed> parse_directive(std::string_view d) {
    // Tried first, so "info" or "3" alone is a level and not a target; "info=debug" fails here and
    // is read as a target named "info".
    if (auto lvl = parse_level_filter(d)) {
        return Parsed{"", false, *lvl};
    }
    Parsed p;
    std::string_view rest = d;
    bool have_target = false;
    // "net[req]=debug" takes "net" in the first round and "[req]" in the second, leaving "=debug".
    // A repeated part or a character that fits neither kind rejects the directive.
    for (int part = 0; part < 2 && !rest.empty() && rest.front() != '='; ++part) {
        if (rest.front() == '[') {
            const auto close = rest.find(']');
            if (p.has_span || close == std::string_view::npos)
                return std::nullopt;
            p.has_span = true;
            rest.remove_prefix(close + 1);
        } else {
            std::size_t n = 0;
            while (n < rest.size() && target_char(rest[n]))
                ++n;
            if (n == 0 || have_target)
                return std::nullopt;
            p.target = std::string(rest.substr(0, n));
            have_target = true;
            rest.remove_prefix(n);
        }
    }
    // A directive that begins with '=' skips the loop and ends here.
    if (!have_target && !p.has_span)
        return std::nullopt;
    if (rest.empty())
        return p;
    if (rest.front() != '=')
        return std::nullopt;
    rest.remove_prefix(1);
    // "net=" is treated like "net": the level stays at Trace.
    if (rest.empty())
        return p;
    auto lvl = parse_level_filter(rest);
    if (!lvl)
        return std::nullopt;
    p.level = *lvl;
    return p;
}

}  // namespace

Filter Filter::at(LevelFilter level) {
    Filter f;
    f.directives_.push_back({"", level});
    return f;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter f;
    std::size_t start = 0;
    // After a trailing comma `start` equals the size; substr then gives an empty piece, which is
    // skipped like any other blank one.
    while (start <= directives.size()) {
        const auto comma = directives.find(',', start);
        const auto piece = base::trim_ascii(directives.substr(start, comma - start));
        if (!piece.empty()) {
            auto d = parse_directive(piece);
            // One malformed directive rejects the whole string, not just its own piece.
            if (!d) {
                return std::nullopt;
            }
            // Directives with a span are checked for syntax but not stored, so "net[req]=trace"
            // does not raise the level for all of "net".
            if (!d->has_span) {
                f.directives_.push_back({std::move(d->target), d->level});
            }
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // Most specific first; among equals the later directive wins (stable sort keeps order,
    // so reverse before sorting).
    std::ranges::reverse(f.directives_);
    // For "net=info,net=debug" the reversal puts debug first, and the equal lengths keep it there,
    // so enabled() finds debug.
    std::ranges::stable_sort(f.directives_, std::greater<>{},
                             [](const Directive& d) { return d.target.size(); });
    return f;
}

Filter Filter::from_env_value(const char* value) {
    // The null test must come first, as both later steps read through the pointer.
    if (value == nullptr || !is_valid_utf8(value)) {
        return at(LevelFilter::Info);
    }
    if (*value == '\0') {
        // A filter without directives enables nothing, unlike an unset variable, which gives Info.
        return Filter{};
    }
    if (auto f = parse(value)) {
        return std::move(*f);
    }
    return at(LevelFilter::Info);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    for (const Directive& d : directives_) {
        if (d.target.empty() || target_matches(target, d.target)) {
            // The first match is final even when it refuses: under "info,net=error" an Info record
            // from "net" is dropped although the default would admit it.
            return passes(level, d.level);
        }
    }
    return false;
}

LevelFilter Filter::max_level() const noexcept {
    auto most = LevelFilter::Off;
    // Lower LevelFilter values let more through, so the minimum is the most verbose level of the
    // list. It is an upper bound only, since a single target may be stricter; an empty list gives
    // Off.
    for (const Directive& d : directives_)
        most = std::min(most, d.level);
    return most;
}

}  // namespace base::log
