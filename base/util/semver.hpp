#pragma once
// Semantic versions (semver 2.0): parsing and precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // build metadata, ignored by comparisons

    // Strict "MAJOR.MINOR.PATCH[-pre][+build]": no leading zeros in numbers, no empty
    // identifiers, no "v" prefix (strip it first where a tool prints one).
    static Result<SemVer> parse(std::string_view text);

    // The release of a version text as tools print it, read leniently: up to three numbers
    // separated by '.', white space around the first two ignored, the third taken up to its first
    // non-digit ("0.5.0-beta" -> 0.5.0); a missing or unreadable number is 0. Never fails and
    // never has a pre-release, so it ranks against strict versions by its numbers alone.
    static SemVer release_of(std::string_view text);

    std::string to_string() const;

    // Precedence of semver 2.0: build metadata does not take part, so "1.0.0+a" == "1.0.0+b".
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

// release_of(version) >= release_of(required).
bool version_at_least(std::string_view version, std::string_view required);

}  // namespace base
