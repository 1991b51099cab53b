#pragma once
// Raw bytes of the documents compiled into the program (generated at build time from the files
// beside this header).
#include <cstddef>
#include <string_view>

namespace agent_config::embedded {

extern const char default_agents_json[];
extern const std::size_t default_agents_json_size;
extern const char computer_agent_default_json[];
extern const std::size_t computer_agent_default_json_size;
extern const char system_prompt_md[];
extern const std::size_t system_prompt_md_size;

inline std::string_view default_agents_document() {
    return {default_agents_json, default_agents_json_size};
}
inline std::string_view computer_agent_default_document() {
    return {computer_agent_default_json, computer_agent_default_json_size};
}
inline std::string_view system_prompt_document() {
    return {system_prompt_md, system_prompt_md_size};
}

}  // namespace agent_config::embedded
