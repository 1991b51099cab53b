#pragma once
// Errors as values: every fallible operation returns Result<T>. The error carries the display
// text that the system shows or logs, so callers never rebuild messages from error codes.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

struct Error {
    std::string message;

    const std::string& display() const noexcept { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void, class E = Error>
using Result = std::expected<T, E>;

// fail("text") or fail("fmt {}", arg): an unexpected Error with the formatted display text.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}
template <class... Args>
requires(sizeof...(Args) > 0) std::unexpected<Error> fail(fmt::format_string<Args...> format,
                                                          Args&&... args) {
    return std::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const base::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
