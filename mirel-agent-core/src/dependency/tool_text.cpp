#include "mirel-agent-core/src/dependency/tool_text.hpp"

#include "base/util/text.hpp"

namespace mirel_agent_core {
namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Calls f(line) for each line (without its line feed) until f returns true.
template <class F>
void each_line(std::string_view text, F f) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (f(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start)))
            return;
        if (nl == std::string_view::npos)
            return;
        start = nl + 1;
    }
}

bool is_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}
}  // namespace

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string_view strip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

namespace tool_text {

std::optional<std::string> second_word(std::string_view output) {
    auto w = words(output);
    if (w.size() < 2)
        return std::nullopt;
    return std::string(w[1]);
}

std::string jq_version(std::string_view output) {
    auto trimmed = base::trim_ascii(output);
    if (trimmed.starts_with("jq-"))
        return std::string(trimmed.substr(3));
    return std::string(output);
}

std::optional<std::string> ffmpeg_version(std::string_view output) {
    constexpr std::string_view marker = "version ";
    auto first = output.find(marker);
    if (first == std::string_view::npos)
        return std::nullopt;
    auto rest = output.substr(first + marker.size());
    auto piece = rest.substr(0, rest.find(marker));
    auto w = words(piece);
    return std::string(w.empty() ? piece : w.front());
}

std::optional<std::string> word_after_prefix(std::string_view output, std::string_view prefix) {
    if (!output.starts_with(prefix))
        return std::nullopt;
    auto w = words(output.substr(prefix.size()));
    return w.empty() ? std::string() : std::string(w.front());
}

std::optional<std::string> python_version(std::string_view output) {
    std::optional<std::string> found;
    each_line(output, [&](std::string_view line) {
        if (!line.starts_with("Python "))
            return false;
        while (line.starts_with("Python "))
            line.remove_prefix(7);
        found = std::string(base::trim_ascii(line));
        return true;
    });
    return found;
}

std::optional<std::string> published_sha256(std::string_view sums, std::string_view archive_name) {
    std::optional<std::string> found;
    each_line(sums, [&](std::string_view line) {
        auto w = words(line);
        if (w.size() != 2 || w[1] != archive_name || w[0].size() != 64 || !is_hex(w[0]))
            return false;
        std::string digest(w[0]);
        for (auto& c : digest)
            if (c >= 'A' && c <= 'F')
                c = static_cast<char>(c - 'A' + 'a');
        found = std::move(digest);
        return true;
    });
    return found;
}

}  // namespace tool_text
}  // namespace mirel_agent_core
