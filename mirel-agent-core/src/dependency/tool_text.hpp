#pragma once
// Readers of what outside programs and mirrors print: version lines of the probed tools and the
// published SHASUMS256.txt. Kept free of std::expected so the fuzz build (clang) compiles them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel_agent_core {

// Splits at runs of white space.
std::vector<std::string_view> words(std::string_view text);
// `text` without its leading "v" characters.
std::string_view strip_leading_v(std::string_view text);

namespace tool_text {
// The second word ("curl 8.4.0 …" -> 8.4.0).
std::optional<std::string> second_word(std::string_view output);
// "jq-1.7.1" -> 1.7.1 (of the trimmed output); anything else unchanged.
std::string jq_version(std::string_view output);
// The first word after "version ", up to a second "version "; nullopt without "version ".
std::optional<std::string> ffmpeg_version(std::string_view output);
// The first word after `prefix` at the very start of the output; nullopt when the prefix is
// missing, "" when no word follows it.
std::optional<std::string> word_after_prefix(std::string_view output, std::string_view prefix);
// The rest of the first line starting "Python " (the prefix removed as often as it repeats).
std::optional<std::string> python_version(std::string_view output);
// The lower-case hex digest listed for `archive_name` in a SHASUMS256.txt text.
std::optional<std::string> published_sha256(std::string_view sums, std::string_view archive_name);
}  // namespace tool_text

}  // namespace mirel_agent_core
