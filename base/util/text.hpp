#pragma once
// Small ASCII text helpers for protocol fields (header values, tokens) and tool output.
#include <algorithm>
#include <string_view>

namespace base {

// Without leading and trailing blanks (spaces and tabs, HTTP's optional whitespace).
inline std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
inline std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Equal when ASCII letters are compared without case.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace base
