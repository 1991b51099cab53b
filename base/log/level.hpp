#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace base::log {

// Ordered by severity so that "at least this level" is a plain comparison.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A threshold: records at or above it pass; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

constexpr bool passes(Level level, LevelFilter filter) noexcept {
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_name(Level level) noexcept;

// "trace".."error", "off" in any case, or the digits 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

}  // namespace base::log
