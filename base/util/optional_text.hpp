#pragma once
// The debug form of an optional value in log lines and state texts: "Some(<value>)" or "None".
#include <optional>
#include <string>

#include <fmt/format.h>

namespace base {

// `show` turns the value into its text.
template <class T, class Show>
std::string some_or_none(const std::optional<T>& value, Show&& show) {
    if (!value)
        return "None";
    return "Some(" + std::string(show(*value)) + ")";
}

// The value as fmt writes it ("Some(3)").
template <class T>
std::string some_or_none(const std::optional<T>& value) {
    return some_or_none(value, [](const T& v) { return fmt::format("{}", v); });
}

}  // namespace base
