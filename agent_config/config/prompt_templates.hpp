#pragma once
// Text shaping of the user's prompt before it goes to the agent, and the built-in system prompt.
#include <string>
#include <string_view>
#include <vector>

namespace agent_config {

// Replaces every "{user_prompt}" in `template_text` (left to right, no overlap, inserted text not
// rescanned) with `user_prompt`.
std::string render_user_prompt(std::string_view template_text, std::string_view user_prompt);

// Appends the <DATA_SOURCES> block listing every entry; entries that read as JSON are
// pretty-printed with sorted keys, anything else goes in unchanged.
std::string build_data_sources_block(std::string_view prompt,
                                     const std::vector<std::string>& data_sources);

// The system prompt used when neither the request nor the agent definition brings one.
std::string_view builtin_system_prompt();

}  // namespace agent_config
