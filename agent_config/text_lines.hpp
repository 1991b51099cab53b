#pragma once
// Line scanning shared by the parsers of package-manager output and environment files.
#include <optional>
#include <string_view>

namespace agent_config {

// The first line (split at "\n", one "\r" before it dropped) for which `pred` holds.
template <class Pred>
std::optional<std::string_view> first_line_where(std::string_view text, Pred pred) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (pred(line))
            return line;
    }
    return std::nullopt;
}

}  // namespace agent_config
